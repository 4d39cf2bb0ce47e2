// Against the test stack's PostgreSQL.
#include "internal/repos/games_repo/games_repo.h"

#include <gtest/gtest.h>

#include "tests/support/game_rows.h"
#include "tests/support/test_database.h"

namespace hollowmark::games_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;
using platform::Result;
using platform::Time;
using std::chrono::hours;

// Runs the store against a real database. GoogleTest builds a new fixture for each test, and
// several tests count whole tables or expect an empty list, so they depend on `db_` starting
// without games, teams or rules.
class GamesRepoTest : public ::testing::Test {
 protected:
  int32_t NewScenario() { return static_cast<int32_t>(hollowmark::testing::InsertScenario(*pool_)); }
  // Each game gets a scenario of its own, so a test that rewrites one game's scenario row can't
  // disturb another game.
  int64_t Add(const std::string& name, int64_t owner = kOwner) {
    return *repo_.AddGame(ctx_, owner, name, "описание", start_, NewScenario());
  }
  int64_t NewUser(const std::string& name) {
    return pool_->Query(ctx_,
                        "insert into users (username, email, password_hash) values ($1, $1 || '@example.org', 'h') "
                        "returning id",
                        {pg::Text(name)})
        ->GetInt(0, 0);
  }
  static constexpr int64_t kOwner = 7;  // owner_id has no foreign key
  // The table name is joined into the statement because SQL takes no bind parameter in its place;
  // callers pass literals only.
  int64_t Count(const std::string& table) {
    return pool_->Query(ctx_, "select count(*) from " + table)->GetInt(0, 0);
  }
  repos::Game Get(int64_t id) {
    auto g = repo_.GetGameByID(ctx_, id);
    // A failed read is reported here but doesn't stop the test: the caller goes on with a blank
    // game, whose ID is 0.
    EXPECT_TRUE(g) << g.error().Message();
    return g.value_or(repos::Game{});
  }
  // Read from the server rather than the test process, so that comparing it with stamps made by
  // the database doesn't depend on two clocks agreeing.
  Time DatabaseNow() { return *pool_->Query(ctx_, "select now()")->GetTime(0, 0); }
  // Never read by the store, but stamped by every change.
  Time UpdatedAt(int64_t id) {
    return *pool_->Query(ctx_, "select updated_at from games where id = $1", {pg::Int(id)})->GetTime(0, 0);
  }

  // The order of these members matters: the pool needs the database's URL and the store needs the
  // pool. Destruction runs in reverse, so the pool is gone before the database object.
  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  GamesRepo repo_ = NewGamesRepo(*pool_);
  platform::Context ctx_;
  // Whole seconds survive the trip through a PostgreSQL timestamp, which keeps microseconds, so
  // tests can compare with EXPECT_EQ. A day ahead, it also can't be mistaken for a time stamped
  // during the test.
  Time start_ = std::chrono::floor<std::chrono::seconds>(platform::Now()) + hours(24);
};

TEST_F(GamesRepoTest, NewGameIsADraftWithoutTimes) {
  int32_t scenario = NewScenario();
  auto id = repo_.AddGame(ctx_, kOwner, "Ночь", "описание", start_, scenario);
  ASSERT_TRUE(id) << id.error().Message();
  // Read by SQL, since repos::Game has no field for the owner.
  EXPECT_EQ(pool_->Query(ctx_, "select owner_id from games where id = $1", {pg::Int(*id)})->GetInt(0, 0), kOwner);
  repos::Game g = Get(*id);
  EXPECT_EQ(g.ID, *id);
  EXPECT_EQ(g.Name, "Ночь");
  EXPECT_EQ(g.Description, "описание");
  EXPECT_EQ(g.StartAt, start_);
  EXPECT_EQ(g.Status, "draft");
  EXPECT_EQ(g.ScenarioId, scenario);
  EXPECT_FALSE(g.StartedAt);
  EXPECT_FALSE(g.EndedAt);
  EXPECT_FALSE(g.Scenario);
  EXPECT_TRUE(g.Teams.empty());
}

