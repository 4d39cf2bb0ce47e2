// The game service over fakes of its stores: no database.
#include "internal/services/game_service/game_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "internal/modules/storytelling/engine.h"
#include "tests/support/fake_pipeline.h"

namespace hollowmark::game_service {
namespace {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Pending;
using storytelling::Application;
using storytelling::Door;
using storytelling::Key;
using storytelling::Place;
using storytelling::Story;

// Image addresses expected in the tests are this text with the file name put straight after it, so
// the trailing slash belongs to the domain and mapGame adds none.
constexpr char kDomain[] = "https://files.test/";
constexpr int64_t kOwner = 100;  // of the fixture's game

// Everything the stores keep, copied whole so that a failed transaction can be undone.
struct State {
  // Kept in the order they were added, oldest first. GetGames hands them out in that order, and
  // the listing test expects the service to keep it.
  std::vector<repos::Game> games;
  std::vector<repos::Team> teams;
  // A move stores no key of its own: its key is its index plus one, so the moves at indexes 0, 1
  // and 2 have keys 1, 2 and 3. Erasing an entry shifts the key of each move stored after it,
  // whichever team made it, which matters to a test that names moves by key after a take-back.
  std::vector<std::pair<int64_t, std::string>> actions;  // team, code; oldest first
  std::set<int64_t> voided;  // struck moves, by key: the place in `actions`, from 1
  // Written only by SetMisses, which replaces a team's whole list. It is separate from `misses`
  // below, which AddAction fills and the lockout counts.
  std::map<int64_t, std::vector<int64_t>> missedMoves;  // team: its moves marked missed by the last strike
  struct Clue {
    int64_t team;
    // A new row starts as "need", waiting to be handed out. Handing it out turns it into "done",
    // as the rows expected in the strike test show.
    std::string name, image, status = "need";
    int64_t id = 0;
  };
  // Oldest first. Reads that must give the newest row first, and deletes that must hit the newest
  // row, walk this from the back.
  std::vector<Clue> clues;
  std::map<int64_t, repos::GameRules> rules;  // by game
  std::vector<std::pair<int64_t, platform::Time>> misses;  // team, stored at
  // An entry stays after its time has passed. Nothing here clears it: readPlay passes it on
  // together with the clock, and the service judges whether it still holds.
  std::map<int64_t, platform::Time> lockedUntil;           // by team
  // One counter serves games, teams, clue rows and messages, so keys of these kinds do not
  // coincide within a test: the fixture's game gets 1 and its team 2. Being part of State, it goes
  // back too when a change fails.
  int64_t nextId = 1;
};

// The two classes need each other: a lockedFake works on the rows of the stores, and
// ChangeTeamByID of the stores builds a lockedFake. This declaration breaks the circle, and the
// methods of lockedFake that touch the stores are defined after both classes.
class fakeStores;

// A team's locked change as the store runs it (see FakePipeline): the lock
// goes first, and the statements run on the rows only when they go out.
class lockedFake final : public lockedTeam {
 public:
  lockedFake(fakeStores& stores, int64_t team);

  // Hands out the same pending read at each call, so both the service's change and ChangeTeamByID
  // afterwards can ask for it without queuing a second one.
  Pending<repos::TeamPlay> Play() override { return play_; }
  Pending<std::vector<std::string>> Moves() override;
  void AddAction(std::string_view code, bool missed) override;
  void AddApplication(std::string_view name, std::string_view image) override;
  Pending<void> DeleteLastAction() override;
  Pending<void> DeleteApplication(std::string_view name) override;
  void LockOutAfterMisses(platform::Time until, platform::Time countFrom, int32_t maxMisses) override;
  Pending<std::vector<repos::Action>> AllMoves() override;
  Pending<void> VoidAction(int64_t actionId, std::string_view reason) override;
  Pending<void> RestoreAction(int64_t actionId) override;
  void SetMisses(const std::vector<int64_t>& missed) override;
  Pending<std::vector<repos::ApplicationRow>> Applications() override;
  void DeleteApplications(const std::vector<int64_t>& ids) override;
  // ChangeTeamByID calls this once the change has succeeded, so the change itself only queues
  // statements and reads results.
  Result<void> Commit() { return pipeline_.Commit(); }

