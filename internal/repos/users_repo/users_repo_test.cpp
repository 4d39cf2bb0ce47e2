// Against the test stack's PostgreSQL.
#include "internal/repos/users_repo/users_repo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/test_database.h"

namespace hollowmark::users_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;
using users_service::Agreement;

// The role list given to each sign-up, and the one expected back until a test changes it.
const std::vector<std::string> kUser{"user"};
// Two entries that differ only in type, so their order can be checked and one sign-up adds exactly
// two rows.
const std::vector<Agreement> kAgreements{{"terms", "1.0", "203.0.113.7", "curl/8"},
                                         {"privacy", "1.0", "203.0.113.7", "curl/8"}};

// Built anew for each test with its own TestDatabase, so counts over whole tables hold only what
// the test wrote.
class UsersRepoTest : public ::testing::Test {
 protected:
  // Returns the Result unopened, so tests can look at refusals as well as keys.
  platform::Result<int64_t> SignUp(const std::string& name, const std::string& email,
                                   const std::vector<Agreement>& agreements = kAgreements) {
    return repo_.AddUserWithAgreements(ctx_, name, email, "$2b$10$hash", kUser, agreements);
  }
  int64_t Count(const std::string& sql) { return (*pool_->Query(ctx_, sql)).GetInt(0, 0); }
  // Reads through the store, so the roles pass through its JSON parsing too.
  std::vector<std::string> Roles(int64_t id) { return repo_.GetUserByID(ctx_, id)->Roles; }

  // The order of the members matters: the pool is opened on this database and the store borrows
  // the pool, so each must outlive the next.
  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  UsersRepo repo_ = NewUserRepo(*pool_);
  platform::Context ctx_;
};

TEST_F(UsersRepoTest, SignUpStoresTheUserAndItsAgreementsInOrder) {
  auto id = SignUp("ann", "ann@example.org");
  ASSERT_TRUE(id) << id.error().Message();
  // Both lookups must return the same complete record, hash included.
  for (auto user : {repo_.GetUserByID(ctx_, *id), repo_.GetUserByEmail(ctx_, "ann@example.org")}) {
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->ID, *id);
    EXPECT_EQ(user->Username, "ann");
    EXPECT_EQ(user->Email, "ann@example.org");
    EXPECT_EQ(user->PasswordHash, "$2b$10$hash");
    EXPECT_EQ(user->Roles, kUser);
    // Sign-up sends neither is_active nor created_at; both values come from the table's defaults.
    EXPECT_TRUE(user->IsActive);
    // The time is set by the database, so it is compared with this process's clock within a
    // minute, not for equality.
    EXPECT_LT(std::chrono::abs(user->CreatedAt - platform::Now()), std::chrono::minutes(1));
  }
  // Ordering by id shows the order of insertion, which must be that of the list passed in.
  auto rows = *pool_->Query(ctx_,
                            "SELECT agreement_type, version, ip, user_agent FROM user_agreements WHERE user_id = $1 "
                            "ORDER BY id",
                            {pg::Int(*id)});
  ASSERT_EQ(rows.Count(), 2);
  EXPECT_EQ(rows.GetText(0, 0), "terms");
  EXPECT_EQ(rows.GetText(1, 0), "privacy");
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(rows.GetText(r, 1), "1.0");
    EXPECT_EQ(rows.GetText(r, 2), "203.0.113.7");
    EXPECT_EQ(rows.GetText(r, 3), "curl/8");
  }
  // The address is compared as stored: the service lower-cases it first.
  EXPECT_TRUE(Is(repo_.GetUserByEmail(ctx_, "Ann@example.org").error(), repos::ErrUserNotFound));
  EXPECT_TRUE(Is(repo_.GetUserByID(ctx_, *id + 1000).error(), repos::ErrUserNotFound));
}

TEST_F(UsersRepoTest, SignUpWritesAllOrNothing) {
  // The baseline for all cases below: one user and two agreement rows.
  ASSERT_TRUE(SignUp("ann", "ann@example.org"));
  struct Case {
    const char* what;
    std::string name, email;
    std::vector<Agreement> agreements;
    // Left empty where any error will do, as the text then comes from the database.
    std::string error;
  };
  const Case cases[] = {
      {"taken name", "ann", "other@example.org", kAgreements, "Username или email уже используется"},
      {"taken address", "bob", "ann@example.org", kAgreements, "Username или email уже используется"},
      {"no agreements", "bob", "bob@example.org", {}, "Не переданы записи об акцепте соглашений"},
      // Not UTF-8: the database refuses the second agreement row.
      {"failing agreement", "bob", "bob@example.org", {kAgreements[0], {"privacy", "1.0", "\xff", ""}}, ""},
  };
  // No case may leave a trace, so the totals stay at 1 and 2 throughout. In the last case the user
  // and the first agreement were already inserted when the second failed, and both must be rolled
  // back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = SignUp(c.name, c.email, c.agreements);
    ASSERT_FALSE(id);
    if (!c.error.empty()) {
      EXPECT_EQ(id.error().Message(), c.error);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM user_agreements"), 2);
  }
  // The store sets no rule on the form of a name: an empty one is stored like any other, and a
  // second one is refused as taken.
  EXPECT_TRUE(SignUp("", "empty@example.org"));
  EXPECT_EQ(SignUp("", "empty2@example.org").error().Message(), "Username или email уже используется");
}

