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
// functions below; the class runs the same statements on the pool. A struck
// move (voided_at set) stays in the table for the game's log; every other
// read leaves it out, as if it had never been made.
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
  // The moves that count of these teams (ID, TeamId, Code, CreatedAt), in
  // one statement: by team key, each team's in the order they were made.
  platform::Result<std::vector<repos::Action>> GetActionsByTeamIDs(platform::Context& ctx,
                                                                   const std::vector<int64_t>& teamIds) override;
  // Every field, struck moves too: the game's moves by key after `afterId`,
  // at most `limit`.
  platform::Result<std::vector<repos::Action>> GetGameActions(platform::Context& ctx, int64_t gameId,
                                                              int64_t afterId, int32_t limit) override;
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
// Every move of the team, struck ones too (ID, TeamId, Code, CreatedAt,
// VoidedAt), in the order they were made.
platform::Pending<std::vector<repos::Action>> QueueAllActionsByTeamID(platform::pg::Tx& tx, int64_t teamId);
// Strikes a move of the team that counts, now, for `reason`; or undoes the
// strike of one that is struck. ErrActionsNotFound when there is no such move.
platform::Pending<void> QueueVoidAction(platform::pg::Tx& tx, int64_t teamId, int64_t actionId,
                                        std::string_view reason);
platform::Pending<void> QueueRestoreAction(platform::pg::Tx& tx, int64_t teamId, int64_t actionId);
// Marks the team's moves that count as missed exactly when they are among `missed`.
void QueueSetMissed(platform::pg::Tx& tx, int64_t teamId, const std::vector<int64_t>& missed);

}  // namespace hollowmark::actions_repo