 private:
  fakeStores* stores_;
  int64_t team_;
  // Must stay declared before play_. Members are initialised in the order of declaration, and the
  // constructor queues the read behind play_ on this pipeline.
  hollowmark::testing::FakePipeline pipeline_;
  Pending<repos::TeamPlay> play_;
};

// One object plays all the stores, so what one interface writes another reads at once, and a
// single copy of State is enough to undo a failed change across moves, clues and lockouts. Tests
// pass the same object for each repository parameter of the service and look into `s` directly to
// see what was really stored.
class fakeStores final : public gamesRepository,
                         public teamsRepository,
                         public scenariosRepository,
                         public actionsRepository,
                         public applicationsRepository,
                         public messagesRepository,
                         public staffRepository,
                         public scenarioService {
 public:
  // The part that a failed locked change restores. The fields below, such as the call counters,
  // the owners, the staff and the messages, lie outside it and keep their values through a
  // rollback.
  State s;
  Story story;                        // of every game's scenario
  int storyVersion = 1;               // of every scenario row: raise it with each change of `story`
  // Counts failed reads too, because the counter goes up before scenarioError is looked at. The
  // cache test relies on that to see that a broken document is read at each call.
  int fullReads = 0;                  // of a scenario with its story
  // Only GetTeamPlayByID raises it. The read under the lock goes through readPlay directly, so the
  // difference shows whether the service looked at the team before locking it.
  int teamReads = 0;                  // of a team outside a transaction
  // While set, both scenario reads fail with it. A story the service already keeps for the current
  // version would hide it, so tests raise storyVersion along with it.
  std::optional<platform::Error> scenarioError;
  // The n is counted from the start of the test by addApplicationCalls, not from the moment this
  // is set. With 2, the first clue of a two-clue move goes through and the second fails.
  int failAddApplicationAt = 0;       // the n-th call fails; 0: none
  int failDeleteApplicationAt = 0;
  int addApplicationCalls = 0, deleteApplicationCalls = 0, locks = 0;
  int roundTrips = 0;                 // of the transactions of locked changes
  std::function<void(int64_t teamId)> beforeLock;  // at a locked change's start, before the state is touched
  // Stands still unless a test moves it, so lockouts and windows can be checked to the exact
  // second. Locked reads report it as Now, and misses are stamped with it.
  platform::Time now = platform::FromUnix(1'800'000'000, 0);  // the database's clock
  // Counts a call; the n-th fails as a lost connection would.
  static Result<void> fails(int& calls, int n) {
    // The count is raised first, so it is at least 1 when compared and an n of 0 never matches.
    // With n = 2 the calls give success, failure, success: a single call fails, and repeating the
    // operation can succeed.
    if (++calls == n) return Fail("connection lost");
    return {};
  }
  int32_t lastLimit = 0;                 // of the last read of the game's log
  std::vector<repos::Message> messages;  // of the one game

  Result<int64_t> AddGame(Context&, int64_t ownerId, std::string_view name, std::string_view description,
                          platform::Time startAt, int32_t scenarioId) override {
    repos::Game g;
    // The scenario key is taken as it comes, since each key names the one fake story. The new key
    // also enters the owner in `owners`, which the access tests overwrite to make a game without
    // owner.
    g.ID = s.nextId++;
    g.Name = name;
    g.Description = description;
    g.StartAt = startAt;
    g.Status = "draft";
    g.ScenarioId = scenarioId;
    s.games.push_back(g);
    owners[g.ID] = ownerId;
    return g.ID;
  }
  Result<repos::Game> GetGameByID(Context&, int64_t id) override {
    for (const auto& g : s.games) {
      if (g.ID == id) return g;
    }
    return Fail(repos::ErrGameNotFound);
  }
  Result<std::vector<repos::Game>> GetGames(Context&) override { return s.games; }
  Result<std::vector<repos::Game>> GetGamesRunBy(Context& ctx, int64_t userId) override {
    std::vector<repos::Game> out;
    for (const auto& g : s.games) {
      // Dereferenced without a check: the key was just taken from s.games, so the read can fail
      // only through crewError, which must be unset when a listing is asked for.
      auto crew = GetGameCrew(ctx, g.ID, userId);
      // A game without owner is open to everybody, so it passes first. An empty owner compared
      // with a user key is simply unequal, so the order of the three tests does not change the
      // answer.
      if (!crew->OwnerId || crew->OwnerId == userId || crew->Staff) out.push_back(g);
    }
    return out;
  }

  // Who runs each game: its owner (none: made before owners were kept), its staff.
  std::map<int64_t, std::optional<int64_t>> owners;
  // A set, so letting the same person in twice leaves one entry and needs no check of its own.
  std::set<std::pair<int64_t, int64_t>> staff;  // game, user
  std::vector<repos::User> accounts;
  std::optional<platform::Error> crewError;  // of every read of a crew
  Result<repos::GameCrew> GetGameCrew(Context& ctx, int64_t gameId, int64_t userId) override {
    if (crewError) return Fail(*crewError);
    // Has to come before owners[gameId] below: operator[] would otherwise create an entry without
    // owner for a missing game and report it as a game open to everyone instead of
    // ErrGameNotFound.
    HM_RETURN_IF_ERROR(GetGameByID(ctx, gameId));
    return repos::GameCrew{owners[gameId], staff.contains({gameId, userId})};
  }
  Result<repos::GameCrew> GetTeamCrew(Context& ctx, int64_t teamId, int64_t userId) override {
    // A team's crew is that of its game, so a team key that names nothing fails here with
    // ErrTeamNotFound before any game is looked for.
    HM_ASSIGN_OR_RETURN(repos::Team team, GetTeamByID(ctx, teamId));
    return GetGameCrew(ctx, team.GameId, userId);
  }
  Result<repos::User> GetAccountByEmail(Context&, std::string_view email) override {
    for (const auto& a : accounts) {
      if (a.Email == email) return a;
    }
    return Fail(repos::ErrUserNotFound);
  }
  Result<void> AddGameStaff(Context& ctx, int64_t gameId, int64_t userId) override {
    HM_RETURN_IF_ERROR(GetGameByID(ctx, gameId));
    // Adding the owner succeeds but stores nothing, so the owner never turns up twice in
    // GetGameStaff. A game without owner has an empty optional here, which differs from any user
    // key, so the person is added.
    if (owners[gameId] != userId) staff.insert({gameId, userId});
    return {};
  }
  Result<void> RemoveGameStaff(Context&, int64_t gameId, int64_t userId) override {
    // Gives the same answer for a missing game and has no notion of the owner. The other two
    // refusals in the staff test, for the owner and for a missing game, therefore have to come
    // from the service.
    if (staff.erase({gameId, userId}) == 0) return Fail(repos::ErrStaffNotFound);
    return {};
  }
  Result<std::vector<repos::StaffMember>> GetGameStaff(Context& ctx, int64_t gameId) override {
    HM_RETURN_IF_ERROR(GetGameByID(ctx, gameId));
    std::vector<repos::StaffMember> out;
    for (const auto& a : accounts) {
      // The owner is put in front wherever the account stands in the list, and staff follow in the
      // order of `accounts`. With owner, ann, bob and eve on file, and ann and eve let in, the
      // result is owner, ann, eve. A staff key without an account is left out.
      if (owners[gameId] == a.ID) out.insert(out.begin(), {a.ID, a.Username, a.Email, true});
      if (staff.contains({gameId, a.ID})) out.push_back({a.ID, a.Username, a.Email, false});
    }
    return out;
  }
  // This and the changes of state below succeed for any key and alter no row, so a fake game
  // remains in "draft". Rules that depend on the state are tested on moveRefusal instead, where
  // the state is an argument.
  Result<void> UpdateGame(Context&, int64_t, std::string_view, std::string_view, platform::Time, int32_t) override {
    return {};
  }
  Result<void> DeleteGameByID(Context&, int64_t) override { return {}; }
  Result<void> StartGame(Context&, int64_t) override { return {}; }
  Result<void> PauseGame(Context&, int64_t) override { return {}; }
  Result<void> PlayGame(Context&, int64_t) override { return {}; }
  Result<void> FinishGame(Context&, int64_t) override { return {}; }
  Result<void> ResetGame(Context&, int64_t) override { return {}; }
  Result<repos::GameRules> GetGameRules(Context& ctx, int64_t id) override {
    HM_RETURN_IF_ERROR(GetGameByID(ctx, id));
    // For a game without stored rules operator[] creates default ones and returns them, which is
    // the answer the service promises for such a game.
    return s.rules[id];
  }
  Result<void> UpdateGameRules(Context& ctx, int64_t id, const repos::GameRules& rules) override {
    HM_RETURN_IF_ERROR(GetGameByID(ctx, id));
    s.rules[id] = rules;
    return {};
  }
  Result<repos::GamePlay> GetGamePlayByID(Context& ctx, int64_t id) override {
    HM_ASSIGN_OR_RETURN(repos::Game g, GetGameByID(ctx, id));
    // The version is the text of one counter shared by all games. Raising storyVersion thus makes
    // the scenario of every game look changed at the next read.
    return repos::GamePlay{g, std::to_string(storyVersion)};
  }

  Result<int64_t> AddTeam(Context&, int64_t, int64_t gameId, std::string_view name,
                          std::string_view password) override {
    // The game key is not checked, and the password is kept as given so that tests can compare it
    // with what the service returned.
    s.teams.push_back({s.nextId++, std::string(name), "active", std::string(password), gameId});
    return s.teams.back().ID;
  }
  Result<repos::Team> GetTeamByID(Context&, int64_t id) override {
    for (const auto& t : s.teams) {
      if (t.ID == id) return t;
    }
    return Fail(repos::ErrTeamNotFound);
  }
  Result<repos::TeamPlay> GetTeamPlayByID(Context& ctx, int64_t id) override {
    // Counted before the read, so a lookup of a team that does not exist counts as well. The test
    // of a deleted team depends on it.
    ++teamReads;
    return readPlay(ctx, id);
  }
  // The common body of the read before the lock and the read under it. It does not count itself,
  // so the caller decides what is counted.
  Result<repos::TeamPlay> readPlay(Context& ctx, int64_t id) {
    repos::TeamPlay play;
    // A missing team fails the whole read, while a missing game below only leaves the game at its
    // defaults and the scenario version empty.
    HM_ASSIGN_OR_RETURN(play.Team, GetTeamByID(ctx, id));
    if (auto g = GetGameByID(ctx, play.Team.GameId)) {
      play.Game = *g;
      play.ScenarioVersion = std::to_string(storyVersion);
      // Looked up with find, so reading a team does not create a rules entry. Without one,
      // play.Rules keeps its defaults.
      if (auto r = s.rules.find(g->ID); r != s.rules.end()) play.Rules = r->second;
    }
    if (auto l = s.lockedUntil.find(id); l != s.lockedUntil.end()) play.LockedUntil = l->second;
    play.Now = now;
    return play;
  }
  Result<std::vector<repos::Team>> GetTeamsByGameID(Context&, int64_t gameId) override {
    std::vector<repos::Team> out;
    // Walked backwards to give the newest team first. That is why the strike test finds the
    // fixture's team at Teams[1]: its twin was added later and takes index 0.
    for (auto it = s.teams.rbegin(); it != s.teams.rend(); ++it) {
      if (it->GameId == gameId) out.push_back({it->ID, it->Name, it->Status, it->Password, 0});
    }
    return out;
  }
  Result<void> UpdateTeam(Context&, int64_t, std::string_view) override { return {}; }
  Result<void> DeleteTeam(Context&, int64_t) override { return {}; }
  Result<void> ClearTeamLockout(Context& ctx, int64_t id) override {
    // Only reports whether the team exists. Entries in lockedUntil are left as they are.
    HM_RETURN_IF_ERROR(GetTeamByID(ctx, id));
    return {};
  }
  // A rollback puts every row back as it was.
  Result<void> ChangeTeamByID(Context& ctx, int64_t teamId, const teamChange& change) override {
    // The order matters to the tests: the hook runs before the lock is counted and before the
    // state is copied. A change held up in the hook therefore does not show in `locks`, and what
    // other teams write meanwhile is part of the copy a rollback would return to.
    if (beforeLock) beforeLock(teamId);
    ++locks;
    State before = s;
    Result<void> r;
    {
      // The locked team lives in a block of its own, so it and its queue are gone before the state
      // is put back further down.
      lockedFake team(*this, teamId);
      r = change(team);
      if (r) {
        // Catches a change that reports success without having looked at the team. Its writes must
        // not be committed for a team that does not exist, so the error of the read becomes the
        // result.
        if (auto found = team.Play().Get(ctx); !found) r = Fail(found.error());
      }
      // An error of the commit is treated like one of the change: both end in the rollback below.
      // The writes whose pending results are dropped, such as AddAction, have no other way to be
      // noticed by the change.
      if (r) r = team.Commit();
    }
    // Restores every row and the key counter in one step, however far the change got. `locks`,
    // `roundTrips` and the call counters are not part of it, so tests can still see that an
    // attempt was made.
    if (!r) s = std::move(before);
    return r;
  }
  Result<repos::Scenario> GetScenarioByID(Context&, int64_t id) override {
    if (scenarioError) return Fail(*scenarioError);
    repos::Scenario r;
    r.ID = id;
    // No image is set, so GetFullGame is expected to answer with the address of question.png.
    r.Name = "Тайна";
    r.Status = "public";
    return r;
  }
  Result<scenarios_service::Scenario> GetFullScenarioByID(Context&, int64_t id) override {
    ++fullReads;
    if (scenarioError) return Fail(*scenarioError);
    scenarios_service::Scenario sc;
    sc.ID = id;
    // A copy: a test may edit `story` afterwards without reaching into what a service has already
    // read. The service sees the edit only when it reads again, which a raised storyVersion makes
    // it do.
    sc.Story = story;
    sc.Version = std::to_string(storyVersion);
    return sc;
  }

  // Takes an index into `actions`, not a key, and does the shift by one itself. Callers pass their
  // loop variable unchanged.
  bool counts(size_t i) const { return !s.voided.contains(static_cast<int64_t>(i) + 1); }
  Result<std::vector<std::string>> GetActionsByTeamID(Context&, int64_t teamId) override {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.actions.size(); ++i) {
      // Struck moves are passed over, so whoever walks this list sees a team that never made them.
      // Moves that led nowhere stay in, since they are moves like any other.
      if (s.actions[i].first == teamId && counts(i)) out.push_back(s.actions[i].second);
    }
    return out;
  }
  Result<std::map<int64_t, int64_t>> GetActionsCountByTeamIDs(Context&, const std::vector<int64_t>& ids) override {
    std::map<int64_t, int64_t> out;
    for (size_t i = 0; i < s.actions.size(); ++i) {
      const int64_t team = s.actions[i].first;
      // Teams without a counted move get no entry, so a caller has to read a missing key as zero.
      if (std::count(ids.begin(), ids.end(), team) > 0 && counts(i)) ++out[team];
    }
    return out;
  }
  // Keys follow the order of the moves, a second apart.
  Result<std::vector<repos::Action>> GetActionsByTeamIDs(Context&, const std::vector<int64_t>& ids) override {
    std::vector<repos::Action> out;
    for (size_t i = 0; i < s.actions.size(); ++i) {
      const auto& [team, code] = s.actions[i];
      // Leaves struck moves out before any key or time is given. The keys and times of the rest
      // come from their own index and do not move up: with move 2 struck, the third move still has
      // key 3 and time 1002.
      if (std::count(ids.begin(), ids.end(), team) == 0 || !counts(i)) continue;
      repos::Action a;
      a.ID = static_cast<int64_t>(i) + 1;
      a.TeamId = team;
      a.Code = code;
      a.CreatedAt = platform::FromUnix(1000 + static_cast<int64_t>(i), 0);
      out.push_back(a);
    }
    // The stable sort brings the moves of a team together and keeps their order within the team. A
    // plain sort could swap two moves of one team, and since doors depend on the move before, its
    // story would change.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.TeamId < b.TeamId; });
    return out;
  }
  Result<std::vector<repos::Action>> GetGameActions(Context& ctx, int64_t gameId, int64_t afterId,
                                                    int32_t limit) override {
    std::vector<int64_t> ids;
    for (const auto& t : s.teams) {
      if (t.GameId == gameId) ids.push_back(t.ID);
    }
    HM_ASSIGN_OR_RETURN(auto all, GetActionsByTeamIDs(ctx, ids));
    // Undoes the grouping by team, because the log runs by key across all teams of the game.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    std::vector<repos::Action> out;
    for (auto& a : all) {
      // Dereferenced without a check because the team keys were collected from s.teams a few lines
      // above.
      a.TeamName = GetTeamByID(ctx, a.TeamId)->Name;
      // `afterId` itself is excluded, and the limit counts only moves behind it. With moves 1 to
      // 4, afterId 2 and limit 1 give move 3 alone.
      if (a.ID > afterId && std::ssize(out) < limit) out.push_back(a);
    }
    // Recorded so that the log test can see the limit the service settled on, which may differ
    // from the one the caller asked for.
    lastLimit = limit;
    return out;
  }
  Result<std::vector<repos::Action>> allActions(int64_t teamId) {
    std::vector<repos::Action> out;
    for (size_t i = 0; i < s.actions.size(); ++i) {
      if (s.actions[i].first != teamId) continue;
      repos::Action& a = out.emplace_back();
      a.ID = static_cast<int64_t>(i) + 1;
      a.TeamId = teamId;
      a.Code = s.actions[i].second;
      // Only the presence of the time marks a move as struck. Its value comes from the real clock,
      // not from `now`, so tests must not compare it.
      if (!counts(i)) a.VoidedAt = platform::Now();
    }
    return out;
  }
  // Strikes (`strike`) or restores the team's move.
  Result<void> setVoided(int64_t teamId, int64_t actionId, bool strike) {
    // The order of the tests is what keeps this correct: the key is checked for range, then for
    // its team, and only then do insert or erase change the set. For the wrong team nothing is
    // touched. insert fails on a move already struck and erase on one that is not, so the service
    // must tell these cases apart itself to give its own errors.
    if (actionId < 1 || actionId > std::ssize(s.actions) || s.actions[actionId - 1].first != teamId ||
        (strike ? !s.voided.insert(actionId).second : s.voided.erase(actionId) == 0)) {
      return Fail(repos::ErrActionsNotFound);
    }
    return {};
  }
  Result<void> deleteLastAction(int64_t teamId) {
    for (auto it = s.actions.rbegin(); it != s.actions.rend(); ++it) {
      if (it->first == teamId) {
        // A reverse iterator's base() points one element further on than the element it stands
        // for. With the move found at index 1, it.base() is index 2 and std::next(it).base() is
        // index 1, the one to erase.
        s.actions.erase(std::next(it).base());
        return {};
      }
    }
    return Fail(repos::ErrActionsNotFound);
  }

  Result<std::map<int64_t, std::vector<repos::Application>>> GetApplicationsByTeamIDsAndState(
      Context&, const std::vector<int64_t>& ids, std::string_view state) override {
    std::map<int64_t, std::vector<repos::Application>> out;
    for (const auto& c : s.clues) {
      if (c.status == state && std::count(ids.begin(), ids.end(), c.team) > 0) {
        // Only teams with a matching clue get an entry, and their clues stay in the order they
        // were registered.
        out[c.team].push_back({c.name, c.image, c.team});
      }
    }
    return out;
  }
  Result<std::map<int64_t, int64_t>> CountApplicationsByTeamIDsAndState(Context& ctx, const std::vector<int64_t>& ids,
                                                                        std::string_view state) override {
    std::map<int64_t, int64_t> out;
    HM_ASSIGN_OR_RETURN(auto rows, GetApplicationsByTeamIDsAndState(ctx, ids, state));
    for (const auto& [team, list] : rows) out[team] = std::ssize(list);
    return out;
  }
  Result<void> UpdateApplicationStatus(Context&, int64_t teamId, std::string_view name,
                                       std::string_view status) override {
    bool any = false;
    for (auto& c : s.clues) {
      // Both assignments hang on the condition, joined by the comma. The loop runs on after a
      // match, because several rows of a team can carry the same name and all of them are marked.
      if (c.team == teamId && c.name == name) c.status = status, any = true;
    }
    if (!any) return Fail(repos::ErrApplicationNotFound);
    return {};
  }
  Result<void> deleteApplication(int64_t teamId, std::string_view name) {
    for (auto it = s.clues.rbegin(); it != s.clues.rend(); ++it) {
      // Takes the newest row of that name and only one per call, so an older row with the same
      // name stays for the move that made it.
      if (it->team == teamId && it->name == name) {
        s.clues.erase(std::next(it).base());
        return {};
      }
    }
    return Fail(repos::ErrApplicationNotFound);
  }

  Result<int64_t> AddMessage(Context& ctx, int64_t gameId, int64_t teamId, std::string_view text) override {
    HM_RETURN_IF_ERROR(GetGameByID(ctx, gameId));
    if (teamId != 0) {
      auto team = GetTeamByID(ctx, teamId);
      // A team of another game gets the same answer as one that does not exist. Key 0 addresses
      // all teams and skips this check.
      if (!team || team->GameId != gameId) return Fail(repos::ErrTeamNotFound);
    }
    // The text is stored exactly as it arrives, so the trimmed text the message test finds must
    // have been trimmed by the service.
    messages.push_back({s.nextId++, teamId, std::string(text), {}});
    return messages.back().ID;
  }
  Result<std::vector<repos::Message>> GetMessagesByGameID(Context& ctx, int64_t gameId) override {
    HM_RETURN_IF_ERROR(GetGameByID(ctx, gameId));
    return messages;
  }
  Result<std::vector<repos::Message>> GetTeamMessages(Context&, int64_t, int64_t teamId, int64_t afterId) override {
    std::vector<repos::Message> out;
    for (const auto& m : messages) {
      // Team 0 marks a message to everyone, so a team sees those and its own. The game key is
      // ignored, since tests keep the messages of just one game here.
      if (m.ID > afterId && (m.TeamId == 0 || m.TeamId == teamId)) out.push_back(m);
    }
    return out;
  }
};

// The read of the team is queued while the members are initialised, so it stands ahead of anything
// the change adds. The queued function holds `this`, so the object must stay where it was built
// until the commit.
lockedFake::lockedFake(fakeStores& stores, int64_t team)
    : stores_(&stores),
      team_(team),
      pipeline_(&stores.roundTrips),
      play_(pipeline_.Queue<repos::TeamPlay>([this] {
        // Queued reads run without the caller's context. A fresh one has no deadline, so the only
        // deadlines that act in these tests are those checked by the service or by Get.
        Context ctx;
        return stores_->readPlay(ctx, team_);
      })) {}

Pending<std::vector<std::string>> lockedFake::Moves() {
  // The moves are read when the statement goes out, not when it is queued, so the service gets
  // them as they stand under the lock.
  return pipeline_.Queue<std::vector<std::string>>([this] {
    Context ctx;
    return stores_->GetActionsByTeamID(ctx, team_);
  });
}

void lockedFake::AddAction(std::string_view code, bool missed) {
  (void)pipeline_.Queue<void>([this, code = std::string(code), missed]() -> Result<void> {
    // The code was copied into the closure because the caller's string_view may be gone by the
    // time this runs. It is kept as typed, without any cleaning.
    stores_->s.actions.emplace_back(team_, code);
    // Stamped with the store's clock at the time the statement runs. LockOutAfterMisses compares
    // against these times, so both sides use the same clock.
    if (missed) stores_->s.misses.emplace_back(team_, stores_->now);
    return {};
  });
}

void lockedFake::LockOutAfterMisses(platform::Time until, platform::Time countFrom, int32_t maxMisses) {
  (void)pipeline_.Queue<void>([this, until, countFrom, maxMisses]() -> Result<void> {
    const auto& misses = stores_->s.misses;
    // A miss exactly at countFrom no longer counts. The miss of the current move is included only
    // if its AddAction was queued before this, since the statements run in turn on the same rows.
    auto counted = std::count_if(misses.begin(), misses.end(),
                                 [&](const auto& m) { return m.first == team_ && m.second > countFrom; });
    // Reaching the limit is enough: with maxMisses 2, the second miss inside the window locks the
    // team. A lockout left from earlier is overwritten by the new end.
    if (counted >= maxMisses) stores_->s.lockedUntil[team_] = until;
    return {};
  });
}

void lockedFake::AddApplication(std::string_view name, std::string_view image) {
  (void)pipeline_.Queue<void>(
      [this, name = std::string(name), image = std::string(image)]() -> Result<void> {
        stores_->s.clues.push_back({team_, name, image, "need", stores_->s.nextId++});
        return {};
      },
      [this] { return stores_->fails(stores_->addApplicationCalls, stores_->failAddApplicationAt); });
}

Pending<void> lockedFake::DeleteLastAction() {
  // Returned as pending rather than dropped, so the service can learn that there was no move and
  // answer ErrActionsNotFound.
  return pipeline_.Queue<void>([this] { return stores_->deleteLastAction(team_); });
}

Pending<void> lockedFake::DeleteApplication(std::string_view name) {
  // The second function counts the call and can make it fail, on a counter separate from the one
  // for added clues, so a test can break a take-back without disturbing the moves before it.
  return pipeline_.Queue<void>(
      [this, name = std::string(name)] { return stores_->deleteApplication(team_, name); },
      [this] { return stores_->fails(stores_->deleteApplicationCalls, stores_->failDeleteApplicationAt); });
}

Pending<std::vector<repos::Action>> lockedFake::AllMoves() {
  return pipeline_.Queue<std::vector<repos::Action>>([this] { return stores_->allActions(team_); });
}

Pending<void> lockedFake::VoidAction(int64_t actionId, std::string_view) {
  // The reason is not kept by this fake. Tests of strikes can therefore check which reasons are
  // refused, but not what was stored.
  return pipeline_.Queue<void>([this, actionId] { return stores_->setVoided(team_, actionId, true); });
}

Pending<void> lockedFake::RestoreAction(int64_t actionId) {
  return pipeline_.Queue<void>([this, actionId] { return stores_->setVoided(team_, actionId, false); });
}

void lockedFake::SetMisses(const std::vector<int64_t>& missed) {
  (void)pipeline_.Queue<void>([this, missed]() -> Result<void> {
    // Replaces the list instead of adding to it, so after each strike or restore it describes the
    // team's moves as that change left them.
    stores_->s.missedMoves[team_] = missed;
    return {};
  });
}

Pending<std::vector<repos::ApplicationRow>> lockedFake::Applications() {
  return pipeline_.Queue<std::vector<repos::ApplicationRow>>([this]() -> Result<std::vector<repos::ApplicationRow>> {
    std::vector<repos::ApplicationRow> out;
    // From the back, so the newest row comes first, as ReconcileClues expects its rows.
    for (auto it = stores_->s.clues.rbegin(); it != stores_->s.clues.rend(); ++it) {
      if (it->team == team_) out.push_back({it->id, it->name, it->status});
    }
    return out;
  });
}

void lockedFake::DeleteApplications(const std::vector<int64_t>& ids) {
  (void)pipeline_.Queue<void>([this, ids]() -> Result<void> {
    std::erase_if(stores_->s.clues, [&](const State::Clue& c) {
      // The team is checked as well as the key, so a key belonging to another team's row deletes
      // nothing. Unknown keys are passed over without an error.
      return c.team == team_ && std::count(ids.begin(), ids.end(), c.id) > 0;
    });
    return {};
  });
}

// The service owns its scenario reader; this one reads the shared fake.
class scenarioOf final : public scenarioService {
 public:
  explicit scenarioOf(fakeStores& stores) : stores_(&stores) {}
  Result<scenarios_service::Scenario> GetFullScenarioByID(Context& ctx, int64_t id) override {
    return stores_->GetFullScenarioByID(ctx, id);
  }

