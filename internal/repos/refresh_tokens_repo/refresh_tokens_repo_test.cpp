// Against the test stack's PostgreSQL.
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "tests/support/test_database.h"

namespace hollowmark::refresh_tokens_repo {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;

// The order of members is the order of construction: database, pool, repo, then the two users, who
// must exist before tokens are added for them.
class RefreshTokensRepoTest : public ::testing::Test {
 protected:
  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  RefreshTokensRepo repo_ = NewRefreshTokensRepo(*pool_);
  platform::Context ctx_;
  int64_t ann_ = hollowmark::testing::InsertUser(*pool_, "ann");
  int64_t bob_ = hollowmark::testing::InsertUser(*pool_, "bob");
  // One fixed instant serves for expiries and for the `now` of each call, so the results do not
  // depend on how long a test runs.
  platform::Time now_ = platform::Now();
};

TEST_F(RefreshTokensRepoTest, ATokenIsSpentOnceByItsOwnerBeforeItExpires) {
  ASSERT_TRUE(repo_.AddRefreshToken(ctx_, ann_, now_ + 1h, "live"));
  // Expires exactly at now_, which tests the strict comparison: a token is already dead at its
  // expiry instant.
  ASSERT_TRUE(repo_.AddRefreshToken(ctx_, ann_, now_, "expiring"));
  struct Case {
    const char* what;
    int64_t user;
    const char* jti;
    platform::Time now;
    bool spent;
  };
  // The cases share the two stored tokens, so their order counts. Bob's refused attempt must leave
  // "live" in place for Ann to spend, and the last case repeats her call once the row is gone.
  const Case cases[] = {
      {"someone else's", bob_, "live", now_, false},
      {"unknown", ann_, "other", now_, false},
      {"expiry equal to now", ann_, "expiring", now_, false},
      {"empty identifier", ann_, "", now_, false},
      {"stored and live", ann_, "live", now_, true},
      {"spent already", ann_, "live", now_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spent = repo_.ConsumeRefreshToken(ctx_, c.user, c.jti, c.now);
    ASSERT_TRUE(spent) << spent.error().Message();
    EXPECT_EQ(*spent, c.spent);
  }
  // The refusals left the expired token where it was.
  EXPECT_EQ((*pool_->Query(ctx_, "SELECT count(*) FROM refresh_tokens")).GetInt(0, 0), 1);
}

TEST_F(RefreshTokensRepoTest, OfTwoConcurrentRefreshesWithOneTokenOnlyOneSucceeds) {
  // A single round may happen to run the threads one after the other; repetition makes a real
  // overlap likely. Each round has its own jti, so earlier rounds leave nothing to match.
  for (int round = 0; round < 50; ++round) {
    std::string jti = "t" + std::to_string(round);
    ASSERT_TRUE(repo_.AddRefreshToken(ctx_, ann_, now_ + 1h, jti));
    std::atomic<int> spent{0}, failed{0};
    // Holds the first thread until the second arrives, so both calls start close together.
    std::latch start(2);
    auto consume = [&] {
      platform::Context ctx;
      start.arrive_and_wait();
      auto r = repo_.ConsumeRefreshToken(ctx, ann_, jti, now_);
      // Errors are counted apart from refusals: the losing call must return false, not fail.
      if (!r) ++failed;
      else if (*r) ++spent;
    };
    std::thread a(consume), b(consume);
    a.join();
    b.join();
    ASSERT_EQ(failed.load(), 0);
    ASSERT_EQ(spent.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace hollowmark::refresh_tokens_repo
