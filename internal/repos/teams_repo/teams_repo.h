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
// A team's moves are serialised on its row: a move or a take-back is one
// ChangeTeamByID, whose transaction locks the row first and then runs the
// statements of the moves and clue stores (actions_repo, applications_repo)
// that the change queues. Moves of different teams never wait for each other.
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
  // Newest first, each with ID, Name, Status, Password and the end of a
  // lockout in force (GameId 0).
  platform::Result<std::vector<repos::Team>> GetTeamsByGameID(platform::Context& ctx, int64_t gameId) override;
  // ErrTeamNotFound.
  platform::Result<void> UpdateTeam(platform::Context& ctx, int64_t teamId, std::string_view name) override;
  // The team's moves and clue rows go with it. ErrTeamNotFound.
  platform::Result<void> DeleteTeam(platform::Context& ctx, int64_t teamId) override;
  // locked_until cleared and misses_counted_from set to the database's clock,
  // read after a move that holds the team's lock has ended. ErrTeamNotFound.
  platform::Result<void> ClearTeamLockout(platform::Context& ctx, int64_t teamId) override;

  // One transaction: BEGIN and the lock (GetTeamPlayByID's statement with
  // FOR UPDATE OF teams) queued first, then what `change` queues on the
  // locked team (see lockedTeam), COMMIT with the writes still queued; rolled
  // back when `change`, the lock or the commit fails. ErrTeamNotFound.
  platform::Result<void> ChangeTeamByID(platform::Context& ctx, int64_t teamId,
                                        const game_service::teamChange& change) override;

 private:
  platform::pg::Pool* pool_;
};

TeamsRepo NewTeamsRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::teams_repo
