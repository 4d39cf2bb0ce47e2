#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"

namespace hollowmark::teams_repo {

// The store of the teams table. Borrows the pool, which outlives it; keeps no
// other state and is safe to share between threads.
//
// A team's moves are serialised on its row: the move path runs in one
// transaction that starts with LockTeam, and the methods of the moves and
// clue stores that it uses take that transaction as a
// `platform::pg::Queryer&`. Moves of different teams never wait for each other.
class TeamsRepo final : public game_service::teamsRepository {
 public:
  explicit TeamsRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // The new key. A game key that names no game fails in the database.
  platform::Result<int64_t> AddTeam(platform::Context& ctx, int64_t creatorId, int64_t gameId,
                                    std::string_view name, std::string_view password) override;
  // ID, Name, Status, Password and GameId. ErrTeamNotFound.
  platform::Result<repos::Team> GetTeamByID(platform::Context& ctx, int64_t id) override;
  // One statement: the team joined with its game and the xmin of the game's
  // scenario row, which ScenariosRepo reads as the same version.
  // ErrTeamNotFound.
  platform::Result<repos::TeamPlay> GetTeamPlayByID(platform::Context& ctx, int64_t id) override;
  // Newest first, each with ID, Name, Status and Password (GameId 0).
  platform::Result<std::vector<repos::Team>> GetTeamsByGameID(platform::Context& ctx, int64_t gameId) override;
  // ErrTeamNotFound.
  platform::Result<void> UpdateTeam(platform::Context& ctx, int64_t teamId, std::string_view name) override;
  // The team's moves and clue rows go with it. ErrTeamNotFound.
  platform::Result<void> DeleteTeam(platform::Context& ctx, int64_t teamId) override;
  // locked_until cleared and misses_counted_from set to the database's clock,
  // read after a move that holds the team's lock has ended. ErrTeamNotFound.
  platform::Result<void> ClearTeamLockout(platform::Context& ctx, int64_t teamId) override;

  // Locks the team's row (SELECT ... FOR UPDATE) until the transaction `tx`
  // ends. ErrTeamNotFound. A second transaction locking the same team waits;
  // other teams do not.
  platform::Result<void> LockTeam(platform::Context& ctx, platform::pg::Queryer& tx, int64_t teamId) override;
  // The same lock held back until the next statement on `tx`, which then
  // fails with ErrTeamNotFound when there is no such team.
  platform::Result<void> LockTeamWithNext(platform::Context& ctx, platform::pg::Queryer& tx,
                                          int64_t teamId) override;
  // GetTeamPlayByID's statement with the team's lock (FOR UPDATE OF teams),
  // held back as LockTeamWithNext is; fills `out` when it runs.
  platform::Result<void> LockTeamPlayWithNext(platform::Context& ctx, platform::pg::Queryer& tx, int64_t teamId,
                                              repos::TeamPlay& out) override;

 private:
  platform::pg::Pool* pool_;
};

TeamsRepo NewTeamsRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::teams_repo
