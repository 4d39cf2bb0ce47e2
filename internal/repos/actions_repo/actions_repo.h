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
// The statements of the move path run inside a team's locked change
// (TeamsRepo::ChangeTeamByID), queued on its transaction by the Queue
// functions below; the class runs the same statements on the pool.
class ActionsRepo final : public game_service::actionsRepository {
 public:
  explicit ActionsRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // Stores the code exactly as given, and whether it missed; the new key. A
  // team key that names no team fails in the database.
  platform::Result<int64_t> AddAction(platform::Context& ctx, int64_t teamId, std::string_view code,
                                      bool missed = false);
  // The team's codes, oldest first; none: an empty list.
  platform::Result<std::vector<std::string>> GetActionsByTeamID(platform::Context& ctx, int64_t teamId) override;
  // Team key to its number of moves, in one statement; a team without moves
  // has no entry.
  platform::Result<std::map<int64_t, int64_t>> GetActionsCountByTeamIDs(platform::Context& ctx,
                                                                        const std::vector<int64_t>& teamIds) override;
  // Deletes only the team's newest move. ErrActionsNotFound when it has none.
  platform::Result<void> DeleteLastActionByTeamId(platform::Context& ctx, int64_t teamId);

 private:
  platform::pg::Pool* pool_;
};

ActionsRepo NewActionsRepo(platform::pg::Pool& pool);

// The statements of ActionsRepo queued on a transaction (see pg::Tx::Queue):
// GetActionsByTeamID, AddAction and DeleteLastActionByTeamId, with the same
// results and errors.
platform::Pending<std::vector<std::string>> QueueActionsByTeamID(platform::pg::Tx& tx, int64_t teamId);
void QueueAddAction(platform::pg::Tx& tx, int64_t teamId, std::string_view code, bool missed);
platform::Pending<void> QueueDeleteLastAction(platform::pg::Tx& tx, int64_t teamId);

}  // namespace hollowmark::actions_repo
