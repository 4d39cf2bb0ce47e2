#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/storytelling/story.h"
#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/time/time.h"
#include "internal/platform/turns/turns.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"
#include "internal/services/game_service/story_cache.h"
#include "internal/services/scenarios_service/scenarios_service.h"

namespace hollowmark::game_service {

struct Team {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Password;
  int64_t ActionsCount = 0;
  std::vector<storytelling::Application> Applications;  // reached, not yet handed out
};

struct Game {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  platform::Time StartAt{};
  std::string Status;
  std::optional<scenarios_service::Scenario> Scenario;  // light: no story
  std::vector<Team> Teams;
  std::optional<platform::Time> StartedAt;
  std::optional<platform::Time> EndedAt;
};

// The refusals of the rules of a game (repos::GameRules).
inline const platform::Error ErrInvalidGameRules("Неверные правила игры");
inline const platform::Error ErrGameNotRunning("Игра не идёт");
inline const platform::Error ErrGameTimeOver("Время игры истекло");
// Carried by the text of a refusal during a lockout, which names the seconds left.
inline const platform::Error ErrTeamLockedOut("Слишком много неверных кодов");

// Whether rules may be stored: no negative number; a guess limit needs a window
// and a lockout; neither window nor lockout longer than kMaxRuleSeconds.
bool validRules(const repos::GameRules& rules);
inline constexpr int32_t kMaxRuleSeconds = 7 * 24 * 60 * 60;

// Why a move judged at `now` (the database's clock, once the team is locked)
// is refused under `rules`, or nothing: the game's `status`, then its end
// time, then the team's lockout, which holds only while the game has a guess
// limit. The lockout's text names the whole seconds left, rounded up.
std::optional<platform::Error> moveRefusal(const repos::GameRules& rules, std::string_view status,
                                           std::optional<platform::Time> lockedUntil, platform::Time now);

// A team's standing on the organiser's board. Struck moves never count.
struct TeamStanding {
  int64_t ID = 0;
  std::string Name;
  int64_t Moves = 0;
  int64_t Misses = 0;  // moves that reached no place
  int64_t Places = 0;  // distinct places reached
  std::string LastCode;       // of the last move, as typed
  std::string LastPlaceName;  // where it led
  std::optional<platform::Time> LastMoveAt;
  std::optional<platform::Time> LastNewPlaceAt;  // of the latest first visit of a place
  int64_t PendingApplications = 0;               // clue rows waiting to be handed out
  std::optional<platform::Time> LockedUntil;
  int64_t Rank = 0;  // 1 leads; equal teams share one
};

// A move of the game's log, with where it leads in its team's story as that
// stands now; a struck move leads nowhere and keeps when and why it was struck.
struct GameAction {
  int64_t ID = 0;
  int64_t TeamId = 0;
  std::string TeamName;
  std::string Code;  // as typed
  std::string PlaceCode;
  std::string PlaceName;
  bool Missed = false;
  platform::Time CreatedAt{};
  std::optional<platform::Time> VoidedAt;
  std::string VoidReason;
};

// What to change of a team's clue rows (`rows`, newest first) so that they
// match its story: one row per showing of each clue, named as a move names
// it, and rows handed out kept whatever the story says.
struct ClueChanges {
  std::vector<int64_t> remove;                 // waiting rows, newest first
  std::vector<storytelling::Application> add;  // in the order the story shows them
};
ClueChanges ReconcileClues(const storytelling::Story& story, const std::vector<repos::ApplicationRow>& rows,
                           const cleaner::ICleaner& cleaner);

inline const platform::Error ErrActionVoided("Ход уже отменён");
inline const platform::Error ErrActionNotVoided("Ход не отменён");
inline const platform::Error ErrVoidReasonTooLong("Причина отмены слишком длинная");
inline const platform::Error ErrMessageEmpty("Пустое сообщение");
inline const platform::Error ErrMessageTooLong("Сообщение слишком длинное");

// Who may act on a game (GAME_ACCESS): `kRole`, anyone whose roles pass the
// call's; `kStaff`, beside the roles, its owner, its staff or an admin.
enum class GameAccess { kRole, kStaff };
// The setting's value by its name ("role", "staff"), or nothing.
std::optional<GameAccess> gameAccessNamed(std::string_view name);

// The caller of a call on a game, as its token says.
struct Actor {
  int64_t UserID = 0;
  bool Admin = false;
};

// What a call acts on, for the check of who may: a game by its key, or the
// game of a team by the team's key.
struct GameRef {
  int64_t Key = 0;
  bool Team = false;
};

// What a caller does to a game.
enum class GameDuty {
  kRun,          // anything but its staff: its owner, its staff, anyone for a game without owner
  kManageStaff,  // who is on its staff: its owner alone, also with GAME_ACCESS=role
};

inline const platform::Error ErrStaffNotOrganizer("У пользователя нет роли организатора");
inline const platform::Error ErrOwnerNotRemovable("Владельца игры нельзя убрать из организаторов");

// The scenario service's reading of a scenario with its story.
class scenarioService {
 public:
  virtual ~scenarioService() = default;

