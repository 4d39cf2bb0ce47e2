#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/pending/pending.h"
#include "internal/platform/time/time.h"
#include "internal/repos/records.h"

// What the game service needs of the stores. Any failure other than the named
// ones is the database's, passed on unchanged.
namespace hollowmark::game_service {

class gamesRepository {
 public:
  virtual ~gamesRepository() = default;

  // The new game's key, owned by `ownerId`; a scenario key that names no
  // scenario fails in the database.
  virtual platform::Result<int64_t> AddGame(platform::Context& ctx, int64_t ownerId, std::string_view name,
                                            std::string_view description, platform::Time startAt,
                                            int32_t scenarioId) = 0;
  // Without scenario and teams. ErrGameNotFound.
  virtual platform::Result<repos::Game> GetGameByID(platform::Context& ctx, int64_t id) = 0;
  // Newest first, each without scenario key, times, scenario and teams.
  virtual platform::Result<std::vector<repos::Game>> GetGames(platform::Context& ctx) = 0;
  // As GetGames, only those the user owns or is on the staff of, and those
  // without an owner.
  virtual platform::Result<std::vector<repos::Game>> GetGamesRunBy(platform::Context& ctx, int64_t userId) = 0;
  // Status and times stay. ErrGameNotFound.
  virtual platform::Result<void> UpdateGame(platform::Context& ctx, int64_t id, std::string_view name,
                                            std::string_view description, platform::Time startAt,
                                            int32_t scenarioId) = 0;
  // Its teams, moves and clue rows go with it. ErrGameNotFound.
  virtual platform::Result<void> DeleteGameByID(platform::Context& ctx, int64_t id) = 0;
  // The state changes, from any state; each ErrGameNotFound.
  virtual platform::Result<void> StartGame(platform::Context& ctx, int64_t id) = 0;   // "run", started now
  virtual platform::Result<void> PauseGame(platform::Context& ctx, int64_t id) = 0;   // "pause"
  virtual platform::Result<void> PlayGame(platform::Context& ctx, int64_t id) = 0;    // "run", start kept
  virtual platform::Result<void> FinishGame(platform::Context& ctx, int64_t id) = 0;  // "finish", ended now
  // "draft", no times; its teams' lockouts end and their misses so far are forgiven.
  virtual platform::Result<void> ResetGame(platform::Context& ctx, int64_t id) = 0;
  // All off when none are stored. ErrGameNotFound.
  virtual platform::Result<repos::GameRules> GetGameRules(platform::Context& ctx, int64_t id) = 0;
  // In place of the rules before. ErrGameNotFound.
  virtual platform::Result<void> UpdateGameRules(platform::Context& ctx, int64_t id,
                                                 const repos::GameRules& rules) = 0;
  // The game as GetGameByID reads it and the version of its scenario row, in
  // one read; a missing scenario has no version. ErrGameNotFound.
  virtual platform::Result<repos::GamePlay> GetGamePlayByID(platform::Context& ctx, int64_t id) = 0;
};

// The reads and writes allowed on one team while a change holds its row
// locked. Nothing runs when it is called: a read gives a handle, and asking a
// handle whose statement has not gone out sends every statement queued on the
// team until then, in the order they were queued, in one round trip. The
// first round trip also begins the transaction and takes the lock, which is
// queued before anything the change queues; writes whose handle nobody asks
// (or that give none) go with the commit. So a change queues its reads, asks
// for them, then writes. Handles last only as long as the change.
class lockedTeam {
 public:
  virtual ~lockedTeam() = default;

