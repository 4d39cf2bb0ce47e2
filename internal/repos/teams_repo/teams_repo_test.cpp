// Against the test stack's PostgreSQL.
#include "internal/repos/teams_repo/teams_repo.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "tests/support/game_rows.h"
#include "tests/support/test_database.h"

namespace hollowmark::teams_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;
using platform::Result;

// The SQLSTATE lock_not_available, which PostgreSQL raises when a statement has waited for a lock
// longer than lock_timeout.
constexpr std::string_view kLockNotAvailable = "55P03";

// The members depend on one another in declaration order: the pool needs the database's URL, the
// store and the game row need the pool. Destruction runs backwards, so the pool goes before the
// database object. GoogleTest builds a new fixture for each test, which lets the tests count whole
// tables.
class TeamsRepoTest : public ::testing::Test {
 protected:
  // The password is derived from the name, so a test can predict it: Add("a", game_) stores
  // "pw-a". The Result is dereferenced unchecked, so use this only where the insert must succeed.
  int64_t Add(const std::string& name, int64_t game) { return *repo_.AddTeam(ctx_, 7, game, name, "pw-" + name); }
  // The table name is pasted into the statement because a query parameter can't stand for an
  // identifier; pass literals only.
  int64_t Count(const std::string& table) {
    return pool_->Query(ctx_, "select count(*) from " + table)->GetInt(0, 0);
  }
  // The caller owns the transaction. Letting it go out of scope without Commit rolls it back,
  // which several tests below rely on.
  pg::Tx Begin() { return std::move(*pool_->Begin(ctx_)); }
  // A transaction that gives up on a row lock after a short wait.
  pg::Tx Impatient() {
    pg::Tx tx = Begin();
    // SET LOCAL ends with the transaction, so the pooled connection keeps its usual timeout for
    // the next user.
    EXPECT_TRUE(tx.Exec(ctx_, "set local lock_timeout = '200ms'"));
    return tx;
  }

  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  TeamsRepo repo_ = NewTeamsRepo(*pool_);
  platform::Context ctx_;
  int64_t game_ = hollowmark::testing::InsertGame(*pool_);
};

TEST_F(TeamsRepoTest, TeamIsStoredAndListedNewestFirst) {
  // A game without teams gives an empty list, not an error.
  EXPECT_TRUE(repo_.GetTeamsByGameID(ctx_, game_)->empty());
  auto id = repo_.AddTeam(ctx_, 7, game_, "Совы", "Ab3dEf6hIj9k");
  ASSERT_TRUE(id) << id.error().Message();
  int64_t newer = Add("newer", game_);
  // A team of another game, which must not appear in the list checked below.
  Add("elsewhere", hollowmark::testing::InsertGame(*pool_));
  auto t = repo_.GetTeamByID(ctx_, *id);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->ID, *id);
  EXPECT_EQ(t->Name, "Совы");
  EXPECT_EQ(t->Status, "active");
  EXPECT_EQ(t->Password, "Ab3dEf6hIj9k");
  EXPECT_EQ(t->GameId, game_);
  EXPECT_EQ(pool_->Query(ctx_, "select creator_id from teams where id = $1", {pg::Int(*id)})->GetInt(0, 0), 7);

  auto list = repo_.GetTeamsByGameID(ctx_, game_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, newer);
  EXPECT_EQ((*list)[1].ID, *id);
  EXPECT_EQ((*list)[1].Name, "Совы");
  EXPECT_EQ((*list)[1].Status, "active");
  EXPECT_EQ((*list)[1].Password, "Ab3dEf6hIj9k");
  EXPECT_EQ((*list)[1].GameId, 0);

  // The foreign key's SQLSTATE reaches the caller unchanged; no "game not found" error is made of
  // it.
  EXPECT_EQ(repo_.AddTeam(ctx_, 7, 999999, "x", "p").error().Code(), pg::kForeignKeyViolation);
}