  // The story decoded, its place images as addresses, and the version of the
  // row it was read from. ErrScenarioNotFound, or the decoder's error for a
  // broken document.
  virtual platform::Result<scenarios_service::Scenario> GetFullScenarioByID(platform::Context& ctx, int64_t id) = 0;
};

// A store game as the service hands it out: the scenario light, with its
// image address; teams with no moves counted and no clues.
Game mapGame(const repos::Game& game, std::string_view domain);

// Runs games: their states, their teams, the moves of teams and the clues they
// reach. Checks team passwords and nothing else (roles are the handlers',
// states are never checked; who may act on a game it tells the dispatch path
// with MayActOn). Borrows every collaborator, which must outlive it; safe to
// share between threads. Its one state is a cache of the decoded stories of
// the scenarios played lately (kCachedStories, kCachedStoryBytes), each under
// the version of its scenario row: every move, story read and
// take-back reads that version with the team, so a scenario changed by any
// replica is read and decoded again, and an unchanged one is not. It also
// keeps the passwords of teams that moved, which never change (knownPasswords),
// and each such team's walk through its story, checked against the team's
// moves before each use (keptWalks).
//
// The moves of one team run one after another: a move or a take-back locks
// the team's row for its transaction, and either all it writes stays or
// nothing. Moves of different teams never wait for each other.
class GameService {
 public:
  GameService(gamesRepository& gamesRepo, teamsRepository& teamsRepo, scenariosRepository& scenariosRepo,
              std::unique_ptr<scenarioService> scenarioService, std::string domain,
              const password_generator::IPasswordGenerator& passwordGenerator, const storytelling::IStory& storyteller,
              actionsRepository& actionsRepo, applicationsRepository& applicationsRepo,
              const cleaner::ICleaner& cleaner, messagesRepository& messagesRepo, staffRepository& staffRepo,
              GameAccess access)
      : gamesRepo_(&gamesRepo),
        teamsRepo_(&teamsRepo),
        scenariosRepo_(&scenariosRepo),
        scenarioService_(std::move(scenarioService)),
        domain_(std::move(domain)),
        passwordGenerator_(&passwordGenerator),
        storyteller_(&storyteller),
        actionsRepo_(&actionsRepo),
        applicationsRepo_(&applicationsRepo),
        cleaner_(&cleaner),
        messagesRepo_(&messagesRepo),
        staffRepo_(&staffRepo),
        access_(access),
        stories_(std::make_unique<storyCache>(kCachedStories, kCachedStoryBytes)) {}

  static constexpr size_t kCachedStories = 16;
  static constexpr size_t kCachedStoryBytes = 64 * 1024 * 1024;