  // The team as the lock found it, with its game and the version of the
  // game's scenario row, as GetTeamPlayByID reads them, and with the game's
  // rules, the team's lockout and the database's clock once the lock is
  // held. ErrTeamNotFound.
  virtual platform::Pending<repos::TeamPlay> Play() = 0;
  // The team's codes, oldest first; none is an empty list.
  virtual platform::Pending<std::vector<std::string>> Moves() = 0;
  // A move with the code exactly as given, and whether it reached no place
  // (a miss), stamped when it is written.
  virtual void AddAction(std::string_view code, bool missed) = 0;
  // A clue row with the status "need".
  virtual void AddApplication(std::string_view name, std::string_view image) = 0;
  // The team's newest move. ErrActionsNotFound when it has none.
  virtual platform::Pending<void> DeleteLastAction() = 0;
  // The team's newest clue row with that name, whatever its status.
  // ErrApplicationNotFound.
  virtual platform::Pending<void> DeleteApplication(std::string_view name) = 0;
  // Locks the team out until `until` when its misses stored after `countFrom`
  // (and after its MissesCountedFrom), the ones written before in this change
  // included, number `maxMisses` or more.
  virtual void LockOutAfterMisses(platform::Time until, platform::Time countFrom, int32_t maxMisses) = 0;
  // Every move of the team, struck ones too (ID, Code, CreatedAt, VoidedAt),
  // in the order they were made.
  virtual platform::Pending<std::vector<repos::Action>> AllMoves() = 0;
  // Strikes the team's move now, for `reason`; or undoes its strike.
  // ErrActionsNotFound when the team has no such move in that state.
  virtual platform::Pending<void> VoidAction(int64_t actionId, std::string_view reason) = 0;
  virtual platform::Pending<void> RestoreAction(int64_t actionId) = 0;
  // The team's moves that count miss exactly when they are among `missed`
  // (written after the strikes queued before it).
  virtual void SetMisses(const std::vector<int64_t>& missed) = 0;
  // Every clue row of the team, newest first.
  virtual platform::Pending<std::vector<repos::ApplicationRow>> Applications() = 0;
  // Those of the team's clue rows.
  virtual void DeleteApplications(const std::vector<int64_t>& ids) = 0;
};

// A change of one team under its lock; its error undoes everything it wrote.
using teamChange = std::function<platform::Result<void>(lockedTeam& team)>;

class teamsRepository {
 public:
  virtual ~teamsRepository() = default;

  // The new team's key.
  virtual platform::Result<int64_t> AddTeam(platform::Context& ctx, int64_t creatorId, int64_t gameId,
                                            std::string_view name, std::string_view password) = 0;
  // ErrTeamNotFound.
  virtual platform::Result<repos::Team> GetTeamByID(platform::Context& ctx, int64_t id) = 0;
  // The team (with GameId), its game (as GetGameByID reads it) and the
  // version of the game's scenario row, in one read; a missing game or
  // scenario is left empty. ErrTeamNotFound.
  virtual platform::Result<repos::TeamPlay> GetTeamPlayByID(platform::Context& ctx, int64_t id) = 0;
  // Newest first, without game key, with the end of a lockout in force; none is an empty list.
  virtual platform::Result<std::vector<repos::Team>> GetTeamsByGameID(platform::Context& ctx, int64_t gameId) = 0;
  // ErrTeamNotFound.
  virtual platform::Result<void> UpdateTeam(platform::Context& ctx, int64_t teamId, std::string_view name) = 0;
  // Its moves and clue rows go with it. ErrTeamNotFound.
  virtual platform::Result<void> DeleteTeam(platform::Context& ctx, int64_t teamId) = 0;
  // Ends the team's lockout now and forgives the misses it stored so far.
  // ErrTeamNotFound.
  virtual platform::Result<void> ClearTeamLockout(platform::Context& ctx, int64_t teamId) = 0;
  // Locks the team's row, runs `change` on it and commits what it wrote; when
  // `change` fails, nothing it wrote stays and its error is returned. The
  // changes of one team run one after another; other teams never wait.
  // ErrTeamNotFound when there is no such team, whatever `change` did.
  virtual platform::Result<void> ChangeTeamByID(platform::Context& ctx, int64_t teamId,
                                                const teamChange& change) = 0;
};

// The scenario store, read directly where the story is not wanted.
class scenariosRepository {
 public:
  virtual ~scenariosRepository() = default;

  // Deleted ones too; the story document is not decoded. ErrScenarioNotFound.
  virtual platform::Result<repos::Scenario> GetScenarioByID(platform::Context& ctx, int64_t id) = 0;
};

// The moves of teams.
class actionsRepository {
 public:
  virtual ~actionsRepository() = default;

