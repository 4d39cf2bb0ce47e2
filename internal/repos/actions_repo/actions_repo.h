#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"

namespace hollowmark::actions_repo {

// The store of the actions table, the moves of teams. Borrows the pool, which
// outlives it; keeps no other state and is safe to share between threads.
// The methods of the move path also run inside a given transaction (`q`, see
// TeamsRepo::LockTeam); their overloads without one run on the pool.
class ActionsRepo final : public game_service::actionsRepository {
 public:
  explicit ActionsRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // Stores the code exactly as given; the new key. A team key that names no
  // team fails in the database.
  platform::Result<int64_t> AddAction(platform::Context& ctx, int64_t teamId, std::string_view code);
  // The same statement on `q`, held back by a transaction until its next
  // statement or commit (Queryer::Later).
  platform::Result<void> AddAction(platform::Context& ctx, platform::pg::Queryer& q, int64_t teamId,
                                   std::string_view code) override;
  // The team's codes, oldest first; none: an empty list.
  platform::Result<std::vector<std::string>> GetActionsByTeamID(platform::Context& ctx, int64_t teamId) override {
    return GetActionsByTeamID(ctx, *pool_, teamId);
  }
  platform::Result<std::vector<std::string>> GetActionsByTeamID(platform::Context& ctx, platform::pg::Queryer& q,
                                                                int64_t teamId) override;
  // Team key to its number of moves, in one statement; a team without moves
  // has no entry.
  platform::Result<std::map<int64_t, int64_t>> GetActionsCountByTeamIDs(platform::Context& ctx,
                                                                        const std::vector<int64_t>& teamIds) override;
  // Deletes only the team's newest move. ErrActionsNotFound when it has none.
  platform::Result<void> DeleteLastActionByTeamId(platform::Context& ctx, int64_t teamId) {
    return DeleteLastActionByTeamId(ctx, *pool_, teamId);
  }
  platform::Result<void> DeleteLastActionByTeamId(platform::Context& ctx, platform::pg::Queryer& q,
                                                  int64_t teamId) override;

 private:
  platform::pg::Pool* pool_;
};

ActionsRepo NewActionsRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::actions_repo