TEST_F(GamesRepoTest, ListIsNewestFirstWithTheListedColumnsOnly) {
  auto none = repo_.GetGames(ctx_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  int64_t older = Add("older");
  int64_t newer = Add("newer");
  // Starting and finishing gives the row both times. The empty StartedAt and EndedAt below
  // therefore show that the list leaves these columns out, not that they were NULL.
  ASSERT_TRUE(repo_.StartGame(ctx_, newer));
  ASSERT_TRUE(repo_.FinishGame(ctx_, newer));
  auto games = repo_.GetGames(ctx_);
  ASSERT_TRUE(games) << games.error().Message();
  ASSERT_EQ(games->size(), 2u);
  EXPECT_EQ((*games)[0].ID, newer);
  EXPECT_EQ((*games)[1].ID, older);
  const repos::Game& g = (*games)[0];
  EXPECT_EQ(g.Name, "newer");
  EXPECT_EQ(g.Description, "описание");
  EXPECT_EQ(g.StartAt, start_);
  EXPECT_EQ(g.Status, "finish");
  // The game does have a scenario; 0 is the record's default, left because the list doesn't fill
  // it.
  EXPECT_EQ(g.ScenarioId, 0);
  EXPECT_FALSE(g.StartedAt);
  EXPECT_FALSE(g.EndedAt);
}

// A user's list: the games it owns or staffs and those without an owner,
// newest first; not another's, nor one it staffed and left.
TEST_F(GamesRepoTest, TheGamesAUserRuns) {
  int64_t me = NewUser("me"), rival = NewUser("rival");
  int64_t ownerless = Add("ownerless");
  // AddGame takes a plain number as owner, so a game without one has to be made by SQL.
  ASSERT_TRUE(pool_->Exec(ctx_, "update games set owner_id = null where id = $1", {pg::Int(ownerless)}));
  int64_t mine = Add("mine", me);
  int64_t theirs = Add("theirs", rival);
  int64_t staffed = Add("staffed", rival);
  int64_t left = Add("left", rival);
  // One insert puts "me" on the staff of two games; the delete that follows takes it off "left"
  // again, so only "staffed" should remain visible through staffing.
  ASSERT_TRUE(pool_->Exec(ctx_, "insert into game_staff (game_id, user_id) values ($1, $3), ($2, $3)",
                          {pg::Int(staffed), pg::Int(left), pg::Int(me)}));
  ASSERT_TRUE(pool_->Exec(ctx_, "delete from game_staff where game_id = $1", {pg::Int(left)}));
  // Reduces a list to its keys, keeping the order. A failed read is reported and gives an empty
  // list.
  auto ids = [](const Result<std::vector<repos::Game>>& games) {
    EXPECT_TRUE(games) << games.error().Message();
    std::vector<int64_t> out;
    for (const auto& g : games.value_or(std::vector<repos::Game>{})) out.push_back(g.ID);
    return out;
  };
  // Reverse order of creation: "staffed" comes by the staff row, "mine" by ownership, "ownerless"
  // by its NULL owner. "theirs" and "left" drop out.
  EXPECT_EQ(ids(repo_.GetGamesRunBy(ctx_, me)), (std::vector<int64_t>{staffed, mine, ownerless}));
  EXPECT_EQ(ids(repo_.GetGamesRunBy(ctx_, rival)), (std::vector<int64_t>{left, staffed, theirs, ownerless}));
  EXPECT_EQ(ids(repo_.GetGames(ctx_)), (std::vector<int64_t>{left, staffed, theirs, mine, ownerless}));
}

TEST_F(GamesRepoTest, UpdateChangesTheFieldsAndLeavesStateAndTimes) {
  int64_t id = Add("old");
  // Both times must be set before the update, or their being equal afterwards would prove nothing.
  ASSERT_TRUE(repo_.StartGame(ctx_, id));
  ASSERT_TRUE(repo_.FinishGame(ctx_, id));
  repos::Game before = Get(id);
  int32_t other = NewScenario();
  Time now = DatabaseNow();
  // Every editable field gets a new value, including an empty description, which must come back as
  // an empty string.
  ASSERT_TRUE(repo_.UpdateGame(ctx_, id, "new", "", start_ + hours(1), other));
  EXPECT_GE(UpdatedAt(id), now);
  repos::Game g = Get(id);
  EXPECT_EQ(g.Name, "new");
  EXPECT_EQ(g.Description, "");
  EXPECT_EQ(g.StartAt, start_ + hours(1));
  EXPECT_EQ(g.ScenarioId, other);
  EXPECT_EQ(g.Status, "finish");
  EXPECT_EQ(g.StartedAt, before.StartedAt);
  EXPECT_EQ(g.EndedAt, before.EndedAt);
  // A scenario key that names no scenario is refused by the database.
  auto bad = repo_.UpdateGame(ctx_, id, "new", "", start_, 999999);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), pg::kForeignKeyViolation);
  // AddGame is held to the same foreign key.
  EXPECT_FALSE(repo_.AddGame(ctx_, kOwner, "x", "", start_, 999999));
}

