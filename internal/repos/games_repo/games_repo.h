#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"

namespace hollowmark::games_repo {

// The store of the games table. Borrows the pool, which outlives it; keeps no
// other state and is safe to share between threads. No statement looks at a
// game's current status: every state change is allowed from every state.
class GamesRepo final : public game_service::gamesRepository {
 public:
  explicit GamesRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // The new key. A scenario key that names no scenario fails in the database.
  platform::Result<int64_t> AddGame(platform::Context& ctx, int64_t ownerId, std::string_view name,
                                    std::string_view description, platform::Time startAt,
                                    int32_t scenarioId) override;
  // The game's own columns; Scenario and Teams stay empty. ErrGameNotFound.
  platform::Result<repos::Game> GetGameByID(platform::Context& ctx, int64_t id) override;
  // Newest first, each with ID, Name, Description, StartAt and Status only.
  platform::Result<std::vector<repos::Game>> GetGames(platform::Context& ctx) override;
  // The same of the games the user owns or is on the staff of, and those
  // without an owner.
  platform::Result<std::vector<repos::Game>> GetGamesRunBy(platform::Context& ctx, int64_t userId) override;
  // Leaves status and times alone. ErrGameNotFound.
  platform::Result<void> UpdateGame(platform::Context& ctx, int64_t id, std::string_view name,
                                    std::string_view description, platform::Time startAt, int32_t scenarioId) override;
  // Teams, their moves and clue rows go with the game. ErrGameNotFound.
  platform::Result<void> DeleteGameByID(platform::Context& ctx, int64_t id) override;

  // State changes, each ErrGameNotFound for a missing key:
  // "run" with a new start time.
  platform::Result<void> StartGame(platform::Context& ctx, int64_t id) override;
  // "pause", times kept.
  platform::Result<void> PauseGame(platform::Context& ctx, int64_t id) override;
  // "run", start time kept.
  platform::Result<void> PlayGame(platform::Context& ctx, int64_t id) override;
  // "finish" with a new end time.
  platform::Result<void> FinishGame(platform::Context& ctx, int64_t id) override;
  // "draft", start and end time cleared, and its teams' lockouts ended with
  // the misses before them forgiven, in one statement; teams, moves and
  // clues stay.
  platform::Result<void> ResetGame(platform::Context& ctx, int64_t id) override;

  // The game's rules; all off when none are stored. ErrGameNotFound.
  platform::Result<repos::GameRules> GetGameRules(platform::Context& ctx, int64_t id) override;
  // Stores the game's rules in place of any before. ErrGameNotFound.
  platform::Result<void> UpdateGameRules(platform::Context& ctx, int64_t id, const repos::GameRules& rules) override;
  // GetGameByID's columns and the xmin of the game's scenario row, which
  // ScenariosRepo reads as the same version, in one statement. ErrGameNotFound.
  platform::Result<repos::GamePlay> GetGamePlayByID(platform::Context& ctx, int64_t id) override;

 private:
  platform::Result<void> change(platform::Context& ctx, std::string_view sql, int64_t id);
  platform::Result<std::vector<repos::Game>> list(platform::Context& ctx, std::string_view sql,
                                                  const platform::pg::Params& params);
  platform::pg::Pool* pool_;
};

GamesRepo NewGamesRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::games_repo
