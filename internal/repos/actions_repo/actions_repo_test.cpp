// Against the test stack's PostgreSQL.
#include "internal/repos/actions_repo/actions_repo.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/game_rows.h"
#include "tests/support/test_database.h"

namespace hollowmark::actions_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;
using Codes = std::vector<std::string>;

// Fields are initialised in the order declared, and each needs the ones above it: the pool takes
// its address from db_, the repo borrows the pool, and game_ inserts its row through the pool.
// Destruction runs in reverse, so the pool is gone before db_ is.
class ActionsRepoTest : public ::testing::Test {
 protected:
  int64_t NewTeam() { return hollowmark::testing::InsertTeam(*pool_, game_); }
  // ASSERT_TRUE leaves only this helper, not the test that called it: a failed insert is reported
  // and the test runs on.
  void Move(int64_t team, const std::string& code) {
    auto r = repo_.AddAction(ctx_, team, code);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // A helper that returns a value cannot use ASSERT, so a failed read is recorded as a failure and
  // handed on as an empty list.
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
  // A team without moves is a successful read of an empty list, not an error.
  EXPECT_EQ(Moves(team), Codes{});
  // Outer spaces, Cyrillic letters and, two moves on, an empty code must all come back unchanged:
  // nothing is trimmed or refused.
  Move(team, " Код-1 ");
  Move(other, "elsewhere");
  Move(team, "");
  Move(team, "2");
  EXPECT_EQ(Moves(team), (Codes{" Код-1 ", "", "2"}));
  EXPECT_EQ(Moves(other), Codes{"elsewhere"});
  EXPECT_EQ(repo_.AddAction(ctx_, 999999, "1").error().Code(), pg::kForeignKeyViolation);
}

TEST_F(ActionsRepoTest, TakingBackRemovesOnlyTheNewestMoveOfThatTeam) {
  int64_t team = NewTeam();
  int64_t other = NewTeam();
  Move(team, "1");
  Move(team, "2");
  Move(team, "3");
  Move(other, "4");
  // "4" is the last of the four moves written, so a delete that looked for the newest row of the
  // whole table would take it instead of "3".
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  EXPECT_EQ(Moves(team), (Codes{"1", "2"}));
  EXPECT_EQ(Moves(other), Codes{"4"});
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  // Three moves were made and three taken back, so this fourth call finds nothing to delete.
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
  // Of the four keys asked for, idle has no moves and 999999 is no team, and neither gets an entry
  // with 0. The move of `unasked` must not show up either.
  auto counts = repo_.GetActionsCountByTeamIDs(ctx_, {a, b, idle, 999999});
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{a, 1}, {b, 2}}));
  // No keys at all is a valid question with an empty answer.
  auto empty = repo_.GetActionsCountByTeamIDs(ctx_, {});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