 private:
  // Borrowed, so the stores must outlive the service that owns this reader. Several services can
  // be built over one fakeStores, each with its own reader and its own caches, which is how the
  // tests imitate a second server.
  fakeStores* stores_;
};

class fixedPasswords final : public password_generator::IPasswordGenerator {
 public:
  // When set, Generate fails with it, which lets a test see that no team is stored without a
  // password.
  mutable std::optional<platform::Error> fail;
  Result<std::string> Generate() const override {
    if (fail) return Fail(*fail);
    // Each team gets the same password, so the tests can use password_ for teams they add later.
    // It has twelve characters, which the wrong-password test uses to cut off the last one.
    return std::string("Abc123xyz789");
  }
};

// The five places of the story engine's worked examples.
Story ExampleStory() {
  // The story is chosen for its overlaps. Карта is shown by both 10 and 20, so whichever is
  // visited first registers it. The hidden 30 is reached through the door of 10, whose own key
  // Фонарь opens it, and going to 20 in between loses that way. 50 shows no clue, which makes it a
  // neutral move.
  auto place = [](std::string code, std::string name, bool hidden, std::vector<Application> clues,
                  std::vector<Key> keys, std::vector<Door> doors) {
    Place p;
    p.Code = std::move(code);
    p.Name = std::move(name);
    p.Text = "Текст ([10])";
    p.Hidden = hidden;
    p.Applications = std::move(clues);
    p.Keys = std::move(keys);
    p.Doors = std::move(doors);
    return p;
  };
  Story s;
  s.Places = {
      place("10", "Площадь", false, {{"Карта", "map.png"}}, {{"Фонарь"}},
            {{"30", "Подвал", std::vector<Key>{{"Фонарь"}}}, {"40", "Чердак", std::vector<Key>{{"Лестница"}}}}),
      place("20", "Кафе", false, {{"Карта", "map.png"}, {"Чек", "receipt.png"}}, {}, {}),
      place("30", "Подвал", true, {{"Дневник", "diary.png"}}, {{"Лестница"}}, {}),
      place("40", "Чердак", true, {}, {}, {}),
      place("50", "Парк", false, {}, {}, {}),
  };
  return s;
}

class GameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any call that reads a story. The story could not come later without raising
    // storyVersion, because a service keeps what it has read for a version.
    stores_.story = ExampleStory();
    // The game and the team are made through the service, so each test starts from rows the
    // service wrote itself. Scenario key 7 means nothing special: the fake answers any key with
    // the same story.
    gameId_ = *service_.AddGame(ctx_, kOwner, "Игра", "", platform::Now(), 7);
    auto team = service_.AddTeam(ctx_, 1, gameId_, "Совы");
    ASSERT_TRUE(team);
    teamId_ = team->ID;
    password_ = team->Password;
  }
  // Names the rows of all teams in the order they were registered, so a test with several teams
  // has to filter by team itself.
  std::vector<std::string> ClueNames() {
    std::vector<std::string> out;
    for (const auto& c : stores_.s.clues) out.push_back(c.name);
    return out;
  }
  // Success becomes an empty text, so one comparison checks both that a call succeeded and with
  // which message it failed, and a failing test prints that message.
  std::string Err(const Result<void>& r) { return r ? "" : r.error().Message(); }

