// hm_admin's commands against the test stack's PostgreSQL.
#include "tools/hm_admin/admin.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/support/test_database.h"

namespace hollowmark::admin {
namespace {

namespace pg = platform::pg;

// Each test gets a fresh database, a pool of its own for preparing and checking rows, and a helper
// that calls Run as the program would and captures both streams.
class AdminTest : public ::testing::Test {
 protected:
  struct Outcome {
    int code;
    std::string out, err;
  };
  // An empty url stands for the test's own database, so this helper cannot pass an empty URL on to
  // Run.
  Outcome Admin(std::vector<std::string> args, std::string url = "") {
    std::ostringstream out, err;
    int code = admin::Run(args, url.empty() ? db_.Url() : url, out, err);
    return {code, out.str(), err.str()};
  }
  std::string Roles(int64_t id) {
    // Reads the column straight from the table, so the checks do not depend on the listing under
    // test. PostgreSQL writes jsonb arrays with a space after each comma, which the expected
    // strings follow.
    return std::string((*pool_->Query(ctx_, "SELECT roles::text FROM users WHERE id = $1", {pg::Int(id)})).GetText(0, 0));
  }

  // Must stay above pool_: the pool needs its URL, and members are destroyed in reverse order, so
  // the pool is gone before the database is dropped.
  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  platform::Context ctx_;
};

TEST_F(AdminTest, GrantAndRevokeByAddress) {
  int64_t ann = hollowmark::testing::InsertUser(*pool_, "ann");
  // The spaces and capitals check that the address is normalized before the lookup.
  auto granted = Admin({"grant", " Ann@Example.org ", "admin"});
  EXPECT_EQ(granted.code, kOK) << granted.err;
  EXPECT_EQ(granted.out, "granted admin to ann@example.org (id " + std::to_string(ann) + ")\n");
  EXPECT_EQ(Admin({"grant", "ann@example.org", "admin"}).code, kOK);  // held already: unchanged
  EXPECT_EQ(Roles(ann), R"(["user", "admin"])");
  EXPECT_EQ(Admin({"revoke", "ann@example.org", "user"}).code, kOK);
  EXPECT_EQ(Roles(ann), R"(["admin"])");

  hollowmark::testing::InsertUser(*pool_, "bob", "[]");
  auto list = Admin({"list"});
  EXPECT_EQ(list.code, kOK);
  // The first tab ends the id on the first line, so bob's address must start right after it. If
  // ann came first, the two positions would differ.
  EXPECT_EQ(list.out.find("bob@example.org\tbob\t-\t"), list.out.find('\t') + 1) << list.out;  // newest first
  EXPECT_NE(list.out.find("ann@example.org\tann\tadmin\t"), std::string::npos) << list.out;
}

TEST_F(AdminTest, ClearErrorsAndExitCodes) {
  int64_t ann = hollowmark::testing::InsertUser(*pool_, "ann");
  struct Case {
    std::vector<std::string> args;
    std::string url;
    int code;
    std::string err;  // a part of the error output
  };
  const Case cases[] = {
      {{}, "", kUsage, "usage: hm_admin grant EMAIL ROLE"},
      {{"grant", "ann@example.org"}, "", kUsage, "usage:"},
      {{"promote", "ann@example.org", "admin"}, "", kUsage, "usage:"},
      {{"grant", "ann@example.org", "Admin"}, "", kUsage,
       "unknown role \"Admin\" (known: admin, author, organizer, user)"},
      {{"grant", "nobody@example.org", "admin"}, "", kFailed, "no account with the address nobody@example.org"},
      {{"list"}, "host=127.0.0.1 port=1 dbname=x connect_timeout=2", kFailed, "hm_admin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = Admin(c.args, c.url);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::ostringstream out, err;
  // Calls Run directly because Admin would replace the empty URL with the test database's.
  EXPECT_EQ(admin::Run(std::vector<std::string>{"list"}, "", out, err), kFailed);
  EXPECT_EQ(err.str(), "hm_admin: DATABASE_URL is not set (neither in the environment nor in ./.env)\n");
  EXPECT_EQ(Roles(ann), R"(["user"])");  // nothing changed
}

}  // namespace
}  // namespace hollowmark::admin
