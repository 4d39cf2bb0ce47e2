// Against the test stack's PostgreSQL.
#include "internal/repos/actions_repo/actions_repo.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/repos/teams_repo/teams_repo.h"
#include "tests/support/game_rows.h"
#include "tests/support/test_database.h"

namespace hollowmark::actions_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;
using Codes = std::vector<std::string>;

// Each test gets a new fixture. The members initialise in declared order, and that order matters:
// the pool needs the database's URL, the repo and the game row need the pool. Destruction runs
// backwards, so the pool goes before the database.
class ActionsRepoTest : public ::testing::Test {
 protected:
  int64_t NewTeam() { return hollowmark::testing::InsertTeam(*pool_, game_); }
  void Move(int64_t team, const std::string& code) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    auto r = repo_.AddAction(ctx_, team, code);
    ASSERT_TRUE(r) << r.error().Message();
  }
  Codes Moves(int64_t team) {
    auto r = repo_.GetActionsByTeamID(ctx_, team);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(Codes{});
  }

  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  ActionsRepo repo_ = NewActionsRepo(*pool_);
  platform::Context ctx_;
  int64_t game_ = hollowmark::testing::InsertGame(*pool_);
};

TEST_F(ActionsRepoTest, MovesAreKeptAsTypedOldestFirst) {
  int64_t team = NewTeam();
  int64_t other = NewTeam();
  EXPECT_EQ(Moves(team), Codes{});
  // The spaces around the first code and the empty code below must come back unchanged, and the
  // other team's move, written in between, must not show up in this list.
  Move(team, " Код-1 ");
  Move(other, "elsewhere");
  Move(team, "");
  Move(team, "2");
  EXPECT_EQ(Moves(team), (Codes{" Код-1 ", "", "2"}));
  EXPECT_EQ(Moves(other), Codes{"elsewhere"});
  // 999999 names no team, so the foreign key refuses the insert.
  EXPECT_EQ(repo_.AddAction(ctx_, 999999, "1").error().Code(), pg::kForeignKeyViolation);
}

TEST_F(ActionsRepoTest, TakingBackRemovesOnlyTheNewestMoveOfThatTeam) {
  int64_t team = NewTeam();
  int64_t other = NewTeam();
  Move(team, "1");
  Move(team, "2");
  Move(team, "3");
  Move(other, "4");
  // The other team's 4 is the newest move in the table, so it would go first if the deletion did
  // not filter by team. The moves 3, 2 and 1 go in turn, and the fourth call finds none.
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  EXPECT_EQ(Moves(team), (Codes{"1", "2"}));
  EXPECT_EQ(Moves(other), Codes{"4"});
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  auto none = repo_.DeleteLastActionByTeamId(ctx_, team);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), repos::ErrActionsNotFound));
  EXPECT_EQ(none.error().Message(), "Ход не найден");
  EXPECT_EQ(Moves(other), Codes{"4"});
}

TEST_F(ActionsRepoTest, CountsOfSeveralTeamsInOneRead) {
  int64_t a = NewTeam(), b = NewTeam(), idle = NewTeam(), unasked = NewTeam();
  Move(a, "1");
  Move(b, "1");
  Move(b, "2");
  Move(unasked, "1");
  // idle has no moves and 999999 is no team, so neither gets an entry; unasked has a move but is
  // not in the list.
  auto counts = repo_.GetActionsCountByTeamIDs(ctx_, {a, b, idle, 999999});
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{a, 1}, {b, 2}}));
  auto empty = repo_.GetActionsCountByTeamIDs(ctx_, {});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

// Moves of one team made in transactions that lock the team are ordered as
// the locks were taken, also when the later one began first.
TEST_F(ActionsRepoTest, MovesAreOrderedAsTheirLocksWereTaken) {
  int64_t team = NewTeam();
  teams_repo::TeamsRepo teams = teams_repo::NewTeamsRepo(*pool_);
  pg::Tx early = std::move(*pool_->Begin(ctx_));
  // The statement makes sure the transaction is open in the database before the pause. Stamped
  // with NOW(), which PostgreSQL fixes at the start of a transaction, its move would sort before
  // late's.
  ASSERT_TRUE(early.Exec(ctx_, "select 1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    pg::Tx late = std::move(*pool_->Begin(ctx_));
    ASSERT_TRUE(teams.LockTeam(ctx_, late, team));
    ASSERT_TRUE(repo_.AddAction(ctx_, late, team, "first"));
    ASSERT_TRUE(late.Commit(ctx_));
  }
  // Asked for only after late has committed: the test has one thread and could not wait for
  // itself.
  ASSERT_TRUE(teams.LockTeam(ctx_, early, team));
  ASSERT_TRUE(repo_.AddAction(ctx_, early, team, "second"));
  // This read is early's next statement, so the insert held back before it is sent first and shows
  // up in the list.
  EXPECT_EQ(repo_.GetActionsByTeamID(ctx_, early, team).value_or(Codes{}), (Codes{"first", "second"}));
  ASSERT_TRUE(early.Commit(ctx_));
  EXPECT_EQ(Moves(team), (Codes{"first", "second"}));
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  EXPECT_EQ(Moves(team), Codes{"first"});
}

TEST_F(ActionsRepoTest, AMoveInATransactionIsGoneWithItsRollback) {
  int64_t team = NewTeam();
  Move(team, "kept");
  {
    pg::Tx tx = std::move(*pool_->Begin(ctx_));
    ASSERT_TRUE(repo_.AddAction(ctx_, tx, team, "dropped"));
    EXPECT_EQ(repo_.GetActionsByTeamID(ctx_, tx, team).value_or(Codes{}), (Codes{"kept", "dropped"}));
    // The two deletions take dropped and then kept, so the third finds nothing. tx is never
    // committed, so after the block kept is back and dropped is gone.
    ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, tx, team));
    ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, tx, team));
    EXPECT_TRUE(Is(repo_.DeleteLastActionByTeamId(ctx_, tx, team).error(), repos::ErrActionsNotFound));
  }
  EXPECT_EQ(Moves(team), Codes{"kept"});
}

}  // namespace
}  // namespace hollowmark::actions_repo