// From every state, each change sets its status and only its own times.
TEST_F(GamesRepoTest, StateChangesSetTheirTimesFromAnyState) {
  // What a change does to one time column: leave it as it was, set it anew, or empty it.
  enum Effect { kKeep, kStamp, kClear };
  using Change = Result<void> (GamesRepo::*)(platform::Context&, int64_t);
  struct Case {
    const char* name;
    Change op;
    const char* status;
    Effect started, ended;
  };
  const Case cases[] = {
      {"start", &GamesRepo::StartGame, "run", kStamp, kKeep},
      {"pause", &GamesRepo::PauseGame, "pause", kKeep, kKeep},
      {"play", &GamesRepo::PlayGame, "run", kKeep, kKeep},
      {"finish", &GamesRepo::FinishGame, "finish", kKeep, kStamp},
      {"reset", &GamesRepo::ResetGame, "draft", kClear, kClear},
  };
  // Returns void, as ASSERT_TRUE requires. A failed assertion leaves only this lambda, so the loop
  // goes on with the remaining checks.
  auto check = [&](const char* what, Effect e, const std::optional<Time>& before, const std::optional<Time>& after,
                   Time stampedAfter) {
    switch (e) {
      case kKeep: EXPECT_EQ(after, before) << what; break;
      case kClear: EXPECT_FALSE(after) << what; break;
      case kStamp:
        ASSERT_TRUE(after) << what;
        // A time kept from an earlier change would lie before `stampedAfter` and fail here, so
        // this tells a new stamp from an old one.
        EXPECT_GE(*after, stampedAfter) << what;
        break;
    }
  };
  // Each case from a draft, from a started and from a finished game.
  for (const Case& c : cases) {
    // Five changes from three states make 15 runs, each on a game of its own. The preparation
    // decides which times exist beforehand: none after reset, only started_at after start, both
    // after finish.
    for (Change prepare : {&GamesRepo::ResetGame, &GamesRepo::StartGame, &GamesRepo::FinishGame}) {
      SCOPED_TRACE(c.name);
      int64_t id = Add("g");
      // Started first in every run, so that the finish preparation has a started_at to keep and
      // the reset preparation has one to clear.
      ASSERT_TRUE(repo_.StartGame(ctx_, id));
      ASSERT_TRUE((repo_.*prepare)(ctx_, id));
      repos::Game before = Get(id);
      // Taken after the preparation and before the change under test, so stamps of the preparation
      // can't pass for those of the change.
      Time now = DatabaseNow();
      auto r = (repo_.*c.op)(ctx_, id);
      ASSERT_TRUE(r) << r.error().Message();
      repos::Game after = Get(id);
      EXPECT_EQ(after.Status, c.status);
      check("started_at", c.started, before.StartedAt, after.StartedAt, now);
      check("ended_at", c.ended, before.EndedAt, after.EndedAt, now);
      EXPECT_GE(UpdatedAt(id), now);
      EXPECT_EQ(after.Name, before.Name);
      // StartAt is the planned start and stays put; only started_at follows the state.
      EXPECT_EQ(after.StartAt, before.StartAt);
    }
  }
  // A missing key is not found for every change.
  for (const Case& c : cases) {
    auto r = (repo_.*c.op)(ctx_, 999999);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), repos::ErrGameNotFound)) << c.name;
    EXPECT_EQ(r.error().Message(), "Игра не найдена");
  }
}

TEST_F(GamesRepoTest, AGameIsReadWithItsScenariosVersion) {
  int64_t id = Add("Игра");
  auto play = repo_.GetGamePlayByID(ctx_, id);
  ASSERT_TRUE(play) << play.error().Message();
  EXPECT_EQ(play->Game.Name, "Игра");
  EXPECT_EQ(play->Game.StartAt, start_);
  ASSERT_TRUE(play->ScenarioVersion);
  // Writes the scenario row alone. Its xmin is the transaction that last wrote it, so the version
  // must differ although the game's own row wasn't touched.
  ASSERT_TRUE(pool_->Exec(ctx_, "update scenarios set name = 'x' where id = $1", {pg::Int(play->Game.ScenarioId)}));
  auto changed = repo_.GetGamePlayByID(ctx_, id);
  ASSERT_TRUE(changed && changed->ScenarioVersion);
  EXPECT_NE(*changed->ScenarioVersion, *play->ScenarioVersion);
  EXPECT_TRUE(Is(repo_.GetGamePlayByID(ctx_, 999999).error(), repos::ErrGameNotFound));
}

TEST_F(GamesRepoTest, MissingGamesAreNotFound) {
  EXPECT_EQ(repo_.GetGameByID(ctx_, 999999).error().Message(), "Игра не найдена");
  // The scenario is a real one, so the missing game is the only thing that can fail.
  EXPECT_TRUE(Is(repo_.UpdateGame(ctx_, 999999, "n", "", start_, NewScenario()).error(), repos::ErrGameNotFound));
  EXPECT_TRUE(Is(repo_.DeleteGameByID(ctx_, 999999).error(), repos::ErrGameNotFound));
}