TEST_F(UsersRepoTest, ARaceThatPassesTheGuardMeetsTheUniqueConstraint) {
  // An uncommitted row is invisible to the guard; the insert then waits on the
  // unique index and fails once the other transaction commits.
  auto other = pool_->Begin(ctx_);
  ASSERT_TRUE(other);
  // Holds the name "ann" in an open transaction. The address differs from the one below, so the
  // name alone causes the conflict.
  ASSERT_TRUE(other->Exec(ctx_, "INSERT INTO users (username, email, password_hash) VALUES ('ann', 'a@x.org', 'x')"));
  // Runs on its own thread because the call blocks until the other transaction ends.
  auto racing = std::async(std::launch::async, [this] { return SignUp("ann", "ann@example.org"); });
  // Committed only once the sign-up waits on the index; earlier, the guard
  // would catch the row and the constraint would go untested.
  bool waiting = false;
  // Polls up to 2000 times with 5 ms between, so about 10 seconds at most, and stops as soon as a
  // wait is seen.
  for (int i = 0; i < 2000 && !waiting; ++i) {
    // Counts the sessions of this test's database that are waiting for a lock; the racing insert
    // is the only one expected.
    waiting = Count("SELECT count(*) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND wait_event_type = 'Lock'") > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting);
  // Makes the first row permanent, and the waiting insert then fails on the unique constraint.
  ASSERT_TRUE(other->Commit(ctx_));
  auto id = racing.get();
  ASSERT_FALSE(id);
  // The caller sees the same message as when the guard finds the row.
  EXPECT_EQ(id.error().Message(), "Username или email уже используется");
  // The refused sign-up stopped before its agreements, and the direct insert wrote none.
  EXPECT_EQ(Count("SELECT count(*) FROM user_agreements"), 0);
}

TEST_F(UsersRepoTest, RolesChangeOnlyAsArrayElements) {
  int64_t id = *SignUp("ann", "ann@example.org");
  EXPECT_TRUE(repo_.AddUserRole(ctx_, id, "author"));
  EXPECT_TRUE(repo_.AddUserRole(ctx_, id, "author"));  // held: unchanged
  EXPECT_EQ(Roles(id), (std::vector<std::string>{"user", "author"}));
  // A name that would break pasted JSON or SQL is one element like any other.
  const std::string odd = R"(x"], "admin)";
  // Quotes and a bracket in the name must neither close the array nor add "admin" as a role of its
  // own.
  EXPECT_TRUE(repo_.AddUserRole(ctx_, id, odd));
  EXPECT_EQ(Roles(id), (std::vector<std::string>{"user", "author", odd}));
  EXPECT_TRUE(repo_.DeleteUserRole(ctx_, id, odd));
  EXPECT_TRUE(repo_.DeleteUserRole(ctx_, id, "organizer"));  // not held
  // Removal goes by value, not position: the first element goes and "author" stays.
  EXPECT_TRUE(repo_.DeleteUserRole(ctx_, id, "user"));
  EXPECT_EQ(Roles(id), (std::vector<std::string>{"author"}));
  // A missing user: success without effect.
  EXPECT_TRUE(repo_.AddUserRole(ctx_, id + 1000, "admin"));
  EXPECT_TRUE(repo_.DeleteUserRole(ctx_, id + 1000, "admin"));
  // The calls for a missing user neither created a row nor gave the role to someone else.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE roles @> '[\"admin\"]'"), 0);
}

TEST_F(UsersRepoTest, PasswordUpdateAndListing) {
  int64_t ann = *SignUp("ann", "ann@example.org");
  int64_t bob = *SignUp("bob", "bob@example.org");
  ASSERT_TRUE(repo_.UpdateUserPassword(ctx_, "ann@example.org", "$2b$10$new"));
  EXPECT_EQ(repo_.GetUserByID(ctx_, ann)->PasswordHash, "$2b$10$new");
  // Unlike a role change, a password update for an unknown address is an error.
  EXPECT_TRUE(Is(repo_.UpdateUserPassword(ctx_, "nobody@example.org", "h").error(), repos::ErrUserNotFound));
  auto users = repo_.GetUsers(ctx_);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].ID, bob);  // newest first
  EXPECT_EQ((*users)[1].ID, ann);
  for (const auto& u : *users) {
    // The listing does not select the hash, so the field keeps its empty default.
    EXPECT_EQ(u.PasswordHash, "");
    EXPECT_EQ(u.Roles, kUser);
  }
}

TEST_F(UsersRepoTest, DeletionRemovesTokensAnonymisesAgreementsAndRemovesTheUser) {
  int64_t ann = *SignUp("ann", "ann@example.org");
  int64_t bob = *SignUp("bob", "bob@example.org");
  // One token for each user, so the deletion can be seen to spare bob's.
  for (int64_t id : {ann, bob}) {
    ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO refresh_tokens (user_id, expires_at, jti) VALUES ($1, NOW(), 'j')",
                            {pg::Int(id)}));
  }
  ASSERT_TRUE(repo_.DeleteUser(ctx_, ann));
  EXPECT_TRUE(Is(repo_.GetUserByID(ctx_, ann).error(), repos::ErrUserNotFound));
  EXPECT_EQ(Count("SELECT count(*) FROM refresh_tokens"), 1);  // bob's
  // Ann's two rows remain with type and version, but no longer lead to her.
  EXPECT_EQ(Count("SELECT count(*) FROM user_agreements WHERE user_id IS NULL AND ip IS NULL AND user_agent IS NULL "
                  "AND version = '1.0'"),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM user_agreements WHERE user_id IS NOT NULL AND ip IS NOT NULL"), 2);  // bob's
  // A second deletion finds no user row and reports it, even though its earlier statements ran
  // without error.
  EXPECT_TRUE(Is(repo_.DeleteUser(ctx_, ann).error(), repos::ErrUserNotFound));
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  // The address is free again.
  EXPECT_TRUE(SignUp("ann", "ann@example.org"));
}

}  // namespace
}  // namespace hollowmark::users_repo