  fakeStores stores_;
  fixedPasswords passwords_;
  cleaner::service cleaner_ = cleaner::NewCleaner();
  // Declared after the cleaner it is built from. The order of these members is binding: service_
  // borrows everything above it and must be built last and destroyed first among them.
  std::unique_ptr<storytelling::IStory> story_ = storytelling::NewStory(cleaner_);
  GameService service_{stores_, stores_, stores_, std::make_unique<scenarioOf>(stores_), kDomain,
                       passwords_, *story_, stores_, stores_, cleaner_, stores_, stores_, GameAccess::kRole};
  Context ctx_;
  int64_t gameId_ = 0, teamId_ = 0;
  std::string password_;
};

TEST(PasswordsEqualTest, SameAnswerAsByteForByte) {
  // The expected answer is computed with ==, so the table only has to supply interesting pairs: a
  // change in the last character, in case, and in length both ways. The pair with a zero byte is
  // given its length of 3, since without it the text would end after "a" and the two would be
  // equal.
  const std::string_view cases[][2] = {
      {"Abc123xyz789", "Abc123xyz789"}, {"Abc123xyz789", "Abc123xyz788"}, {"abc123xyz789", "Abc123xyz789"},
      {"Abc123xyz78", "Abc123xyz789"},  {"Abc123xyz7890", "Abc123xyz789"}, {"", ""},
      {"", "Abc123xyz789"},             {std::string_view("a\0b", 3), std::string_view("a\0c", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c[0]) + " vs " + std::string(c[1]));
    EXPECT_EQ(passwordsEqual(c[0], c[1]), c[0] == c[1]);
  }
}

TEST(MapGameTest, ScenarioAddressTeamsAndTimes) {
  repos::Game g;
  g.ID = 5;
  g.Name = "Игра";
  g.Description = "d";
  g.Status = "run";
  g.StartAt = platform::FromUnix(1000, 0);
  g.StartedAt = platform::FromUnix(2000, 0);
  g.Teams = {{1, "A", "active", "pw1", 5}, {2, "B", "active", "pw2", 5}};
  Game m = mapGame(g, kDomain);
  // No scenario was joined to the row, and the result has none either, rather than an empty one.
  EXPECT_FALSE(m.Scenario);
  EXPECT_EQ(m.StartedAt, g.StartedAt);
  EXPECT_FALSE(m.EndedAt);
  ASSERT_EQ(m.Teams.size(), 2u);
  EXPECT_EQ(m.Teams[1].Password, "pw2");
  EXPECT_EQ(m.Teams[1].ActionsCount, 0);
  EXPECT_TRUE(m.Teams[1].Applications.empty());

  const std::pair<std::optional<std::string>, std::string> images[] = {
      {std::nullopt, std::string(kDomain) + "question.png"},
      {"", std::string(kDomain) + "question.png"},
      {"cover.png", std::string(kDomain) + "cover.png"},
  };
  for (const auto& [stored, address] : images) {
    // Rebuilds the scenario in each round, so the image of the round before cannot carry over.
    g.Scenario.emplace();
    g.Scenario->Image = stored;
    g.Scenario->Scenario = R"({"places":[{"code":"1"}]})";
    m = mapGame(g, kDomain);
    ASSERT_TRUE(m.Scenario);
    EXPECT_EQ(m.Scenario->Image, address);
    // The row holds a document at this point, yet the light scenario stays without story: mapGame
    // hands it out undecoded.
    EXPECT_FALSE(m.Scenario->Story);
  }
}

TEST_F(GameServiceTest, MovesRegisterFirstRevealedCluesOnly) {
  // Кафе shows Карта and Чек; Площадь then shows no clue, Карта was shown.
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "20")), "");
  // The order is that of the clues in the place, which is also the order in which the rows were
  // written.
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Чек"}));
  // Leads to place 10 although it is typed with brackets and a dash. Its only clue is Карта,
  // already shown by 20, so no row is added.
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "(1-0)")), "");
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "99")), "");  // no place: stored, nothing new
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Чек"}));
  EXPECT_EQ(stores_.s.actions.back().second, "99");
  EXPECT_EQ(stores_.s.actions[1].second, "(1-0)");  // as typed
  // One lock for each move, the one that missed included, since it is stored as well.
  EXPECT_EQ(stores_.locks, 3);

  auto story = service_.GetTeamActions(ctx_, teamId_, password_);
  ASSERT_TRUE(story);
  // The miss takes a place of its own in the story, so three moves give three places.
  ASSERT_EQ(story->first.Places.size(), 3u);
  EXPECT_EQ(story->first.Places[1].Name, "Площадь");
  EXPECT_EQ(story->first.Places[2].Name, "Не найдено");
  EXPECT_EQ(story->second.ID, gameId_);
  EXPECT_FALSE(story->second.Scenario);

  auto full = service_.GetFullGame(ctx_, gameId_);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Teams.size(), 1u);
  // The move to 99 counts too. Only struck moves are left out of the count.
  EXPECT_EQ(full->Teams[0].ActionsCount, 3);
  EXPECT_EQ(full->Teams[0].Password, password_);
  EXPECT_EQ(full->Teams[0].Applications.size(), 2u);
  EXPECT_EQ(*full->Scenario->Image, std::string(kDomain) + "question.png");
  ASSERT_EQ(Err(service_.GiveTeamApplications(ctx_, teamId_, "Чек")), "");
  // The game is read again after handing out Чек: it no longer waits, so only Карта is left of the
  // two clues.
  full = service_.GetFullGame(ctx_, gameId_);
  ASSERT_EQ(full->Teams[0].Applications.size(), 1u);
  EXPECT_EQ(full->Teams[0].Applications[0].Name, "Карта");
}

// A team's moves take turns before they reach the store, so that a stuck
// one holds one connection, not the pool: the next move of that team waits
// (and ends with its deadline), while another team's move goes on at once.
TEST_F(GameServiceTest, OneTeamsMovesTakeTurnsAndOtherTeamsDoNot) {
  auto other = service_.AddTeam(ctx_, 1, gameId_, "Ежи");
  ASSERT_TRUE(other);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool stopped = false;  // the first move of the team stops here, once
  stores_.beforeLock = [&, released](int64_t team) {
    // The team is tested first, so the other team's move neither waits nor uses up `stopped`. The
    // exchange lets only the first move of the fixture's team stop, so the later one at the end of
    // the test passes freely.
    if (team != teamId_ || std::exchange(stopped, true)) return;
    entered.set_value();
    released.wait();
  };
  std::thread stuck([&] { EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "20")), ""); });
  // Makes sure the thread already holds the team's turn. Without this wait the calls below could
  // take the turn themselves and succeed.
  entered.get_future().wait();

  // Far shorter than the thread is held, so both calls must run into the deadline while they wait
  // for their turn.
  Context soon = ctx_.WithDeadline(Context::Clock::now() + std::chrono::milliseconds(100));
  EXPECT_EQ(Err(service_.AddTeamAction(soon, teamId_, password_, "(1-0)")), "context deadline exceeded");
  EXPECT_EQ(Err(service_.DeleteLastTeamAction(soon, teamId_)), "context deadline exceeded");
  EXPECT_EQ(stores_.locks, 0);  // neither reached the store
  // Runs to its end while the first team is still held, which shows that the turns are kept per
  // team. The held move has not copied the state yet, so this one is not lost.
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, other->ID, other->Password, "20")), "");
  EXPECT_EQ(stores_.locks, 1);

  release.set_value();
  stuck.join();
  // The other team's move and the one just released. The two calls that ran out of time never
  // added to it.
  EXPECT_EQ(stores_.locks, 2);
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "(1-0)")), "");  // its turn is free again
  // One move of the other team and two of the fixture's team. The move that hit its deadline left
  // nothing behind.
  EXPECT_EQ(stores_.s.actions.size(), 3u);
}