TEST_F(GamesRepoTest, DeletionTakesTeamsMovesAndCluesAlong) {
  int64_t id = Add("g");
  // A second game with a team of its own shows that the deletion stays within its game: one team
  // must be left in the count below.
  int64_t kept = Add("kept");
  int64_t team = hollowmark::testing::InsertTeam(*pool_, id);
  hollowmark::testing::InsertTeam(*pool_, kept);
  ASSERT_TRUE(pool_->Exec(ctx_, "insert into actions (code, team_id) values ('1', $1)", {pg::Int(team)}));
  ASSERT_TRUE(pool_->Exec(ctx_, "insert into applications (name, image, team_id) values ('a', 'a.png', $1)",
                          {pg::Int(team)}));
  auto r = repo_.DeleteGameByID(ctx_, id);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(Is(repo_.GetGameByID(ctx_, id).error(), repos::ErrGameNotFound));
  EXPECT_EQ(Count("teams"), 1);
  EXPECT_EQ(Count("actions"), 0);
  EXPECT_EQ(Count("applications"), 0);
  // The second deletion finds no row, which is an error and not a silent success.
  EXPECT_TRUE(Is(repo_.DeleteGameByID(ctx_, id).error(), repos::ErrGameNotFound));
}

TEST_F(GamesRepoTest, RulesAreAllOffUntilStoredAndReplacedWhole) {
  int64_t id = Add("g");
  auto none = repo_.GetGameRules(ctx_, id);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, repos::GameRules{});

  // The 123 microseconds check that the end time is stored at PostgreSQL's full precision. The
  // numbers are MaxMisses 10, MissWindowSeconds 60 and LockoutSeconds 300.
  repos::GameRules all{true, start_ + std::chrono::microseconds(123), 10, 60, 300};
  ASSERT_TRUE(repo_.UpdateGameRules(ctx_, id, all));
  EXPECT_EQ(*repo_.GetGameRules(ctx_, id), all);
  // Differs from `all` in every field, so any value left from the first write would show. The
  // empty EndsAt must clear the stored time, and the count of 1 shows that no second row was
  // added.
  repos::GameRules some{false, std::nullopt, 3, 5, 7};
  ASSERT_TRUE(repo_.UpdateGameRules(ctx_, id, some));
  EXPECT_EQ(*repo_.GetGameRules(ctx_, id), some);
  EXPECT_EQ(Count("game_rules"), 1);

  EXPECT_TRUE(Is(repo_.GetGameRules(ctx_, 999999).error(), repos::ErrGameNotFound));
  // Refused without leaving a rules row behind, hence the unchanged count.
  auto missing = repo_.UpdateGameRules(ctx_, 999999, all);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Игра не найдена");
  EXPECT_EQ(Count("game_rules"), 1);
  // The rules go with their game.
  ASSERT_TRUE(repo_.DeleteGameByID(ctx_, id));
  EXPECT_EQ(Count("game_rules"), 0);
}

TEST_F(GamesRepoTest, ResetEndsTheLockoutsOfItsTeamsOnly) {
  int64_t id = Add("g"), other = Add("other");
  int64_t a = hollowmark::testing::InsertTeam(*pool_, id), b = hollowmark::testing::InsertTeam(*pool_, id);
  int64_t elsewhere = hollowmark::testing::InsertTeam(*pool_, other);
  // Locks `a` and `elsewhere` but not `b`, so the reset meets both a locked and an unlocked team
  // in its game.
  ASSERT_TRUE(pool_->Exec(ctx_, "update teams set locked_until = now() + interval '1 hour' where id <> $1",
                          {pg::Int(b)}));
  ASSERT_TRUE(repo_.ResetGame(ctx_, id));
  // Sorted by key, the rows are `a`, `b` and `elsewhere`, in order of insertion. Column 1 says
  // whether the lock is gone, column 2 whether misses count from a recent moment; the hour is
  // ample slack for the test's own run.
  auto rows = pool_->Query(ctx_,
                           "select id, locked_until is null, misses_counted_from >= $2 from teams "
                           "where id = any($1) order by id",
                           {pg::IntArray({a, b, elsewhere}), pg::TimeParam(DatabaseNow() - hours(1))});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->Count(), 3);
  // Both teams of the game start counting misses afresh; the other game's team stays locked.
  EXPECT_TRUE(rows->GetBool(0, 1) && rows->GetBool(0, 2));
  EXPECT_TRUE(rows->GetBool(1, 1) && rows->GetBool(1, 2));
  EXPECT_FALSE(rows->GetBool(2, 1));
  // A NULL misses_counted_from makes the comparison NULL rather than false, which shows that the
  // other game's team was never given a starting point.
  EXPECT_TRUE(rows->IsNull(2, 2));
}

}  // namespace
}  // namespace hollowmark::games_repo