TEST_F(TeamsRepoTest, PlayReadHasTheGameAndTheVersionOfItsScenario) {
  int64_t team = Add("Совы", game_);
  // Moves the game out of its initial state, so that the joined columns are seen to carry real
  // values; ended_at is not set and must read as absent.
  ASSERT_TRUE(pool_->Exec(ctx_, "update games set status = 'run', started_at = now() where id = $1", {pg::Int(game_)}));
  auto play = repo_.GetTeamPlayByID(ctx_, team);
  ASSERT_TRUE(play) << play.error().Message();
  EXPECT_EQ(play->Team.ID, team);
  EXPECT_EQ(play->Team.Name, "Совы");
  EXPECT_EQ(play->Team.Password, "pw-Совы");
  EXPECT_EQ(play->Team.GameId, game_);
  ASSERT_TRUE(play->Game);
  EXPECT_EQ(play->Game->ID, game_);
  EXPECT_EQ(play->Game->Name, "game");
  EXPECT_EQ(play->Game->Status, "run");
  EXPECT_TRUE(play->Game->StartedAt);
  EXPECT_FALSE(play->Game->EndedAt);
  const int64_t scenario = play->Game->ScenarioId;
  ASSERT_TRUE(play->ScenarioVersion);

  // The scenarios store reads the same version with the story; reads and
  // locks keep it, every write of the row changes it, whoever makes it and
  // whether or not it renews updated_at.
  auto scenarios = scenarios_repo::NewScenariosRepo(*pool_);
  // The fallback "none" keeps a missing version from being dereferenced; it then shows up as a
  // failed comparison.
  auto version = [&] { return repo_.GetTeamPlayByID(ctx_, team)->ScenarioVersion.value_or("none"); };
  EXPECT_EQ(scenarios.GetFullScenarioByID(ctx_, scenario)->Version, *play->ScenarioVersion);
  std::string before = version();
  // The change does nothing, so the scenario row is only locked. PostgreSQL records a row lock in
  // xmax and leaves xmin, on which the version rests, alone.
  ASSERT_TRUE(scenarios.ChangeScenarioByID(ctx_, scenario, [](scenarios_service::lockedScenario&) -> Result<void> {
    return {};
  }));
  EXPECT_EQ(version(), before) << "a lock of the row";
  // A new value, the same value again and a different column. PostgreSQL writes a new row version
  // for each UPDATE, even one that changes no value, so xmin moves in all three cases.
  const char* writes[] = {
      R"(update scenarios set scenario = '{"places":[{"code":"1"}]}' where id = $1)",
      "update scenarios set scenario = scenario where id = $1",
      "update scenarios set status = 'public' where id = $1",
  };
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(pool_->Exec(ctx_, sql, {pg::Int(scenario)}));
    std::string after = version();
    EXPECT_NE(after, before);
    EXPECT_EQ(scenarios.GetFullScenarioByID(ctx_, scenario)->Version, after);
    // The next write is compared with the version just before it, not with the one from the start
    // of the test.
    before = after;
  }
  // A write rolled back leaves the version as it was.
  {
    // The block's end destroys the uncommitted transaction and so rolls the update back.
    pg::Tx tx = Begin();
    ASSERT_TRUE(tx.Exec(ctx_, "update scenarios set scenario = '{}' where id = $1", {pg::Int(scenario)}));
    // This read goes through the pool on another connection, so it sees the last committed row and
    // does not wait for the open update.
    EXPECT_EQ(version(), before);
  }
  EXPECT_EQ(version(), before);

  EXPECT_TRUE(Is(repo_.GetTeamPlayByID(ctx_, 999999).error(), repos::ErrTeamNotFound));
}

TEST_F(TeamsRepoTest, RenameAndDeletion) {
  int64_t id = Add("old", game_);
  ASSERT_TRUE(repo_.UpdateTeam(ctx_, id, "new"));
  EXPECT_EQ(repo_.GetTeamByID(ctx_, id)->Name, "new");
  ASSERT_TRUE(pool_->Exec(ctx_, "insert into actions (code, team_id) values ('1', $1)", {pg::Int(id)}));
  ASSERT_TRUE(pool_->Exec(ctx_, "insert into applications (name, image, team_id) values ('a', 'a.png', $1)",
                          {pg::Int(id)}));
  auto r = repo_.DeleteTeam(ctx_, id);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Count("teams"), 0);
  EXPECT_EQ(Count("actions"), 0);
  EXPECT_EQ(Count("applications"), 0);
}