// Under the lock a move costs two round trips, whatever it writes: the lock,
// the team it found and the moves in BEGIN's, the writes with COMMIT. A
// take-back adds one for its deletes, all sent at once.
TEST_F(GameServiceTest, ReadsGoWithTheLockAndWritesWithTheCommit) {
  struct Case {
    const char* what;
    std::function<Result<void>()> call;
    int roundTrips;
  };
  // Returns the call unmade, so the table can hold it and the counter can be reset just before it
  // runs.
  auto move = [&](const char* code) { return [this, code] { return service_.AddTeamAction(ctx_, teamId_, password_, code); }; };
  auto takeBack = [&] { return service_.DeleteLastTeamAction(ctx_, teamId_); };
  // The cases build on each other and must keep this order: the take-backs undo 99, 10 and 20 in
  // turn. Place 10 comes after 20 so that its Карта is no longer new, which is why undoing it
  // deletes no clue.
  const Case cases[] = {
      {"a first move, two clues", move("20"), 2},
      {"a move, no clue", move("10"), 2},
      {"a move to no place", move("99"), 2},
      {"a take-back, no clue", takeBack, 3},
      {"a take-back, no clue", takeBack, 3},
      {"a take-back of two clues", takeBack, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stores_.roundTrips = 0;
    ASSERT_EQ(Err(c.call()), "");
    EXPECT_EQ(stores_.roundTrips, c.roundTrips);
  }
  EXPECT_TRUE(stores_.s.actions.empty());
  EXPECT_TRUE(stores_.s.clues.empty());
}

TEST_F(GameServiceTest, WrongPasswordAnswersLikeMissingTeam) {
  const std::string missing = repos::ErrTeamNotFound.Message();
  // Covers the empty password, a short one, the right one without its last character, the right
  // one with one more, and the right one in lower case.
  const std::string wrong[] = {"", "x", password_.substr(0, 11), password_ + "0", "abc123xyz789"};
  for (const auto& pw : wrong) {
    SCOPED_TRACE(pw);
    EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, pw, "20")), missing);
    auto story = service_.GetTeamActions(ctx_, teamId_, pw);
    ASSERT_FALSE(story);
    EXPECT_TRUE(story.error().Is(repos::ErrTeamNotFound));
  }
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_ + 100, password_, "20")), missing);
  EXPECT_TRUE(stores_.s.actions.empty());
  // All of these were refused before the store was asked for a lock, so a caller without the
  // password cannot hold up the team's row.
  EXPECT_EQ(stores_.locks, 0);
}

TEST_F(GameServiceTest, FailedClueRegistrationStoresNothing) {
  stores_.failAddApplicationAt = 2;  // Чек, after the move and Карта
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "20")), "connection lost");
  EXPECT_TRUE(stores_.s.actions.empty());
  EXPECT_TRUE(stores_.s.clues.empty());

  // A scenario that cannot be read (its document changed) fails before anything is written.
  stores_.scenarioError = platform::Error("invalid story document");
  // A new version is needed for the error to be met: a story kept from the call before would
  // otherwise still answer for the old one.
  ++stores_.storyVersion;
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "20")), "invalid story document");
  EXPECT_TRUE(stores_.s.actions.empty());
  stores_.scenarioError.reset();

  // Zero switches the failure off. The repeated move now succeeds from a clean state and is stored
  // once, with both clues.
  stores_.failAddApplicationAt = 0;
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "20")), "");
  EXPECT_EQ(stores_.s.actions.size(), 1u);
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Чек"}));
}

TEST_F(GameServiceTest, StoryIsReadAgainOnlyWhenItsScenarioChanged) {
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "10")), "");
  ASSERT_TRUE(service_.GetTeamActions(ctx_, teamId_, password_));
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "30")), "");
  // Three calls needed the story, two moves and a read, and shared a single decoding.
  EXPECT_EQ(stores_.fullReads, 1);

  // A new place with a clue: the next move finds it, and the new version is kept.
  Place p;
  p.Code = "60";
  p.Name = "Сад";
  p.Applications = {{"Лопата", "spade.png"}};
  stores_.story.Places.push_back(p);
  ++stores_.storyVersion;
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "60")), "");
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Дневник", "Лопата"}));
  // Finding Лопата to delete takes the new story, in which place 60 exists. With the old one the
  // move would seem to have shown nothing.
  ASSERT_EQ(Err(service_.DeleteLastTeamAction(ctx_, teamId_)), "");
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Дневник"}));
  // The first read, and one for the raised version. The take-back used the story that the move to
  // 60 had just brought in.
  EXPECT_EQ(stores_.fullReads, 2);

  // A broken document is never kept: each call reads it, until it is mended.
  stores_.scenarioError = platform::Error("invalid story document");
  ++stores_.storyVersion;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "60")), "invalid story document");
  }
  // Two more than before, one for each failed move: an error is not remembered in place of a
  // story.
  EXPECT_EQ(stores_.fullReads, 4);
  stores_.scenarioError.reset();
  ++stores_.storyVersion;
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "60")), "");
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Дневник", "Лопата"}));
  EXPECT_EQ(stores_.fullReads, 5);
}

TEST_F(GameServiceTest, AKnownTeamIsCheckedWithoutReadingItFirst) {
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "10")), "");
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "30")), "");
  // Only the first move read the team outside the lock. The second was checked against the
  // password remembered from it.
  EXPECT_EQ(stores_.teamReads, 1);
  EXPECT_EQ(stores_.locks, 2);
  // A wrong password is refused before any lock, after the read a team never
  // seen takes.
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_ + "x", "10")), repos::ErrTeamNotFound.Message());
  EXPECT_EQ(stores_.locks, 2);
  // The wrong password does not match the remembered one, so the team is read before the refusal.
  EXPECT_EQ(stores_.teamReads, 2);
  EXPECT_EQ(stores_.s.actions.size(), 2u);

  // The story changed between two moves: the move reads it again and uses it.
  Place p;
  p.Code = "60";
  p.Applications = {{"Лопата", "spade.png"}};
  stores_.story.Places.push_back(p);
  ++stores_.storyVersion;
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "60")), "");
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Дневник", "Лопата"}));
  EXPECT_EQ(stores_.s.actions.size(), 3u);

  // A team deleted since is not found at its lock, then not known any more.
  stores_.s.teams.clear();
  // The two calls take different paths to the same answer. In the first the password is still
  // known, so the move goes on to the lock, finds no team and forgets the password. In the second
  // the team is read first and is missing there, which raises teamReads from 2 to 3.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "10")), repos::ErrTeamNotFound.Message());
  }
  EXPECT_EQ(stores_.teamReads, 3);
  EXPECT_EQ(stores_.s.actions.size(), 3u);
}

// A move walks on from the team's walk kept at its last move here only when
// the moves it reads under the lock are the ones walked: whatever changed
// them since, the move shows what the whole story shows. Each case ends with
// a move to the square (10), which shows Карта unless the café (20) showed
// it before.
TEST_F(GameServiceTest, AKeptWalkNeverOutlivesTheMovesItWalked) {
  // Shares the stores but none of the caches, so what it writes is unknown to service_ until that
  // reads the rows again.
  GameService replica{stores_, stores_, stores_, std::make_unique<scenarioOf>(stores_), kDomain,
                      passwords_, *story_, stores_, stores_, cleaner_, stores_, stores_, GameAccess::kRole};
  struct Case {
    const char* what;
    std::function<void(int64_t team)> before;
    // A multiset, because a stale walk may show itself as a second Карта, which a plain set would
    // hide.
    std::multiset<std::string> clues;  // of the team after the last move
  };
  auto move = [&](GameService& by, int64_t team, const char* code) {
    ASSERT_EQ(Err(by.AddTeamAction(ctx_, team, password_, code)), "");
  };
  // Keys are positions counted from 1, so the number of stored moves is the key of the newest one.
  // Right after a team's move that is this move.
  auto lastMoveId = [&] { return static_cast<int64_t>(stores_.s.actions.size()); };
  // Each case leaves service_ with a walk that no longer fits. After the other server's move to
  // 20, for example, a stale walk would still think Карта unseen and register it twice. After the
  // take-back of 20 it would think Карта shown and register nothing.
  const Case cases[] = {
      {"moved here only", [&](int64_t t) { move(service_, t, "50"); }, {"Карта"}},
      {"moved by another server",
       [&](int64_t t) {
         move(service_, t, "50");
         move(replica, t, "20");
       },
       {"Карта", "Чек"}},
      {"taken back",
       [&](int64_t t) {
         move(service_, t, "20");
         ASSERT_EQ(Err(service_.DeleteLastTeamAction(ctx_, t)), "");
       },
       {"Карта"}},
      {"struck",
       [&](int64_t t) {
         move(service_, t, "20");
         const int64_t cafe = lastMoveId();
         move(service_, t, "50");
         ASSERT_EQ(Err(service_.VoidTeamAction(ctx_, t, cafe, "")), "");
       },
       {"Карта"}},
      {"struck by another server and restored here",
       [&](int64_t t) {
         move(service_, t, "20");
         ASSERT_EQ(Err(replica.VoidTeamAction(ctx_, t, lastMoveId(), "")), "");
         ASSERT_EQ(Err(service_.RestoreTeamAction(ctx_, t, lastMoveId())), "");
       },
       {"Карта", "Чек"}},
      {"its scenario changed",
       [&](int64_t t) {
         move(service_, t, "50");
         stores_.story.Places[0].Applications = {{"Компас", "compass.png"}};
         ++stores_.storyVersion;
       },
       {"Компас"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case edits the story, so each round starts from a fresh one under a new version. A
    // new team per round keeps the moves and walks of earlier rounds out.
    stores_.story = ExampleStory();
    ++stores_.storyVersion;
    const int64_t team = service_.AddTeam(ctx_, 1, gameId_, c.what)->ID;
    c.before(team);
    move(service_, team, "10");
    std::multiset<std::string> clues;
    for (const auto& clue : stores_.s.clues) {
      if (clue.team == team) clues.insert(clue.name);
    }
    // Checked in the rows first and in the story next, so a wrong walk is caught whether it harms
    // what is stored or what is shown.
    EXPECT_EQ(clues, c.clues);
    EXPECT_EQ(service_.GetTeamActions(ctx_, team, password_)->first.Places.back().Name, "Площадь");
  }
}

TEST_F(GameServiceTest, TakeBackIsAllOrNothing) {
  EXPECT_EQ(Err(service_.DeleteLastTeamAction(ctx_, teamId_)), repos::ErrActionsNotFound.Message());
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "50")), "");
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "20")), "");

  stores_.failDeleteApplicationAt = 2;  // Чек, after Карта's row went
  EXPECT_EQ(Err(service_.DeleteLastTeamAction(ctx_, teamId_)), "connection lost");
  // The move and the row of Карта were already deleted when the second delete failed, and both are
  // back.
  EXPECT_EQ(stores_.s.actions.size(), 2u);
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Чек"}));

  stores_.failDeleteApplicationAt = 0;
  ASSERT_EQ(Err(service_.DeleteLastTeamAction(ctx_, teamId_)), "");
  EXPECT_EQ(stores_.s.actions.size(), 1u);
  // Both clues came from the move to 20. The move to 50 before it had shown none, so nothing is
  // left.
  EXPECT_TRUE(stores_.s.clues.empty());

  // A clue row handed over to nobody any more (say the scenario changed) keeps the move.
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "10")), "");
  stores_.s.clues.clear();
  EXPECT_EQ(Err(service_.DeleteLastTeamAction(ctx_, teamId_)), repos::ErrApplicationNotFound.Message());
  // The take-back could not find the row of Карта that the move to 10 had made, so it failed as a
  // whole and the move is still there.
  EXPECT_EQ(stores_.s.actions.size(), 2u);
}