  // The new key; `ownerId` owns the game. A scenario key that names no
  // scenario fails in the database.
  platform::Result<int64_t> AddGame(platform::Context& ctx, int64_t ownerId, std::string_view name,
                                    std::string_view description, platform::Time startAt, int32_t scenarioId);
  // Without scenario and teams. ErrGameNotFound.
  platform::Result<Game> GetGame(platform::Context& ctx, int64_t id);
  // With its scenario (light), its teams newest first, their move counts and
  // the clues waiting to be handed out. ErrGameNotFound, ErrScenarioNotFound.
  platform::Result<Game> GetFullGame(platform::Context& ctx, int64_t id);
  // Newest first, without scenario, teams or times: all of them, or with
  // GAME_ACCESS=staff and a caller who is no admin, those it may run.
  platform::Result<std::vector<Game>> GetGames(platform::Context& ctx, const Actor& who);
  // ErrGameNotFound for each of these.
  platform::Result<void> UpdateGame(platform::Context& ctx, int64_t id, std::string_view name,
                                    std::string_view description, platform::Time startAt, int32_t scenarioId);
  platform::Result<void> DeleteGame(platform::Context& ctx, int64_t id);
  platform::Result<void> StartGame(platform::Context& ctx, int64_t id);
  platform::Result<void> PauseGame(platform::Context& ctx, int64_t id);
  platform::Result<void> PlayGame(platform::Context& ctx, int64_t id);
  platform::Result<void> FinishGame(platform::Context& ctx, int64_t id);
  // Also ends the lockouts of its teams and forgives their misses so far.
  platform::Result<void> ResetGame(platform::Context& ctx, int64_t id);

  // All off for a game without stored rules. ErrGameNotFound.
  platform::Result<repos::GameRules> GetGameRules(platform::Context& ctx, int64_t id);
  // ErrInvalidGameRules (nothing stored) unless validRules; ErrGameNotFound.
  platform::Result<void> UpdateGameRules(platform::Context& ctx, int64_t id, const repos::GameRules& rules);

  // A team with only its key and its new password; the generator's error
  // stores nothing.
  platform::Result<Team> AddTeam(platform::Context& ctx, int64_t creatorId, int64_t gameId, std::string_view name);
  // ErrTeamNotFound for both.
  platform::Result<void> UpdateTeam(platform::Context& ctx, int64_t teamId, std::string_view name);
  platform::Result<void> DeleteTeam(platform::Context& ctx, int64_t teamId);
  // Ends the team's lockout at once; its misses so far no longer count
  // toward the next one. ErrTeamNotFound.
  platform::Result<void> ClearTeamLockout(platform::Context& ctx, int64_t teamId);
  // Marks every clue row of the team with that name handed out. ErrApplicationNotFound.
  platform::Result<void> GiveTeamApplications(platform::Context& ctx, int64_t teamId, std::string_view name);

  // The team's story and its game (without scenario and teams). A wrong
  // password gives ErrTeamNotFound, as a key that names no team does;
  // ErrGameNotFound, ErrScenarioNotFound, the decoder's error.
  platform::Result<std::pair<storytelling::Story, Game>> GetTeamActions(platform::Context& ctx, int64_t teamId,
                                                                        std::string_view password);
  // Stores the move as typed, and whether it missed, and registers the clues
  // it reveals for the first time, all or nothing; a miss under a guess limit
  // may lock the team out. It waits first for the team's other moves,
  // take-backs and strikes on this server (the context's error when it ends
  // meanwhile), as those do for it. Errors as GetTeamActions, the store's,
  // and moveRefusal's, which store nothing.
  platform::Result<void> AddTeamAction(platform::Context& ctx, int64_t teamId, std::string_view password,
                                       std::string_view actionCode);
  // Takes back the team's newest move and the clue rows it made, all or
  // nothing. ErrActionsNotFound for a team without moves,
  // ErrApplicationNotFound when a clue row of the move is gone.
  platform::Result<void> DeleteLastTeamAction(platform::Context& ctx, int64_t teamId);

  // Every team of the game, ordered by rank: more places first, then the
  // earlier latest first visit, then fewer misses; teams equal on all three
  // share a rank and are listed by key. One read per kind of row for the
  // whole game and one story-engine run per team. ErrGameNotFound,
  // ErrScenarioNotFound, the decoder's error.
  platform::Result<std::vector<TeamStanding>> GetGameBoard(platform::Context& ctx, int64_t gameId);
  // The moves of every team of the game by key, struck ones too: those after
  // `afterId`, at most `limit` (kActionsPage for 0 or less, at most
  // kMaxActionsPage). Errors as GetGameBoard.
  platform::Result<std::vector<GameAction>> GetGameActions(platform::Context& ctx, int64_t gameId, int64_t afterId,
                                                           int32_t limit);
  static constexpr int32_t kActionsPage = 100;
  static constexpr int32_t kMaxActionsPage = 1000;