TEST_F(TeamsRepoTest, MissingTeamsAreNotFound) {
  bool changed = false;
  // The calls run while the array is initialised, in the order written, so `changed` is settled
  // before it is checked.
  const Result<void> changes[] = {
      repo_.UpdateTeam(ctx_, 999999, "n"),
      repo_.DeleteTeam(ctx_, 999999),
      // Whatever the change did not ask, and whatever it wrote.
      repo_.ChangeTeamByID(ctx_, 999999, [&](game_service::lockedTeam&) -> Result<void> { return {}; }),
      repo_.ChangeTeamByID(ctx_, 999999,
                           [&](game_service::lockedTeam& team) -> Result<void> {
                             // The change neither waits for a result nor reports an error itself,
                             // so ErrTeamNotFound has to come from ChangeTeamByID.
                             team.AddApplication("a", "a.png");
                             changed = true;
                             return {};
                           }),
  };
  // The change was called although the team doesn't exist: the lock is only queued at that point,
  // and its empty result is noticed later. Code in a change must therefore not take the team's
  // existence for granted until it has read something.
  EXPECT_TRUE(changed);
  for (const auto& r : changes) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), repos::ErrTeamNotFound));
  }
  EXPECT_EQ(repo_.GetTeamByID(ctx_, 999999).error().Message(), "Команда не найдена");
}

TEST_F(TeamsRepoTest, ClearingALockoutForgivesTheMissesSoFar) {
  int64_t team = Add("a", game_), other = Add("b", game_);
  // Locks out both teams, so that the second one can show that clearing is limited to the team
  // asked for.
  ASSERT_TRUE(pool_->Exec(ctx_, "update teams set locked_until = now() + interval '1 hour'"));
  ASSERT_TRUE(repo_.ClearTeamLockout(ctx_, team));
  // The comparison runs inside the database, against the same clock that set the column, so the
  // test machine's clock plays no part. The minute allows for the time between the two statements.
  auto rows = pool_->Query(ctx_,
                           "select locked_until is null, misses_counted_from > now() - interval '1 minute' "
                           "from teams where id = $1",
                           {pg::Int(team)});
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(rows->GetBool(0, 0));
  EXPECT_TRUE(rows->GetBool(0, 1));
  EXPECT_EQ(pool_->Query(ctx_, "select count(*) from teams where locked_until is not null and id = $1",
                         {pg::Int(other)})->GetInt(0, 0), 1);
  EXPECT_EQ(repo_.ClearTeamLockout(ctx_, 999999).error().Message(), "Команда не найдена");
}