TEST_F(GameServiceTest, TakeBackFindsTheRowsItsMoveRegistered) {
  // A marker inside a marker: the team sees the outer one, the row is named
  // without it.
  Place p;
  p.Code = "60";
  p.Name = "Сад";
  p.Applications = {{"Ключ ([([А1])Б2])", "key.png"}};
  stores_.story.Places.push_back(p);
  ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "60")), "");
  ASSERT_EQ(ClueNames(), (std::vector<std::string>{"Ключ"}));

  // Succeeds only if the take-back works out the same row name as the move did. Looking for the
  // clue under the name the team sees would find no row and end in ErrApplicationNotFound.
  EXPECT_EQ(Err(service_.DeleteLastTeamAction(ctx_, teamId_)), "");
  EXPECT_TRUE(stores_.s.actions.empty());
  EXPECT_TRUE(stores_.s.clues.empty());
}

TEST_F(GameServiceTest, RulesAreStoredOnlyWhenValid) {
  const auto rules = [](int32_t max, int32_t window, int32_t lockout) {
    repos::GameRules r;
    // Set in each case, so even rules(0, 0, 0) differs from the defaults and the comparison below
    // can tell that it was stored.
    r.MovesOnlyWhileRunning = true;
    r.MaxMisses = max;
    r.MissWindowSeconds = window;
    r.LockoutSeconds = lockout;
    return r;
  };
  struct Case {
    repos::GameRules rules;
    bool valid;
  };
  const Case cases[] = {
      {rules(0, 0, 0), true},
      {rules(10, 60, 300), true},
      {rules(1, kMaxRuleSeconds, kMaxRuleSeconds), true},
      {rules(0, 30, 0), true},  // a window without a limit limits nothing
      {rules(-1, 60, 60), false},
      {rules(0, -1, 0), false},
      {rules(0, 0, -1), false},
      {rules(5, 0, 60), false},
      {rules(5, 60, 0), false},
      {rules(5, kMaxRuleSeconds + 1, 60), false},
      {rules(5, 60, kMaxRuleSeconds + 1), false},
      {rules(0, kMaxRuleSeconds + 1, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rules.MaxMisses << " in " << c.rules.MissWindowSeconds << " s, lockout "
                                    << c.rules.LockoutSeconds << " s");
    // Read anew for each case, because the valid cases before it have changed the stored rules. A
    // refused case must leave exactly these.
    repos::GameRules before = *service_.GetGameRules(ctx_, gameId_);
    EXPECT_EQ(Err(service_.UpdateGameRules(ctx_, gameId_, c.rules)), c.valid ? "" : "Неверные правила игры");
    EXPECT_EQ(*service_.GetGameRules(ctx_, gameId_), c.valid ? c.rules : before);
  }
  // Invalid rules of a missing game are refused before the game is looked for.
  EXPECT_EQ(Err(service_.UpdateGameRules(ctx_, 999, rules(0, 0, 0))), "Игра не найдена");
  // The key names no game, yet the answer is about the rules: they are judged first. With valid
  // rules the same key gives the missing game.
  EXPECT_EQ(Err(service_.UpdateGameRules(ctx_, 999, rules(-1, 0, 0))), "Неверные правила игры");
  EXPECT_EQ(service_.GetGameRules(ctx_, 999).error().Message(), "Игра не найдена");
}

TEST(MoveRefusalTest, RulesInTheirOrder) {
  const platform::Time now = platform::FromUnix(1'800'000'000, 0);
  using std::chrono::microseconds;
  using std::chrono::seconds;
  repos::GameRules running;
  running.MovesOnlyWhileRunning = true;
  repos::GameRules ends;
  ends.EndsAt = now;
  repos::GameRules limited;
  limited.MaxMisses = 3;
  limited.MissWindowSeconds = 60;
  limited.LockoutSeconds = 60;
  repos::GameRules all = limited;
  all.MovesOnlyWhileRunning = true;
  // One second past `now`, so the last cases can pick which rule answers by their time alone: at
  // now + 2 s the game is over, at `now` it is not and the lockout is next in line.
  all.EndsAt = now + seconds(1);
  const std::string locked = "Слишком много неверных кодов. Следующий код — через ";
  struct Case {
    const char* what;
    repos::GameRules rules;
    std::string status;
    std::optional<platform::Time> lockedUntil;
    platform::Time at;
    std::string refusal;  // empty: taken
  };
  // The two limits close differently. At exactly EndsAt a move is already refused, while at
  // exactly lockedUntil it is already allowed. Seconds are rounded up, so 1 microsecond reads as
  // 1, 1 second as 1 and 1.000001 seconds as 2, and a refusal never says that 0 seconds are left.
  const Case cases[] = {
      {"no rules, any state, a lockout left over", {}, "finish", now + seconds(9), now, ""},
      {"running only, in run", running, "run", std::nullopt, now, ""},
      {"running only, in draft", running, "draft", std::nullopt, now, "Игра не идёт"},
      {"running only, in pause", running, "pause", std::nullopt, now, "Игра не идёт"},
      {"running only, in finish", running, "finish", std::nullopt, now, "Игра не идёт"},
      {"before the end", ends, "draft", std::nullopt, now - microseconds(1), ""},
      {"at the end", ends, "draft", std::nullopt, now, "Время игры истекло"},
      {"after the end", ends, "run", std::nullopt, now + seconds(5), "Время игры истекло"},
      {"never locked out", limited, "run", std::nullopt, now, ""},
      {"a lockout just over", limited, "run", now, now, ""},
      {"a microsecond left", limited, "run", now + microseconds(1), now, locked + "1 с."},
      {"a whole second left", limited, "run", now + seconds(1), now, locked + "1 с."},
      {"a second and a bit", limited, "run", now + seconds(1) + microseconds(1), now, locked + "2 с."},
      {"a week left", limited, "run", now + seconds(604800), now, locked + "604800 с."},
      {"the state first", all, "pause", now + seconds(9), now + seconds(2), "Игра не идёт"},
      {"then the end time", all, "run", now + seconds(9), now + seconds(2), "Время игры истекло"},
      {"then the lockout", all, "run", now + seconds(9), now, locked + "9 с."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refusal = moveRefusal(c.rules, c.status, c.lockedUntil, c.at);
    EXPECT_EQ(refusal ? refusal->Message() : "", c.refusal);
    // The text with its seconds differs from that of ErrTeamLockedOut, so callers must recognise
    // the refusal with Is. The other refusals must not match it.
    EXPECT_EQ(refusal && refusal->Is(ErrTeamLockedOut), c.refusal.starts_with(locked));
  }
}

TEST_F(GameServiceTest, MissesUnderALimitLockTheTeamOutAndARefusalStoresNothing) {
  repos::GameRules rules;
  rules.MaxMisses = 2;
  rules.MissWindowSeconds = 60;
  rules.LockoutSeconds = 300;
  ASSERT_TRUE(service_.UpdateGameRules(ctx_, gameId_, rules));
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "99")), "");
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "10")), "");  // a hit counts for nothing
  stores_.now += std::chrono::seconds(61);  // the first miss slides out of the window
  // With the start called T, this is T+61 and the window reaches back to T+1. The miss at T is
  // outside, so only one counts and the limit of 2 is not reached.
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "98")), "");
  EXPECT_FALSE(stores_.s.lockedUntil.contains(teamId_));
  stores_.now += std::chrono::seconds(1);
  // At T+62 the misses at T+61 and T+62 both count, which makes two. The move is still accepted
  // and stored: the lockout it causes, until T+362, holds only for later ones.
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "97")), "");
  ASSERT_TRUE(stores_.s.lockedUntil.contains(teamId_));
  EXPECT_EQ(stores_.s.lockedUntil[teamId_], stores_.now + std::chrono::seconds(300));

  // Locked out: even a code that reveals clues is refused, and nothing is written.
  stores_.now += std::chrono::seconds(100);
  // A full copy at T+162, where 362 - 162 leaves the 200 seconds named in the refusal.
  const State before = stores_.s;
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "20")),
            "Слишком много неверных кодов. Следующий код — через 200 с.");
  EXPECT_EQ(stores_.s.actions, before.actions);
  EXPECT_EQ(stores_.s.clues.size(), before.clues.size());
  // Brings the clock to T+362, exactly the end of the lockout, where the team may move again. 10
  // had already shown Карта, so 20 adds only Чек.
  stores_.now += std::chrono::seconds(200);
  EXPECT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, "20")), "");
  EXPECT_EQ(ClueNames(), (std::vector<std::string>{"Карта", "Чек"}));
}

TEST_F(GameServiceTest, AddTeamPassword) {
  passwords_.fail = platform::Error("entropy gone");
  auto failed = service_.AddTeam(ctx_, 1, gameId_, "Лисы");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "entropy gone");
  // Only the fixture's team is there: the password is made before anything is stored.
  EXPECT_EQ(stores_.s.teams.size(), 1u);
}

