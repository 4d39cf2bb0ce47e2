// Against the test stack's PostgreSQL.
#include "internal/repos/applications_repo/applications_repo.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/game_rows.h"
#include "tests/support/test_database.h"

namespace hollowmark::applications_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;

// name:image pairs of one team's rows, in the order given.
std::vector<std::string> Pairs(const std::vector<repos::Application>& list, int64_t team) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    // Checks that the row was filed under the team it belongs to, which the name and image alone
    // would not show.
    EXPECT_EQ(a.TeamId, team);
    out.push_back(a.Name + ":" + a.Image);
  }
  return out;
}

// The order of the fields matters: pool_ needs db_, and repo_ and game_ need pool_. Moving one
// above what it uses would break the construction.
class ApplicationsRepoTest : public ::testing::Test {
 protected:
  int64_t NewTeam() { return hollowmark::testing::InsertTeam(*pool_, game_); }
  // A failed insert ends this helper only; the test goes on with the failure recorded.
  void Add(int64_t team, const std::string& name, const std::string& image) {
    auto r = repo_.AddApplication(ctx_, team, name, image);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::map<int64_t, std::vector<repos::Application>> ByState(const std::vector<int64_t>& teams,
                                                             const std::string& state) {
    auto r = repo_.GetApplicationsByTeamIDsAndState(ctx_, teams, state);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::map<int64_t, std::vector<repos::Application>>{});
  }
  // name:image of the team's rows with that status, oldest first.
  std::vector<std::string> Rows(int64_t team, const std::string& status) {
    // Reads the table with SQL of its own, so that what the repo wrote is not checked through the
    // repo's own reads. Ordering by key makes the expected lists exact.
    auto rows = pool_->Query(ctx_,
                             "select name || ':' || image from applications where team_id = $1 and status = $2 "
                             "order by id",
                             {pg::Int(team), pg::Text(status)});
    std::vector<std::string> out;
    for (int r = 0; r < rows->Count(); ++r) out.emplace_back(rows->GetText(r, 0));
    return out;
  }

  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  ApplicationsRepo repo_ = NewApplicationsRepo(*pool_);
  platform::Context ctx_;
  int64_t game_ = hollowmark::testing::InsertGame(*pool_);
};

TEST_F(ApplicationsRepoTest, NewCluesAwaitHandOutAndAreReadForSeveralTeamsAtOnce) {
  int64_t a = NewTeam(), b = NewTeam(), none = NewTeam(), unasked = NewTeam();
  Add(a, "Карта", "map.png");
  Add(b, "Ключ", "key.png");
  Add(a, "Письмо", "letter.png");
  Add(unasked, "Карта", "map.png");
  // AddApplication passes no status, so "need" here comes from the table itself.
  EXPECT_EQ(Rows(a, "need"), (std::vector<std::string>{"Карта:map.png", "Письмо:letter.png"}));

  auto need = ByState({a, b, none, 999999}, "need");
  // Only a and b have entries: `none` holds no clues, 999999 is no team, and `unasked` was not in
  // the request.
  ASSERT_EQ(need.size(), 2u);
  EXPECT_EQ(Pairs(need[a], a), (std::vector<std::string>{"Карта:map.png", "Письмо:letter.png"}));
  EXPECT_EQ(Pairs(need[b], b), std::vector<std::string>{"Ключ:key.png"});
  // No row with the status, and then no team asked for: both are successful reads of an empty map.
  EXPECT_TRUE(ByState({a, b}, "done").empty());
  EXPECT_TRUE(ByState({}, "need").empty());

  // Team `unasked` holds a clue of the same name, which must stay at "need": the update goes by
  // team as well as by name.
  ASSERT_TRUE(repo_.UpdateApplicationStatus(ctx_, a, "Карта", "done"));
  auto after = ByState({a, b, unasked}, "need");
  EXPECT_EQ(Pairs(after[a], a), std::vector<std::string>{"Письмо:letter.png"});
  EXPECT_EQ(Pairs(after[unasked], unasked), std::vector<std::string>{"Карта:map.png"});
  EXPECT_EQ(Pairs(ByState({a}, "done")[a], a), std::vector<std::string>{"Карта:map.png"});
  // A missing team is reported by the foreign key with the database's own code, not as a clue that
  // was not found.
  EXPECT_EQ(repo_.AddApplication(ctx_, 999999, "x", "x.png").error().Code(), pg::kForeignKeyViolation);
}

TEST_F(ApplicationsRepoTest, ANameHeldTwiceIsHandedOutWholeAndTakenBackNewestFirst) {
  int64_t team = NewTeam();
  int64_t other = NewTeam();
  Add(team, "Карта", "old.png");
  Add(team, "Карта", "new.png");
  Add(other, "Карта", "other.png");
  // One call changes both rows of that name, so a clue held twice is handed out in one step.
  ASSERT_TRUE(repo_.UpdateApplicationStatus(ctx_, team, "Карта", "done"));
  EXPECT_EQ(Rows(team, "done"), (std::vector<std::string>{"Карта:old.png", "Карта:new.png"}));
  EXPECT_EQ(Rows(other, "need"), std::vector<std::string>{"Карта:other.png"});

  // Whatever its status, only the newest row of that name goes.
  ASSERT_TRUE(repo_.DeleteApplicationByTeamIdAndName(ctx_, team, "Карта"));
  // new.png went although both rows were already "done": the delete looks at age, not at status.
  EXPECT_EQ(Rows(team, "done"), std::vector<std::string>{"Карта:old.png"});
  // The same call again now finds old.png as the newest; the other team's row of that name is
  // never a candidate.
  ASSERT_TRUE(repo_.DeleteApplicationByTeamIdAndName(ctx_, team, "Карта"));
  EXPECT_TRUE(Rows(team, "done").empty());
  EXPECT_EQ(Rows(other, "need"), std::vector<std::string>{"Карта:other.png"});
}