// Moves are ordered as they were written, also when the later one's
// transaction began first (it waited for the team's lock).
TEST_F(ActionsRepoTest, MovesAreOrderedAsTheyWereWritten) {
  int64_t team = NewTeam();
  pg::Tx early = std::move(*pool_->Begin(ctx_));
  // The statement makes sure that `early` is open on the server before `late` begins. In
  // PostgreSQL now() stands still at the start of a transaction, so moves stamped with it would
  // sort "second" before "first"; the sleep makes that gap wide enough to show.
  ASSERT_TRUE(early.Exec(ctx_, "select 1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    pg::Tx late = std::move(*pool_->Begin(ctx_));
    QueueAddAction(late, team, "first", false);
    // Committed before `early` writes its move, so that the order of writing is the reverse of the
    // order in which the transactions began.
    ASSERT_TRUE(late.Commit(ctx_));
  }
  QueueAddAction(early, team, "second", true);
  // The read runs inside `early` and sees both its own uncommitted move and the one that `late`
  // has committed.
  EXPECT_EQ(QueueActionsByTeamID(early, team).Get(ctx_).value_or(Codes{}), (Codes{"first", "second"}));
  ASSERT_TRUE(early.Commit(ctx_));
  EXPECT_EQ(Moves(team), (Codes{"first", "second"}));
  // The take-back must use the same order as the reads: it removes "second", though that came from
  // the older transaction.
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  EXPECT_EQ(Moves(team), Codes{"first"});
}

// The queued statements run in the order queued, and go with the rollback.
TEST_F(ActionsRepoTest, QueuedMovesAreGoneWithTheRollback) {
  int64_t team = NewTeam();
  Move(team, "kept");
  {
    pg::Tx tx = std::move(*pool_->Begin(ctx_));
    QueueAddAction(tx, team, "dropped", false);
    auto seen = QueueActionsByTeamID(tx, team);
    // Three deletes are queued for two moves: the first takes "dropped", the second "kept", and
    // the third has nothing left. The read was queued before them and so still shows both moves,
    // although its result is fetched later.
    const platform::Pending<void> deletes[] = {QueueDeleteLastAction(tx, team), QueueDeleteLastAction(tx, team),
                                               QueueDeleteLastAction(tx, team)};
    EXPECT_EQ(seen.Get(ctx_).value_or(Codes{}), (Codes{"kept", "dropped"}));
    EXPECT_TRUE(deletes[0].Get(ctx_));
    EXPECT_TRUE(deletes[1].Get(ctx_));
    auto none = deletes[2].Get(ctx_);
    ASSERT_FALSE(none);
    EXPECT_TRUE(Is(none.error(), repos::ErrActionsNotFound));
  }
  // The block ended without a commit, which undoes the insert and both deletes together.
  EXPECT_EQ(Moves(team), Codes{"kept"});
}

TEST_F(ActionsRepoTest, StruckMovesCountNowhereButInTheLog) {
  int64_t team = NewTeam(), other = NewTeam();
  Move(team, "1");
  Move(team, "2");
  Move(team, "3");
  Move(other, "4");
  // Each statement in a transaction of its own, committed when it did its work.
  auto inTx = [&](auto queue) {
    // When r holds an error, tx goes out of scope uncommitted and its work is rolled back. Get has
    // the result out by then, so r can outlive tx.
    pg::Tx tx = std::move(*pool_->Begin(ctx_));
    auto r = queue(tx).Get(ctx_);
    if (r) {
      EXPECT_TRUE(tx.Commit(ctx_));
    }
    return r;
  };
  auto all = [&](int64_t t) {
    return inTx([&](pg::Tx& tx) { return QueueAllActionsByTeamID(tx, t); }).value_or(std::vector<repos::Action>{});
  };
  auto strike = [&](int64_t t, int64_t id, const std::string& reason) {
    return inTx([&](pg::Tx& tx) { return QueueVoidAction(tx, t, id, reason); });
  };
  auto restore = [&](int64_t t, int64_t id) { return inTx([&](pg::Tx& tx) { return QueueRestoreAction(tx, t, id); }); };
  const std::vector<repos::Action> made = all(team);
  // Stops the test before made[1] and made[2] are read from a list that is too short.
  ASSERT_EQ(made.size(), 3u);
  const int64_t second = made[1].ID, third = made[2].ID;

  // Only a move of that team that counts can be struck, only a struck one restored.
  EXPECT_TRUE(Is(strike(other, second, "").error(), repos::ErrActionsNotFound));
  EXPECT_TRUE(Is(restore(team, second).error(), repos::ErrActionsNotFound));
  ASSERT_TRUE(strike(team, second, "подсказали"));
  // A second strike is refused, so it cannot replace the reason given first; the log below still
  // shows that one.
  EXPECT_TRUE(Is(strike(team, second, "").error(), repos::ErrActionsNotFound));
  ASSERT_TRUE(strike(team, third, "опечатка"));

  EXPECT_EQ(Moves(team), Codes{"1"});
  EXPECT_EQ(*repo_.GetActionsCountByTeamIDs(ctx_, {team, other}), (std::map<int64_t, int64_t>{{team, 1}, {other, 1}}));
  // Asked for with `other` first, to show that the result goes by team key and not by the order of
  // the request.
  auto counted = repo_.GetActionsByTeamIDs(ctx_, {other, team});
  ASSERT_TRUE(counted) << counted.error().Message();
  ASSERT_EQ(counted->size(), 2u);
  EXPECT_EQ((*counted)[0].TeamId, std::min(team, other));  // by team
  EXPECT_FALSE((*counted)[0].VoidedAt);
  const auto struck = all(team);
  EXPECT_TRUE(struck[1].VoidedAt && struck[2].VoidedAt);
  EXPECT_FALSE(struck[0].VoidedAt);

  // The log lists them with when and why, the team's name and the move's key order.
  auto log = repo_.GetGameActions(ctx_, game_, 0, 10);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 4u);
  // The log runs by key over both teams: 0 is "1", 1 is "2", 2 is "3" and 3 is the other team's
  // "4".
  EXPECT_EQ((*log)[1].VoidReason, "подсказали");
  EXPECT_TRUE((*log)[1].VoidedAt);
  EXPECT_EQ((*log)[3].TeamName, "team");
  EXPECT_FALSE((*log)[3].VoidedAt);
  // `afterId` itself is left out: after the second move with a limit of 1 comes the third, struck
  // or not.
  EXPECT_EQ(repo_.GetGameActions(ctx_, game_, second, 1)->at(0).ID, third);
  EXPECT_TRUE(repo_.GetGameActions(ctx_, hollowmark::testing::InsertGame(*pool_), 0, 10)->empty());

  // A take-back takes the newest move that counts and leaves struck ones.
  ASSERT_TRUE(repo_.DeleteLastActionByTeamId(ctx_, team));
  // Three rows less one leaves the two struck ones: "1" went, although both of them are newer.
  EXPECT_EQ(all(team).size(), 2u);
  EXPECT_TRUE(Is(repo_.DeleteLastActionByTeamId(ctx_, team).error(), repos::ErrActionsNotFound));
  ASSERT_TRUE(restore(team, second));
  EXPECT_EQ(Moves(team), Codes{"2"});
  // A restored move takes its old place again, ahead of the third.
  EXPECT_EQ(all(team)[0].ID, second);
  // The reason does not outlast the strike: it reads as empty after the restore.
  EXPECT_EQ(pool_->Query(ctx_, "select void_reason from actions where id = $1", {pg::Int(second)})->GetText(0, 0), "");
}

}  // namespace
}  // namespace hollowmark::actions_repo