TEST_F(GameServiceTest, BoardRanksByPlacesThenFirstVisitsThenMisses) {
  auto team = [&](const char* name) { return service_.AddTeam(ctx_, 1, gameId_, name)->ID; };
  const int64_t owls = teamId_, foxes = team("Лисы"), hedgehogs = team("Ежи"), moles = team("Кроты"),
                voles = team("Полёвки"), bats = team("Мыши");
  auto move = [&](int64_t t, const char* code) { ASSERT_EQ(Err(service_.AddTeamAction(ctx_, t, password_, code)), ""); };
  move(owls, "20");       // each move a second after the one before
  move(foxes, "20");
  move(owls, "50");       // owls' second place comes first
  move(foxes, "50");
  move(hedgehogs, "20");
  // Raises the hedgehogs' moves to 3 but not their places, and leaves the time of their latest
  // first visit at 1004, although their last move is at 1006.
  move(hedgehogs, "(2-0)");  // the same place again
  move(hedgehogs, "99");
  // Bats and moles both have no place and no first visit, so this single miss is what puts the
  // bats behind.
  move(bats, "99");
  ASSERT_EQ(Err(service_.GiveTeamApplications(ctx_, owls, "Чек")), "");

  auto board = service_.GetGameBoard(ctx_, gameId_);
  ASSERT_TRUE(board) << board.error().Message();
  std::vector<std::pair<int64_t, int64_t>> order;  // team, rank
  for (const auto& s : *board) order.emplace_back(s.ID, s.Rank);
  // Teams equal on all three share a rank, listed by key; the next rank skips.
  EXPECT_EQ(order, (std::vector<std::pair<int64_t, int64_t>>{
                       {owls, 1}, {foxes, 2}, {hedgehogs, 3}, {moles, 4}, {voles, 4}, {bats, 6}}));
  const TeamStanding& o = (*board)[0];
  EXPECT_EQ(o.Name, "Совы");
  EXPECT_EQ(o.Places, 2);
  // The fake gives the n-th stored move the time 999 + n. The owls' move to 50 was the third,
  // hence 1002; the foxes reached their second place with the fourth, at 1003, and so rank below.
  EXPECT_EQ(o.LastNewPlaceAt, platform::FromUnix(1002, 0));
  EXPECT_EQ(o.LastPlaceName, "Парк");
  EXPECT_EQ(o.PendingApplications, 1);
  const TeamStanding& h = (*board)[2];
  EXPECT_EQ(std::tuple(h.Moves, h.Misses, h.Places, h.LastCode, h.LastPlaceName),
            std::tuple(int64_t{3}, int64_t{1}, int64_t{1}, std::string("99"), std::string("Не найдено")));
  EXPECT_EQ(h.LastMoveAt, platform::FromUnix(1006, 0));
  EXPECT_EQ(h.LastNewPlaceAt, platform::FromUnix(1004, 0));
  // The hedgehogs' 20 showed Карта and Чек and neither was handed out. The owls have one left,
  // since Чек was given to them.
  EXPECT_EQ(h.PendingApplications, 2);
  const TeamStanding& m = (*board)[3];
  EXPECT_EQ(std::tuple(m.Moves, m.LastCode, m.PendingApplications), std::tuple(int64_t{0}, std::string(), int64_t{0}));
  EXPECT_FALSE(m.LastMoveAt);
  EXPECT_FALSE(m.LastNewPlaceAt);
  EXPECT_TRUE(service_.GetGameBoard(ctx_, gameId_ + 100).error().Is(repos::ErrGameNotFound));
}

TEST_F(GameServiceTest, LogShowsWhereEachMoveLeadsNowAndPages) {
  const int64_t foxes = service_.AddTeam(ctx_, 1, gameId_, "Лисы")->ID;
  // The teams take turns on purpose. The owls' 10 must not open the cellar for the foxes, so the
  // same code 30 is a miss for the foxes and a hit for the owls.
  for (auto [t, code] : {std::pair{teamId_, "10"}, {foxes, "30"}, {teamId_, "30"}, {foxes, "Б-10"}}) {
    ASSERT_EQ(Err(service_.AddTeamAction(ctx_, t, password_, code)), "");
  }
  auto log = service_.GetGameActions(ctx_, gameId_, 0, 0);
  ASSERT_TRUE(log) << log.error().Message();
  std::vector<std::string> lines;
  for (const auto& a : *log) {
    lines.push_back(std::to_string(a.ID) + " " + a.TeamName + " " + a.Code + " " + a.PlaceCode + " " + a.PlaceName +
                    (a.Missed ? " miss" : ""));
  }
  // The cellar opens only through the square's door.
  EXPECT_EQ(lines, (std::vector<std::string>{"1 Совы 10 10 Площадь", "2 Лисы 30 30 Не найдено miss",
                                             "3 Совы 30 30 Подвал", "4 Лисы Б-10 Б-10 Не найдено miss"}));
  EXPECT_EQ(stores_.lastLimit, GameService::kActionsPage);

  // Zero and negative limits fall back to the page size of 100, and 1001 is cut to 1000. The
  // limits from 1 to 1000 are passed on unchanged.
  const std::pair<int32_t, int32_t> limits[] = {{0, 100}, {-5, 100}, {1, 1}, {1000, 1000}, {1001, 1000}};
  for (auto [asked, used] : limits) {
    SCOPED_TRACE(asked);
    ASSERT_TRUE(service_.GetGameActions(ctx_, gameId_, 0, asked));
    EXPECT_EQ(stores_.lastLimit, used);
  }
  auto page = service_.GetGameActions(ctx_, gameId_, 2, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].ID, 3);
  // The page holds only move 3, but the cellar is reached only because of move 1. The place has to
  // be worked out from the whole story of the team, not from the moves on the page.
  EXPECT_EQ((*page)[0].PlaceName, "Подвал");
  // Asking beyond the last move gives an empty page and no error, so a reader can keep asking with
  // the last key it has seen.
  EXPECT_TRUE(service_.GetGameActions(ctx_, gameId_, 4, 0)->empty());
  EXPECT_TRUE(service_.GetGameActions(ctx_, gameId_ + 100, 0, 0).error().Is(repos::ErrGameNotFound));
}