  // Strikes a move of the team, keeping when and why (the reason trimmed, at
  // most kMaxVoidReasonLength characters): from then on it counts nowhere,
  // as if it had never been made. In one transaction under the team's lock,
  // the team's clue rows are made to match its new story (waiting rows of
  // clues it no longer shows go, clues it shows without a row get a waiting
  // one, rows handed out stay), and so are the misses its moves are stored with. ErrActionsNotFound for no such move of that
  // team, ErrActionVoided, ErrVoidReasonTooLong, ErrTeamNotFound, and the
  // errors of a story read.
  platform::Result<void> VoidTeamAction(platform::Context& ctx, int64_t teamId, int64_t actionId,
                                        std::string_view reason);
  static constexpr size_t kMaxVoidReasonLength = 500;
  // Undoes a strike the same way. ErrActionsNotFound, ErrActionNotVoided.
  platform::Result<void> RestoreTeamAction(platform::Context& ctx, int64_t teamId, int64_t actionId);

  // Whether `who` may do `duty` on the game. An admin may do everything. A
  // key that names no game or team is refused to everyone else, so that
  // nobody tells another's game from none.
  platform::Result<bool> MayActOn(platform::Context& ctx, const Actor& who, GameDuty duty, GameRef game);
  // Lets the account with that e-mail run the game; one already on its staff,
  // or its owner, changes nothing. ErrUserNotFound, ErrStaffNotOrganizer
  // unless the account holds "organizer", ErrGameNotFound.
  platform::Result<void> AddGameStaff(platform::Context& ctx, int64_t gameId, std::string_view email);
  // ErrOwnerNotRemovable for the owner, ErrStaffNotFound, ErrGameNotFound.
  platform::Result<void> RemoveGameStaff(platform::Context& ctx, int64_t gameId, int64_t userId);
  // The owner first, then the staff in the order they were let in. ErrGameNotFound.
  platform::Result<std::vector<repos::StaffMember>> GetGameStaff(platform::Context& ctx, int64_t gameId);

  // The text trimmed, to one team of the game or to all (teamId 0); the new
  // key. ErrMessageEmpty, ErrMessageTooLong (over kMaxMessageLength
  // characters), ErrGameNotFound, ErrTeamNotFound for a team of no or
  // another game.
  platform::Result<int64_t> AddGameMessage(platform::Context& ctx, int64_t gameId, int64_t teamId,
                                           std::string_view text);
  static constexpr size_t kMaxMessageLength = 2000;
  // Every message of the game, oldest first. ErrGameNotFound.
  platform::Result<std::vector<repos::Message>> GetGameMessages(platform::Context& ctx, int64_t gameId);
  // The messages to the team and to every team of its game after `afterId`,
  // oldest first. A wrong password gives ErrTeamNotFound, as a key that
  // names no team does.
  platform::Result<std::vector<repos::Message>> GetTeamMessages(platform::Context& ctx, int64_t teamId,
                                                                std::string_view password, int64_t afterId);

 private:
  // What a move or take-back needs before it locks the team: the team with its
  // password checked (when one is given), its game and the game's story.
  struct teamPlay {
    repos::Team team;
    repos::Game game;
    std::shared_ptr<const storytelling::IndexedStory> story;  // never null
  };
  platform::Result<teamPlay> getTeamPlay(platform::Context& ctx, int64_t teamId,
                                         std::optional<std::string_view> password);
  // Strikes the move (a reason given) or restores it, and reconciles the
  // team's clue rows with the story that results.
  platform::Result<void> strike(platform::Context& ctx, int64_t teamId, int64_t actionId,
                                std::optional<std::string_view> reason);
  // The story of the scenario at the version of its row just read (none:
  // ErrScenarioNotFound): kept, or read and decoded.
  platform::Result<std::shared_ptr<const storytelling::IndexedStory>> storyOf(
      platform::Context& ctx, int64_t scenarioId, const std::optional<std::string>& version);
  // Reads and decodes the scenario's story and keeps it.
  platform::Result<std::shared_ptr<const storytelling::IndexedStory>> readStory(platform::Context& ctx,
                                                                                int64_t scenarioId);