// The newest row is the one written last, also when its transaction began
// before the other's (it waited for the team's lock).
TEST_F(ApplicationsRepoTest, NewestIsTheRowWrittenLast) {
  int64_t team = NewTeam();
  pg::Tx early = std::move(*pool_->Begin(ctx_));
  // Fixes the start of this transaction before the pool writes its row. Rows stamped with the
  // transaction's start would then make second.png look the older of the two.
  ASSERT_TRUE(early.Exec(ctx_, "select 1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Runs on the pool, outside `early`, and is committed at once while `early` is still open.
  Add(team, "Карта", "first.png");
  QueueAddApplication(early, team, "Карта", "second.png");
  ASSERT_TRUE(early.Commit(ctx_));
  // Must take second.png, the last written; going by when the transactions began, it would take
  // first.png.
  ASSERT_TRUE(repo_.DeleteApplicationByTeamIdAndName(ctx_, team, "Карта"));
  EXPECT_EQ(Rows(team, "need"), std::vector<std::string>{"Карта:first.png"});
}

TEST_F(ApplicationsRepoTest, MissingCluesAreNotFound) {
  int64_t team = NewTeam();
  Add(team, "Карта", "map.png");
  // Needed only for the queued delete below, and never committed.
  pg::Tx tx = std::move(*pool_->Begin(ctx_));
  // Four ways to miss: a name the team lacks and a team that does not exist, for the update; then
  // a missing name for the pool's delete and a missing team for the queued one.
  const platform::Result<void> misses[] = {
      repo_.UpdateApplicationStatus(ctx_, team, "Ключ", "done"),
      repo_.UpdateApplicationStatus(ctx_, 999999, "Карта", "done"),
      repo_.DeleteApplicationByTeamIdAndName(ctx_, team, "Ключ"),
      QueueDeleteApplication(tx, 999999, "Карта").Get(ctx_),
  };
  for (const auto& r : misses) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), repos::ErrApplicationNotFound));
    EXPECT_EQ(r.error().Message(), "Улика не найдена");
  }
  // The team's own clue is untouched, though two of the calls used its name with another team key.
  EXPECT_EQ(Rows(team, "need"), std::vector<std::string>{"Карта:map.png"});
}

TEST_F(ApplicationsRepoTest, CluesInATransactionAreGoneWithItsRollback) {
  int64_t team = NewTeam();
  Add(team, "Карта", "map.png");
  {
    pg::Tx tx = std::move(*pool_->Begin(ctx_));
    QueueAddApplication(tx, team, "Ключ", "key.png");
    ASSERT_TRUE(QueueDeleteApplication(tx, team, "Карта").Get(ctx_));
    // One row before, one added and one deleted leaves 1. The count covers the whole table and
    // sees the queued insert, since it runs later in the same transaction.
    EXPECT_EQ(tx.Query(ctx_, "select count(*) from applications")->GetInt(0, 0), 1);
  }
  // Without a commit the deleted clue is back and the added one is gone.
  EXPECT_EQ(Rows(team, "need"), std::vector<std::string>{"Карта:map.png"});
}

TEST_F(ApplicationsRepoTest, ReconcilingReadsCountsAndDeletesOnlyTheTeamsRows) {
  int64_t team = NewTeam(), other = NewTeam(), idle = NewTeam();
  Add(team, "Карта", "map.png");
  Add(team, "Чек", "receipt.png");
  Add(team, "Нож", "knife.png");
  Add(other, "Карта", "map.png");
  ASSERT_TRUE(repo_.UpdateApplicationStatus(ctx_, team, "Чек", "done"));
  auto counts = repo_.CountApplicationsByTeamIDsAndState(ctx_, {team, other, idle}, "need");
  ASSERT_TRUE(counts) << counts.error().Message();
  // Three clues less the one handed out gives 2; `idle` has no entry rather than 0.
  EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{team, 2}, {other, 1}}));

  pg::Tx tx = std::move(*pool_->Begin(ctx_));
  auto rows = QueueApplicationsByTeamID(tx, team).Get(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> read;
  for (const auto& r : *rows) read.push_back(r.Name + ":" + r.Status);
  EXPECT_EQ(read, (std::vector<std::string>{"Нож:need", "Чек:done", "Карта:need"}));  // newest first
  // A key that exists but belongs to the other team, to be slipped in among the keys to delete.
  const int64_t theirs = QueueApplicationsByTeamID(tx, other).Get(ctx_)->at(0).ID;
  // Rows 0 and 2 are the knife and the map, both at "need"; row 1, the receipt, is spared. The
  // foreign key in the list must be ignored without failing the statement.
  QueueDeleteApplications(tx, team, {rows->at(0).ID, rows->at(2).ID, theirs});
  // The commit has to come before the checks: Rows reads through the pool, outside tx, and would
  // still find the deleted rows.
  ASSERT_TRUE(tx.Commit(ctx_));
  EXPECT_EQ(Rows(team, "need"), std::vector<std::string>{});
  EXPECT_EQ(Rows(team, "done"), std::vector<std::string>{"Чек:receipt.png"});
  EXPECT_EQ(Rows(other, "need"), std::vector<std::string>{"Карта:map.png"});
}

}  // namespace
}  // namespace hollowmark::applications_repo