TEST_F(GameServiceTest, MessagesAreTrimmedAndMeasuredInCharacters) {
  struct Case {
    std::string text;
    std::string error;
    std::string stored;
  };
  std::string ya2000;
  // Each of these letters takes two bytes in UTF-8, so the text has 2000 characters but 4000
  // bytes. Counting bytes would refuse it.
  for (int i = 0; i < 2000; ++i) ya2000 += "я";
  const std::string ya2001 = ya2000 + "я";
  // The text with blanks around 2000 letters is accepted, so the length is measured after
  // trimming. The wide space U+3000 counts as blank too, which leaves that message empty.
  const Case cases[] = {
      {" \t Улица закрыта \n", "", "Улица закрыта"},
      {"", "Пустое сообщение", ""},
      {" \u3000\n ", "Пустое сообщение", ""},
      {ya2000, "", ya2000},
      {"  " + ya2000 + "  ", "", ya2000},
      {ya2001, "Сообщение слишком длинное", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    stores_.messages.clear();
    auto id = service_.AddGameMessage(ctx_, gameId_, 0, c.text);
    EXPECT_EQ(id ? "" : id.error().Message(), c.error);
    if (!id) continue;
    ASSERT_EQ(stores_.messages.size(), 1u);
    EXPECT_EQ(stores_.messages[0].Text, c.stored);
  }
  EXPECT_TRUE(service_.AddGameMessage(ctx_, gameId_ + 100, 0, "x").error().Is(repos::ErrGameNotFound));

  // A team reads with its password, answered like a missing team without it.
  ASSERT_TRUE(service_.AddGameMessage(ctx_, gameId_, teamId_, "Совам"));
  auto read = service_.GetTeamMessages(ctx_, teamId_, password_, 0);
  ASSERT_TRUE(read);
  // The message to the whole game stored by the table's last valid case was cleared by the round
  // after it, so what the team reads here is its own.
  EXPECT_EQ(read->back().Text, "Совам");
  EXPECT_TRUE(service_.GetTeamMessages(ctx_, teamId_, password_ + "x", 0).error().Is(repos::ErrTeamNotFound));
  EXPECT_TRUE(service_.GetTeamMessages(ctx_, teamId_ + 100, password_, 0).error().Is(repos::ErrTeamNotFound));
}

TEST(ReconcileCluesTest, OneRowPerShowingAndHandedOutRowsStay) {
  auto cleaner = cleaner::NewCleaner();
  auto story = [](std::vector<std::vector<std::string>> places) {
    Story s;
    for (auto& clues : places) {
      Place& p = s.Places.emplace_back();
      for (auto& c : clues) p.Applications.push_back({c, c + ".png"});
    }
    return s;
  };
  using Rows = std::vector<repos::ApplicationRow>;
  struct Case {
    const char* name;
    Story story;
    Rows rows;  // newest first
    std::vector<int64_t> remove;
    std::vector<std::string> add;
  };
  // Rows are matched to showings by name and number. One showing of Карта against three waiting
  // rows keeps row 1 and removes 3 and 2. One showing against a handed-out row and a waiting one
  // removes the waiting row, because the handed-out one already covers it. Two showings against
  // one row add a second.
  const Case cases[] = {
      {"matching rows stay", story({{"Карта"}, {"Чек"}}), {{2, "Чек", "need"}, {1, "Карта", "done"}}, {}, {}},
      {"no longer shown: waiting rows go, handed-out ones stay", story({{"Чек"}}),
       {{3, "Чек", "need"}, {2, "Карта", "need"}, {1, "Нож", "done"}}, {2}, {}},
      {"shown without a row", story({{"Карта", "Чек"}}), {{1, "Чек", "done"}}, {}, {"Карта"}},
      {"named as moves name them", story({{"Ключ ([А1])"}}), {}, {}, {"Ключ"}},
      {"a clue shown twice wants two rows", story({{"Карта", "Карта"}}), {{1, "Карта", "need"}}, {}, {"Карта"}},
      {"surplus waiting rows go newest first", story({{"Карта"}}),
       {{3, "Карта", "need"}, {2, "Карта", "need"}, {1, "Карта", "need"}}, {3, 2}, {}},
      {"a handed-out row covers its showing", story({{"Карта"}}), {{2, "Карта", "need"}, {1, "Карта", "done"}},
       {2}, {}},
      {"an empty story", Story{}, {{1, "Карта", "need"}}, {1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClueChanges got = ReconcileClues(c.story, c.rows, cleaner);
    // Sorted here, so the test does not depend on the order in which rows of different names are
    // removed.
    std::sort(got.remove.begin(), got.remove.end(), std::greater<>());
    EXPECT_EQ(got.remove, c.remove);
    std::vector<std::string> added;
    for (const auto& a : got.add) added.push_back(a.Name);
    // Unlike the removals these are compared in order, since new rows have to be written as the
    // story shows them.
    EXPECT_EQ(added, c.add);
  }
}

TEST_F(GameServiceTest, StrikingAMoveIsAsIfItHadNeverBeenMade) {
  const int64_t twin = service_.AddTeam(ctx_, 1, gameId_, "Двойник")->ID;
  // Through the square's door to the cellar, via the café: striking the café
  // makes the cellar reachable, as for a team that never went there.
  for (const char* code : {"10", "20", "30"}) ASSERT_EQ(Err(service_.AddTeamAction(ctx_, teamId_, password_, code)), "");
  // Keys run across teams, so the fixture's team has moves 1, 2 and 3 and the twin 4 and 5. The
  // cases below use key 4 as a move of somebody else.
  for (const char* code : {"10", "30"}) ASSERT_EQ(Err(service_.AddTeamAction(ctx_, twin, password_, code)), "");
  ASSERT_EQ(Err(service_.GiveTeamApplications(ctx_, teamId_, "Чек")), "");
  auto storyOf = [&](int64_t team) { return service_.GetTeamActions(ctx_, team, password_)->first; };
  auto rowsOf = [&](int64_t team) {
    std::multiset<std::string> out;
    for (const auto& c : stores_.s.clues) {
      if (c.team == team) out.insert(c.name + ":" + c.status);
    }
    return out;
  };
  // The visit to 20 came between the square and the cellar, so 30 missed. The strike has to turn
  // this very move into a hit.
  ASSERT_NE(storyOf(teamId_).Places.back().Name, "Подвал");

  EXPECT_EQ(Err(service_.VoidTeamAction(ctx_, teamId_, 2, " ошибся кодом ")), "");
  // Compares the whole stories, so a struck move may not even leave an empty place behind.
  EXPECT_EQ(storyOf(teamId_), storyOf(twin));
  // The twin's rows, and the handed-out Чек kept.
  EXPECT_EQ(rowsOf(teamId_), (std::multiset<std::string>{"Карта:need", "Дневник:need", "Чек:done"}));
  EXPECT_EQ(rowsOf(twin), (std::multiset<std::string>{"Карта:need", "Дневник:need"}));
  // Three moves are stored and one is struck, so two count. Index 1 is the older team, as teams
  // come newest first.
  EXPECT_EQ(service_.GetFullGame(ctx_, gameId_)->Teams[1].ActionsCount, 2);
  EXPECT_EQ(stores_.s.missedMoves[teamId_], std::vector<int64_t>{});  // the cellar is reached now

  EXPECT_EQ(Err(service_.RestoreTeamAction(ctx_, teamId_, 2)), "");
  EXPECT_EQ(storyOf(teamId_).Places.size(), 3u);
  // With 20 back in between, move 3 misses again. The stored marks follow the story, not what was
  // true when the move was made.
  EXPECT_EQ(stores_.s.missedMoves[teamId_], std::vector<int64_t>{3});
  // Дневник was still waiting, so it goes. Чек is shown again but already has its handed-out row
  // and gets no second one.
  EXPECT_EQ(rowsOf(teamId_), (std::multiset<std::string>{"Карта:need", "Чек:done"}));

  // One character over the limit. The move with exactly 500 below is accepted.
  const std::string tooLong(501, 'x');
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    std::string error;
  };
  const Case cases[] = {
      {"no such move", [&] { return service_.VoidTeamAction(ctx_, teamId_, 99, ""); }, "Ход не найден"},
      {"another team's move", [&] { return service_.VoidTeamAction(ctx_, teamId_, 4, ""); }, "Ход не найден"},
      {"restoring a move that counts", [&] { return service_.RestoreTeamAction(ctx_, teamId_, 2); }, "Ход не отменён"},
      {"no such team", [&] { return service_.VoidTeamAction(ctx_, 999, 2, ""); }, "Команда не найдена"},
      {"reason too long", [&] { return service_.VoidTeamAction(ctx_, teamId_, 2, tooLong); },
       "Причина отмены слишком длинная"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Err(c.call()), c.error);
  }
  ASSERT_EQ(Err(service_.VoidTeamAction(ctx_, teamId_, 1, std::string(500, 'x'))), "");
  EXPECT_EQ(Err(service_.VoidTeamAction(ctx_, teamId_, 1, "")), "Ход уже отменён");
  // Move 2 was restored and the refused calls changed nothing, so only move 1 is struck.
  EXPECT_EQ(stores_.s.voided, (std::set<int64_t>{1}));
}

// Who may act on the fixture's game (owner kOwner, staff kStaffer), on a game
// without owner, and on keys that name nothing, in either mode.
TEST_F(GameServiceTest, WhoMayActOnAGame) {
  constexpr int64_t kStaffer = 200, kStranger = 300, kNone = 999999;
  stores_.staff.insert({gameId_, kStaffer});
  const int64_t ownerless = *service_.AddGame(ctx_, kOwner, "Старая", "", platform::Now(), 7);
  // Removes the owner that AddGame had entered, which gives a game made before owners were kept.
  stores_.owners[ownerless] = std::nullopt;
  GameService staffed{stores_, stores_, stores_, std::make_unique<scenarioOf>(stores_), kDomain,
                      passwords_, *story_, stores_, stores_, cleaner_, stores_, stores_, GameAccess::kStaff};
  // The admin has the same user key as the stranger, so where their answers differ it is the flag
  // alone that decides.
  const Actor owner{kOwner, false}, staffer{kStaffer, false}, stranger{kStranger, false}, admin{kStranger, true};
  const GameRef game{gameId_, false}, team{teamId_, true};
  const GameDuty run = GameDuty::kRun, manage = GameDuty::kManageStaff;
  // Reading down the table: in role mode anyone may run a game, found or not, but managing staff
  // still asks for the owner. In staff mode a game without owner can be run by all and its staff
  // managed by nobody but an admin, and a missing key is refused like a game of others.
  struct Case {
    const char* what;
    GameAccess mode;
    Actor who;
    GameDuty duty;
    GameRef on;
    bool want;
  } cases[] = {
      {"role: anyone runs any game", GameAccess::kRole, stranger, run, game, true},
      {"role: even a missing one", GameAccess::kRole, stranger, run, {kNone, false}, true},
      {"role: only the owner manages its staff", GameAccess::kRole, stranger, manage, game, false},
      {"role: the owner does", GameAccess::kRole, owner, manage, game, true},
      {"owner runs", GameAccess::kStaff, owner, run, game, true},
      {"owner runs its teams", GameAccess::kStaff, owner, run, team, true},
      {"staff runs", GameAccess::kStaff, staffer, run, game, true},
      {"staff runs its teams", GameAccess::kStaff, staffer, run, team, true},
      {"staff does not manage the staff", GameAccess::kStaff, staffer, manage, game, false},
      {"a stranger does not run", GameAccess::kStaff, stranger, run, game, false},
      {"nor its teams", GameAccess::kStaff, stranger, run, team, false},
      {"a game without owner is open", GameAccess::kStaff, stranger, run, {ownerless, false}, true},
      {"but its staff is nobody's", GameAccess::kStaff, stranger, manage, {ownerless, false}, false},
      {"a missing game reads as another's", GameAccess::kStaff, stranger, run, {kNone, false}, false},
      {"so does a missing team", GameAccess::kStaff, stranger, run, {kNone, true}, false},
      {"an admin runs", GameAccess::kStaff, admin, run, game, true},
      {"and manages", GameAccess::kStaff, admin, manage, game, true},
      {"and reaches a missing game, to be told so", GameAccess::kStaff, admin, run, {kNone, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both services work on the same rows, so the mode is the only difference between them.
    auto got = (c.mode == GameAccess::kRole ? service_ : staffed).MayActOn(ctx_, c.who, c.duty, c.on);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A failed read is no refusal: it reaches the caller.
  stores_.crewError = platform::Error("connection lost");
  auto failed = staffed.MayActOn(ctx_, stranger, run, game);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "connection lost");
  // Succeeds although each read of a crew fails at this point: an admin is let through without
  // one.
  EXPECT_TRUE(*staffed.MayActOn(ctx_, admin, run, game));
}

TEST_F(GameServiceTest, TheGamesListedAreTheOnesTheCallerRuns) {
  constexpr int64_t kRival = 300;
  const int64_t theirs = *service_.AddGame(ctx_, kRival, "Чужая", "", platform::Now(), 7);
  const int64_t ownerless = *service_.AddGame(ctx_, kRival, "Старая", "", platform::Now(), 7);
  stores_.owners[ownerless] = std::nullopt;
  GameService staffed{stores_, stores_, stores_, std::make_unique<scenarioOf>(stores_), kDomain,
                      passwords_, *story_, stores_, stores_, cleaner_, stores_, stores_, GameAccess::kStaff};
  auto ids = [&](GameService& by, Actor who) {
    auto games = by.GetGames(ctx_, who);
    EXPECT_TRUE(games) << games.error().Message();
    std::vector<int64_t> out;
    // value_or turns a failed listing into an empty one, so after the failure above is reported
    // the helper does not dereference an error.
    for (const auto& g : games.value_or(std::vector<Game>{})) out.push_back(g.ID);
    return out;
  };
  const std::vector<int64_t> all{gameId_, theirs, ownerless};
  EXPECT_EQ(ids(service_, {kOwner, false}), all);
  // The rival's game is left out and the one without owner stays in, the same rule by which
  // MayActOn lets a caller run it.
  EXPECT_EQ(ids(staffed, {kOwner, false}), (std::vector<int64_t>{gameId_, ownerless}));
  EXPECT_EQ(ids(staffed, {kRival, false}), (std::vector<int64_t>{theirs, ownerless}));
  // The same user key as in the line for the owner above, now with the admin flag, and the filter
  // no longer applies.
  EXPECT_EQ(ids(staffed, {kOwner, true}), all);
}

TEST_F(GameServiceTest, StaffAreOrganisersLetInByEmail) {
  stores_.accounts = {{kOwner, "owner", "owner@example.org", "", {"organizer"}},
                      {201, "ann", "ann@example.org", "", {"user", "organizer"}},
                      {202, "bob", "bob@example.org", "", {"user", "author"}},
                      {203, "eve", "eve@example.org", "", {"admin"}}};
  struct Case {
    const char* email;
    std::string want;  // the error; empty: added
  } cases[] = {
      {"nobody@example.org", "Пользователь не найден"},
      {"bob@example.org", "У пользователя нет роли организатора"},
      {" Ann@Example.ORG ", ""},  // as accounts are looked up
      {"eve@example.org", ""},    // an admin holds every role
      {"ann@example.org", ""},    // twice changes nothing
      {"owner@example.org", ""},  // nor the owner
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(Err(service_.AddGameStaff(ctx_, gameId_, c.email)), c.want);
  }
  // The account is a valid organiser already let into another game, so only the game can be what
  // is missing.
  EXPECT_EQ(Err(service_.AddGameStaff(ctx_, 999999, "ann@example.org")), "Игра не найдена");
  auto staff = service_.GetGameStaff(ctx_, gameId_);
  ASSERT_TRUE(staff);
  std::vector<std::string> names;
  for (const auto& m : *staff) names.push_back(m.Username + (m.Owner ? "*" : ""));
  // Each of the three was accepted, but the owner appears once and ann once, although she was
  // added under two spellings.
  EXPECT_EQ(names, (std::vector<std::string>{"owner*", "ann", "eve"}));

  EXPECT_EQ(Err(service_.RemoveGameStaff(ctx_, gameId_, kOwner)), "Владельца игры нельзя убрать из организаторов");
  // Key 202 is a real account that was refused earlier, so it is not on the staff and there is
  // nothing to remove.
  EXPECT_EQ(Err(service_.RemoveGameStaff(ctx_, gameId_, 202)), "Пользователь не входит в число организаторов игры");
  EXPECT_EQ(Err(service_.RemoveGameStaff(ctx_, 999999, 201)), "Игра не найдена");
  EXPECT_EQ(Err(service_.RemoveGameStaff(ctx_, gameId_, 201)), "");
  EXPECT_EQ(stores_.staff, (std::set<std::pair<int64_t, int64_t>>{{gameId_, 203}}));
}

}  // namespace
}  // namespace hollowmark::game_service