  // The team's codes, oldest first; none is an empty list.
  virtual platform::Result<std::vector<std::string>> GetActionsByTeamID(platform::Context& ctx, int64_t teamId) = 0;
  // Team key to its number of moves; teams without moves have no entry.
  virtual platform::Result<std::map<int64_t, int64_t>> GetActionsCountByTeamIDs(
      platform::Context& ctx, const std::vector<int64_t>& teamIds) = 0;
  // The moves that count of these teams, in one statement: by team key,
  // each team's oldest first. No team names, no strikes.
  virtual platform::Result<std::vector<repos::Action>> GetActionsByTeamIDs(platform::Context& ctx,
                                                                           const std::vector<int64_t>& teamIds) = 0;
  // The moves of every team of the game, struck ones too, with their team
  // names: by key, those after `afterId`, at most `limit`.
  virtual platform::Result<std::vector<repos::Action>> GetGameActions(platform::Context& ctx, int64_t gameId,
                                                                      int64_t afterId, int32_t limit) = 0;
};

// The clue rows of teams.
class applicationsRepository {
 public:
  virtual ~applicationsRepository() = default;

  // Team key to its rows with `state`, in the order they came; teams without
  // rows have no entry.
  virtual platform::Result<std::map<int64_t, std::vector<repos::Application>>> GetApplicationsByTeamIDsAndState(
      platform::Context& ctx, const std::vector<int64_t>& teamIds, std::string_view state) = 0;
  // Team key to its number of rows with `state`, in one statement; teams
  // without rows have no entry.
  virtual platform::Result<std::map<int64_t, int64_t>> CountApplicationsByTeamIDsAndState(
      platform::Context& ctx, const std::vector<int64_t>& teamIds, std::string_view state) = 0;
  // Every row of the team with that name. ErrApplicationNotFound.
  virtual platform::Result<void> UpdateApplicationStatus(platform::Context& ctx, int64_t teamId,
                                                         std::string_view name, std::string_view status) = 0;
};

// Who runs each game: its owner and the organisers it let in.
class staffRepository {
 public:
  virtual ~staffRepository() = default;

  // The game's owner and whether the user is on its staff. ErrGameNotFound.
  virtual platform::Result<repos::GameCrew> GetGameCrew(platform::Context& ctx, int64_t gameId, int64_t userId) = 0;
  // The same of the team's game. ErrTeamNotFound.
  virtual platform::Result<repos::GameCrew> GetTeamCrew(platform::Context& ctx, int64_t teamId, int64_t userId) = 0;
  // The account with exactly that e-mail: ID, Username, Email and Roles.
  // ErrUserNotFound.
  virtual platform::Result<repos::User> GetAccountByEmail(platform::Context& ctx, std::string_view email) = 0;
  // Puts the user on the game's staff; one already there, or the owner,
  // changes nothing. ErrGameNotFound.
  virtual platform::Result<void> AddGameStaff(platform::Context& ctx, int64_t gameId, int64_t userId) = 0;
  // Takes the user off the game's staff. ErrStaffNotFound when not on it.
  virtual platform::Result<void> RemoveGameStaff(platform::Context& ctx, int64_t gameId, int64_t userId) = 0;
  // The owner first (while its account exists), then the staff in the order
  // they were let in. ErrGameNotFound.
  virtual platform::Result<std::vector<repos::StaffMember>> GetGameStaff(platform::Context& ctx, int64_t gameId) = 0;
};

// The organisers' messages to teams.
class messagesRepository {
 public:
  virtual ~messagesRepository() = default;

  // The new message's key; teamId 0 writes to every team of the game.
  // ErrGameNotFound, or ErrTeamNotFound when the team is not one of the game's.
  virtual platform::Result<int64_t> AddMessage(platform::Context& ctx, int64_t gameId, int64_t teamId,
                                               std::string_view text) = 0;
  // Every message of the game, oldest first. ErrGameNotFound.
  virtual platform::Result<std::vector<repos::Message>> GetMessagesByGameID(platform::Context& ctx,
                                                                            int64_t gameId) = 0;
  // The messages of the game to that team and to every team, after
  // `afterId`, oldest first.
  virtual platform::Result<std::vector<repos::Message>> GetTeamMessages(platform::Context& ctx, int64_t gameId,
                                                                        int64_t teamId, int64_t afterId) = 0;
};

}  // namespace hollowmark::game_service