  // The passwords of teams that made a move here, which never change: a move
  // of a known team with its password does not read the team first. A team
  // deleted since fails at its lock. Forgets everything when full.
  class knownPasswords {
   public:
    std::optional<std::string> Get(int64_t teamId);
    void Put(int64_t teamId, std::string password);
    void Drop(int64_t teamId);

   private:
    static constexpr size_t kMax = 1 << 16;
    std::mutex mu_;
    std::unordered_map<int64_t, std::string> byTeam_;
  };

  // The story walks of the teams that moved here, each with the story it
  // walks (held weakly: a story the cache let go takes its walks with it).
  // Only a shortcut: a move takes a team's walk only when the moves it read
  // under the team's lock are exactly the moves walked, so a move made
  // elsewhere, taken back or struck has the moves walked anew. A walk is
  // taken out for the move and put back after its commit. Forgets everything
  // when full.
  class keptWalks {
   public:
    // The team's walk of `story` (null: none kept).
    std::unique_ptr<storytelling::StoryWalk> Take(int64_t teamId,
                                                  const std::shared_ptr<const storytelling::IndexedStory>& story);
    void Put(int64_t teamId, const std::shared_ptr<const storytelling::IndexedStory>& story,
             std::unique_ptr<storytelling::StoryWalk> walk);

   private:
    static constexpr size_t kMaxWalks = 1 << 12;
    static constexpr size_t kMaxMoves = 1 << 20;  // of all walks together
    struct kept {
      std::weak_ptr<const storytelling::IndexedStory> story;
      std::unique_ptr<storytelling::StoryWalk> walk;
    };
    std::mutex mu_;
    std::unordered_map<int64_t, kept> byTeam_;
    size_t moves_ = 0;
  };

  gamesRepository* gamesRepo_;
  teamsRepository* teamsRepo_;
  scenariosRepository* scenariosRepo_;
  std::unique_ptr<scenarioService> scenarioService_;
  std::string domain_;
  const password_generator::IPasswordGenerator* passwordGenerator_;
  const storytelling::IStory* storyteller_;
  actionsRepository* actionsRepo_;
  applicationsRepository* applicationsRepo_;
  const cleaner::ICleaner* cleaner_;
  messagesRepository* messagesRepo_;
  staffRepository* staffRepo_;
  GameAccess access_;
  std::unique_ptr<storyCache> stories_;
  std::unique_ptr<knownPasswords> passwords_ = std::make_unique<knownPasswords>();
  // A team's moves, take-backs and strikes take turns here before they take
  // a database connection: however many a team sends at once, a busy or
  // stuck team holds one connection of this server, not the pool.
  std::unique_ptr<platform::turns::Turns> teamTurns_ = std::make_unique<platform::turns::Turns>();
  std::unique_ptr<keptWalks> walks_ = std::make_unique<keptWalks>();
};

// Borrows all but the domain, as the constructor does.
GameService NewGameService(gamesRepository& gamesRepo, teamsRepository& teamsRepo, scenariosRepository& scenariosRepo,
                           scenarios_service::ScenarioService& scenarioService, std::string domain,
                           const password_generator::IPasswordGenerator& passwordGenerator,
                           const storytelling::IStory& storyteller, actionsRepository& actionsRepo,
                           applicationsRepository& applicationsRepo, const cleaner::ICleaner& cleaner,
                           messagesRepository& messagesRepo, staffRepository& staffRepo, GameAccess access);

// Byte-for-byte equality in time that depends on the lengths only.
bool passwordsEqual(std::string_view given, std::string_view stored);

}  // namespace hollowmark::game_service
