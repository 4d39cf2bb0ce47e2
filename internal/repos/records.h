#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error/error.h"
#include "internal/platform/time/time.h"

// The records that stores return, and their not-found errors.
namespace hollowmark::repos {

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::vector<std::string> Roles;
  bool IsActive = false;
  platform::Time CreatedAt{};
};

struct Scenario {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Image;  // a bare object name
  std::string Scenario;              // the story document as stored
  std::optional<User> Author;        // only ID and Username
  std::string Status;
  platform::Time UpdatedAt{};
  platform::Time CreatedAt{};
  std::optional<platform::Time> PublishedAt;
  bool IsDeleted = false;
  // The row's version, only with the story: it changes with every write of
  // the row, whoever makes it.
  std::string Version;
};

struct Team {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Password;
  int64_t GameId = 0;
  // The end of a lockout in force; only the list of a game's teams reads it.
  std::optional<platform::Time> LockedUntil;
};

struct Application {
  std::string Name;
  std::string Image;
  int64_t TeamId = 0;
};

// The store fills the game's own columns; Scenario and Teams are attached by
// the game service from the other stores.
struct Game {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  platform::Time StartAt{};
  std::string Status;
  int64_t ScenarioId = 0;
  std::optional<repos::Scenario> Scenario;
  std::vector<repos::Team> Teams;
  std::optional<platform::Time> StartedAt;
  std::optional<platform::Time> EndedAt;
};

// A game's rules for the moves of its teams. A game without stored rules has
// these values: every rule off.
struct GameRules {
  bool MovesOnlyWhileRunning = false;
  std::optional<platform::Time> EndsAt;  // none: no end time
  int32_t MaxMisses = 0;                 // 0: no guess limit
  int32_t MissWindowSeconds = 0;
  int32_t LockoutSeconds = 0;

  friend bool operator==(const GameRules&, const GameRules&) = default;
};

// A team with what a move needs before it locks the team: its game and the
// version of the game's scenario row (see Scenario::Version), read at once.
// Without a game there is no version. Read with the team's lock, it also has
// what the game's rules judge a move on.
struct TeamPlay {
  repos::Team Team;
  std::optional<repos::Game> Game;
  std::optional<std::string> ScenarioVersion;
  GameRules Rules;                                    // all off without a game or stored rules
  std::optional<platform::Time> LockedUntil;          // the team's lockout, if it ever had one
  std::optional<platform::Time> MissesCountedFrom;    // misses before it are forgiven
  platform::Time Now{};                               // the database's clock once the lock is held
};

// A game with the version of its scenario row (see Scenario::Version), read
// at once; without a scenario there is no version.
struct GamePlay {
  repos::Game Game;
  std::optional<std::string> ScenarioVersion;
};

// A move. Reads of moves that count leave VoidedAt empty and TeamName
// unread; the game's log fills both.
struct Action {
  int64_t ID = 0;
  int64_t TeamId = 0;
  std::string TeamName;
  std::string Code;  // as typed
  platform::Time CreatedAt{};
  std::optional<platform::Time> VoidedAt;  // struck: it no longer counts
  std::string VoidReason;
};

// A clue row of a team, as reconciling the rows with a story needs it.
struct ApplicationRow {
  int64_t ID = 0;
  std::string Name;
  std::string Status;  // "need" or "done"
};

// A message of the organisers to one team of a game, or to all (TeamId 0).
struct Message {
  int64_t ID = 0;
  int64_t TeamId = 0;
  std::string Text;
  platform::Time CreatedAt{};
};

// Who runs a game, as one caller's check needs it: its owner (none for a game
// made before owners were kept) and whether the caller is on its staff.
struct GameCrew {
  std::optional<int64_t> OwnerId;
  bool Staff = false;
};

// One who runs a game: its owner or one of the organisers it let in.
struct StaffMember {
  int64_t UserId = 0;
  std::string Username;
  std::string Email;
  bool Owner = false;
};

inline const platform::Error ErrUserNotFound("Пользователь не найден");
inline const platform::Error ErrScenarioNotFound("Сценарий не найден");
inline const platform::Error ErrGameNotFound("Игра не найдена");
inline const platform::Error ErrTeamNotFound("Команда не найдена");
inline const platform::Error ErrActionsNotFound("Ход не найден");
inline const platform::Error ErrApplicationNotFound("Улика не найдена");
inline const platform::Error ErrStaffNotFound("Пользователь не входит в число организаторов игры");

}  // namespace hollowmark::repos