// What a change reads runs in queue order with what it wrote before; its
// writes stay only when it succeeds.
TEST_F(TeamsRepoTest, ChangeSeesTheLockedTeamAndCommitsAllOrNothing) {
  int64_t team = Add("a", game_);
  using Codes = std::vector<std::string>;
  Codes seen;
  // Two reads are queued around two writes before any result is fetched. What a read sees depends
  // on where it was queued, not on when Get is called.
  auto r = repo_.ChangeTeamByID(ctx_, team, [&](game_service::lockedTeam& locked) -> Result<void> {
    auto before = locked.Moves();
    locked.AddAction("10", false);
    locked.AddApplication("Карта", "map.png");
    auto after = locked.Moves();
    HM_ASSIGN_OR_RETURN(repos::TeamPlay play, locked.Play().Get(ctx_));
    EXPECT_EQ(play.Team.Password, "pw-a");
    EXPECT_EQ(play.Game->ID, game_);
    // The pool's read runs on another connection while this transaction holds the team's lock; a
    // plain SELECT does not wait for a row lock.
    EXPECT_EQ(play.ScenarioVersion, repo_.GetTeamPlayByID(ctx_, team)->ScenarioVersion);
    // Fetched after "10" was queued, yet still empty, because the read stands before the insert in
    // the queue. The "?" keeps a failed read from passing as an empty list.
    EXPECT_EQ(before.Get(ctx_).value_or(Codes{"?"}), Codes{});
    HM_ASSIGN_OR_RETURN(seen, after.Get(ctx_));
    locked.AddAction("20", false);  // goes with the commit
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(seen, Codes{"10"});
  // "10", which the second read saw, and "20", which was still queued when the change returned.
  EXPECT_EQ(Count("actions"), 2);
  EXPECT_EQ(Count("applications"), 1);

  struct Case {
    const char* name;
    game_service::teamChange change;
    std::string error;  // its text, or its SQLSTATE
  };
  // The cases share the state left by the change above, two actions and one application. Each must
  // fail and leave those counts as they were, so their order doesn't matter.
  const Case cases[] = {
      {"the change fails",
       [&](game_service::lockedTeam& locked) -> Result<void> {
         locked.AddAction("30", false);
         // Waiting for this result forces the queued insert and the delete to run on the server,
         // so the refusal that follows has executed statements to undo, not just a queue to drop.
         HM_RETURN_IF_ERROR(locked.DeleteLastAction().Get(ctx_));
         return platform::Fail("refused");
       },
       "refused"},
      {"a delete finds nothing",
       [&](game_service::lockedTeam& locked) -> Result<void> {
         locked.AddAction("30", false);
         // Both deletes are queued before either result is read. The first removes the stored row,
         // the second finds none and gives the error; the rollback then brings the row back, so
         // the count stays 1.
         auto gone = locked.DeleteApplication("Карта");
         auto missing = locked.DeleteApplication("Карта");
         HM_RETURN_IF_ERROR(gone.Get(ctx_));
         return missing.Get(ctx_);
       },
       repos::ErrApplicationNotFound.Message()},
      {"a write fails at the commit",
       [&](game_service::lockedTeam& locked) -> Result<void> {
         locked.AddAction("30", false);
         // The explicit length 8 keeps the NUL and what follows it; built from the literal alone,
         // the string would end at "bad". The change itself returns success, so the failure can
         // only surface when the queue is flushed by the commit.
         locked.AddApplication(std::string("bad\0name", 8), "x.png");  // a text holds no NUL
         return {};
       },
       std::string(pg::kCharacterNotInRepertoire)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = repo_.ChangeTeamByID(ctx_, team, c.change);
    ASSERT_FALSE(failed);
    // The first two cases match by message and the last by SQLSTATE, hence the either-or.
    EXPECT_TRUE(failed.error().Message() == c.error || failed.error().Code() == c.error) << failed.error().Message();
    EXPECT_EQ(Count("actions"), 2);
    EXPECT_EQ(Count("applications"), 1);
  }
}

// Another change of the team waits for the lock and then sees what the first
// wrote; other teams and plain reads do not wait.
// A move that waited for the team's lock judges its rules by the clock of
// when it got the lock, and sees the lockout the move before it set.
TEST_F(TeamsRepoTest, TheLockedReadHasTheRulesTheLockoutAndTheClockOfAfterTheWait) {
  int64_t team = Add("a", game_);
  // Runs a change that only copies out the locked read. The context is a parameter because the
  // waiting thread below brings its own.
  auto playOf = [&](platform::Context& ctx, repos::TeamPlay& out) {
    return repo_.ChangeTeamByID(ctx, team, [&](game_service::lockedTeam& locked) -> Result<void> {
      HM_ASSIGN_OR_RETURN(out, locked.Play().Get(ctx));
      return {};
    });
  };
  repos::TeamPlay none;
  // Without a game_rules row the read still succeeds, with default rules and no lockout.
  ASSERT_TRUE(playOf(ctx_, none));
  EXPECT_EQ(none.Rules, repos::GameRules{});  // none stored
  EXPECT_FALSE(none.LockedUntil);
  EXPECT_FALSE(none.MissesCountedFrom);

  ASSERT_TRUE(pool_->Exec(ctx_,
                          "insert into game_rules (game_id, moves_only_while_running, ends_at, max_misses, "
                          "miss_window_seconds, lockout_seconds) values ($1, true, '2030-01-02 03:04:05+00', 4, 5, 6)",
                          {pg::Int(game_)}));
  // Holds the team's row lock by hand, so that the moment of release is under the test's control.
  pg::Tx holder = Begin();
  ASSERT_TRUE(holder.Query(ctx_, "select id from teams where id = $1 for update", {pg::Int(team)}));
  repos::TeamPlay play;
  // The thread writes `play`; the test reads it only after the join.
  std::thread waiter([&] {
    platform::Context ctx;
    EXPECT_TRUE(playOf(ctx, play));
  });
  bool waiting = false;
  // Polls until some session in this database waits for a lock, for 2000 rounds of 5 ms, about 10
  // seconds, at most. The holder must not go on earlier: the waiter could then start after the
  // commit and prove nothing about waiting.
  for (int i = 0; i < 2000 && !waiting; ++i) {
    auto rows = pool_->Query(ctx_,
                             "select count(*) from pg_stat_activity "
                             "where datname = current_database() and wait_event_type = 'Lock'");
    waiting = rows && rows->GetInt(0, 0) > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(holder.Exec(ctx_,
                          "update teams set locked_until = '2030-01-01 00:00:00+00', "
                          "misses_counted_from = '2029-01-01 00:00:00+00' where id = $1",
                          {pg::Int(team)}));
  // clock_timestamp() gives the actual moment, where now() would give the start of the holder's
  // transaction.
  platform::Time released = *holder.Query(ctx_, "select clock_timestamp()")->GetTime(0, 0);
  ASSERT_TRUE(holder.Commit(ctx_));
  waiter.join();
  // The waiter's transaction was already blocked when `released` was read, so a clock taken at its
  // start would be earlier and fail here.
  EXPECT_GT(play.Now, released);
  // 1893456000 is 2030-01-01 00:00:00 UTC and 1861920000 is 2029-01-01, the values the holder
  // wrote while the waiter was blocked.
  EXPECT_EQ(play.LockedUntil, platform::FromUnix(1893456000, 0));
  EXPECT_EQ(play.MissesCountedFrom, platform::FromUnix(1861920000, 0));
  // 1893553445 is 2030-01-02 03:04:05 UTC: one day, 3 hours, 4 minutes and 5 seconds (97445 s)
  // after 1893456000.
  repos::GameRules want{true, platform::FromUnix(1893553445, 0), 4, 5, 6};
  EXPECT_EQ(play.Rules, want);
}

// The misses after the later of `countFrom` and the team's MissesCountedFrom,
// the change's own included, against the limit; hits and other teams' misses
// never count.
TEST_F(TeamsRepoTest, ALockoutFollowsEnoughRecentMisses) {
  int64_t team = Add("a", game_), other = Add("b", game_);
  const platform::Time t0 = platform::FromUnix(1700000000, 0);
  // Inserts a move directly, with a chosen created_at, because AddAction leaves the test no say in
  // the time. `seconds` counts from t0.
  auto stored = [&](int64_t who, int seconds, bool missed) {
    ASSERT_TRUE(pool_->Exec(ctx_, "insert into actions (code, team_id, missed, created_at) values ('x', $1, $2, $3)",
                            {pg::Int(who), pg::Bool(missed), pg::TimeParam(t0 + std::chrono::seconds(seconds))}));
  };
  stored(team, 0, true);  // before the window
  stored(team, 10, true);
  stored(team, 11, false);
  stored(other, 12, true);
  auto lockedUntil = [&]() -> std::optional<platform::Time> {
    auto rows = pool_->Query(ctx_, "select locked_until from teams where id = $1", {pg::Int(team)});
    if (!rows || rows->IsNull(0, 0)) return std::nullopt;
    return *rows->GetTime(0, 0);
  };
  // About 114 years after t0, so the lockout lies in the future whenever the test runs.
  const platform::Time until = t0 + std::chrono::hours(1000000);
  // Asks for a lockout from 3 misses on, counted from t0 + 5 s. The optional miss is queued ahead
  // of the lockout statement, which is why it is part of the count.
  auto lockOut = [&](bool miss) {
    auto r = repo_.ChangeTeamByID(ctx_, team, [&](game_service::lockedTeam& locked) -> Result<void> {
      if (miss) locked.AddAction("y", true);  // stamped now, long after the others
      locked.LockOutAfterMisses(until, t0 + std::chrono::seconds(5), 3);
      return {};
    });
    ASSERT_TRUE(r) << r.error().Message();
  };
  // Of the stored moves only the miss at 10 counts: 0 lies before the window, 11 is a hit and 12
  // belongs to the other team.
  lockOut(false);  // one miss since 5
  EXPECT_FALSE(lockedUntil());
  stored(team, 20, true);
  lockOut(false);  // two
  EXPECT_FALSE(lockedUntil());
  // The misses at 10 and 20 and the new one reach the limit of 3, so reaching it is enough; it
  // need not be exceeded.
  lockOut(true);  // three, this change's own included
  EXPECT_EQ(lockedUntil(), until);
  // Forgiven misses do not count.
  ASSERT_TRUE(pool_->Exec(ctx_, "update teams set locked_until = null, misses_counted_from = $2 where id = $1",
                          {pg::Int(team), pg::TimeParam(t0 + std::chrono::seconds(15))}));
  // MissesCountedFrom is now t0 + 15 s, later than the window's start at 5, so the miss at 10
  // drops out and exactly three remain.
  lockOut(true);  // the one at 20, the earlier change's and this one
  EXPECT_EQ(lockedUntil(), until);
  ASSERT_TRUE(pool_->Exec(ctx_, "update teams set locked_until = null, misses_counted_from = now() where id = $1",
                          {pg::Int(team)}));
  // With counting restarted at the database's present time, only the miss added here is left, one
  // against a limit of 3.
  lockOut(true);
  EXPECT_FALSE(lockedUntil());
  EXPECT_EQ(pool_->Query(ctx_, "select count(*) from teams where locked_until is not null")->GetInt(0, 0), 0);
}

TEST_F(TeamsRepoTest, ChangeHoldsOnlyThatTeamUntilItEnds) {
  int64_t team = Add("a", game_);
  int64_t other = Add("b", game_);
  auto waiting = [&] {
    auto rows = pool_->Query(ctx_,
                             "select count(*) from pg_stat_activity "
                             "where datname = current_database() and wait_event_type = 'Lock'");
    return rows && rows->GetInt(0, 0) > 0;
  };
  // Tries to take a team's lock without waiting long.
  auto lockable = [&](int64_t id) {
    // The probe has its own transaction, and returning ends it uncommitted, so a lock it did get
    // is released at once and can't disturb later steps.
    pg::Tx probe = Impatient();
    auto r = probe.Query(ctx_, "select id from teams where id = $1 for update", {pg::Int(id)});
    if (!r) {
      // A probe that fails for another reason, such as a broken query, is reported here and not
      // mistaken for a held lock.
      EXPECT_EQ(r.error().Code(), kLockNotAvailable);
    }
    return r.has_value();
  };
  std::optional<Result<void>> waited;
  std::vector<std::string> waiterSaw;
  std::thread waiter;
  auto r = repo_.ChangeTeamByID(ctx_, team, [&](game_service::lockedTeam& locked) -> Result<void> {
    // Until a result is fetched the lock may only be queued, and the probe could win it. Waiting
    // for the locked read makes sure that it is held.
    HM_RETURN_IF_ERROR(locked.Play().Get(ctx_));
    EXPECT_FALSE(lockable(team));
    EXPECT_TRUE(lockable(other));
    EXPECT_EQ(repo_.GetTeamByID(ctx_, team)->Password, "pw-a");
    // Started inside the change, while the lock is held, so the second change has to block on the
    // row.
    waiter = std::thread([&] {
      platform::Context ctx;
      waited = repo_.ChangeTeamByID(ctx, team, [&](game_service::lockedTeam& next) -> Result<void> {
        HM_ASSIGN_OR_RETURN(waiterSaw, next.Moves().Get(ctx));
        return {};
      });
    });
    while (!waiting()) std::this_thread::yield();
    // Queued only after the waiter is seen blocked. If the waiter finds "first" later, its read
    // must have run after this change's commit.
    locked.AddAction("first", false);
    return {};
  });
  // The join comes before `waited` and `waiterSaw` are read, since the other thread writes both.
  waiter.join();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(*waited);
  EXPECT_EQ(waiterSaw, std::vector<std::string>{"first"});
}

TEST_F(TeamsRepoTest, ChangesOfOneTeamAreSerialised) {
  // Each change reads the team's moves and adds one numbered by what it read:
  // without serialisation two of them would read the same count. The lock
  // sent with the read must hold before the read sees the moves.
  int64_t team = Add("a", game_);
  auto addMove = [&](platform::Context& ctx) {
    return repo_.ChangeTeamByID(ctx, team, [&](game_service::lockedTeam& locked) -> Result<void> {
      HM_ASSIGN_OR_RETURN(std::vector<std::string> codes, locked.Moves().Get(ctx));
      // Widens the gap between read and write, so that changes which were not serialised would
      // very likely overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // The code is the number of moves read: a change that finds 3 moves writes "3".
      locked.AddAction(std::to_string(codes.size()), false);
      return {};
    });
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      platform::Context ctx;
      for (int k = 0; k < 5; ++k) {
        auto r = addMove(ctx);
        EXPECT_TRUE(r) << r.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads with five changes each must give the codes "0" to "29". Two changes that read the
  // same count would write the same code and leave fewer than 30 distinct ones.
  EXPECT_EQ(pool_->Query(ctx_, "select distinct code from actions where team_id = $1", {pg::Int(team)})->Count(), 30);
}

}  // namespace
}  // namespace hollowmark::teams_repo
