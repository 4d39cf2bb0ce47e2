/*
 * Reads and writes the moves of teams in the actions table. Methods of ActionsRepo run a statement
 * on the pool and return its result, while the Queue functions put theirs on the caller's
 * transaction and give a Pending that applies the same row readers. A struck move keeps its row
 * and has voided_at set, so statements about live moves filter on that column. Changes aimed at a
 * single move go through one check that turns "no row affected" into a not-found error.
 */
#include "internal/repos/actions_repo/actions_repo.h"

namespace hollowmark::actions_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

// In the order of the SELECT list in GetActionsCountByTeamIDs; the two change together.
enum CountColumn { kTeamID, kCount };
// The one column of RETURNING id and of the code list.
constexpr int kReturnedID = 0;
// Kept apart from kActionCode, which is the position of the code in the wider move reads.
constexpr int kCode = 0;
// Columns of the move reads; the reads of moves that count stop at kCreatedAt.
enum ActionColumn { kActionID, kActionTeamID, kActionCode, kCreatedAt, kVoidedAt, kVoidReason, kTeamName };

// Stamped when the row is written, not when its transaction began: a move
// that waited for the team's lock sorts after the one it waited for.
constexpr std::string_view kAdd =
    "INSERT INTO actions (code, team_id, missed, created_at) VALUES ($1, $2, $3, clock_timestamp()) RETURNING id";
// Struck moves count nowhere: not in the story, the counts or a take-back.
constexpr std::string_view kByTeam =
    "SELECT code FROM actions WHERE team_id = $1 AND voided_at IS NULL ORDER BY created_at ASC, id ASC";
// The inner order is the exact reverse of kByTeam, id included, so what goes is the last code that
// list shows, even when two moves share a time.
constexpr std::string_view kDeleteLast =
    "DELETE FROM actions WHERE id IN (SELECT id FROM actions WHERE team_id = $1 AND voided_at IS NULL "
    "ORDER BY created_at DESC, id DESC LIMIT 1)";

// Serves the pooled and the queued read alike, so both need the code as their first column.
Result<std::vector<std::string>> ScanCodes(const pg::Rows& rows) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) out.emplace_back(rows.GetText(r, kCode));
  return out;
}

// A statement that changed no move did not find it.
Result<void> Changed(const pg::Rows& rows) {
  // The statements checked here name live or struck moves in their WHERE, so a move in the wrong
  // state counts as not found too.
  if (rows.Affected() == 0) return Fail(repos::ErrActionsNotFound);
  return {};
}

// The columns up to kCreatedAt, and from kVoidedAt on as far as `rows` has them.
Result<std::vector<repos::Action>> ScanActions(const pg::Rows& rows) {
  // Made at full size and filled in place; a time that fails to read drops the whole list, not
  // just its row.
  std::vector<repos::Action> out(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) {
    repos::Action& a = out[static_cast<size_t>(r)];
    a.ID = rows.GetInt(r, kActionID);
    a.TeamId = rows.GetInt(r, kActionTeamID);
    a.Code = rows.GetText(r, kActionCode);
    HM_ASSIGN_OR_RETURN(a.CreatedAt, rows.GetTime(r, kCreatedAt));
    // The column count tells the reads apart: with four columns 4 > 4 is false and the move keeps
    // its default VoidedAt, with five it is read unless NULL.
    if (rows.Columns() > kVoidedAt && !rows.IsNull(r, kVoidedAt)) {
      HM_ASSIGN_OR_RETURN(a.VoidedAt, rows.GetTime(r, kVoidedAt));
    }
    // Reads of five columns stop short of this, leaving the reason and the team name at their
    // defaults.
    if (rows.Columns() > kVoidReason) a.VoidReason = rows.GetText(r, kVoidReason);
    if (rows.Columns() > kTeamName) a.TeamName = rows.GetText(r, kTeamName);
  }
  return out;
}

}  // namespace

ActionsRepo NewActionsRepo(pg::Pool& pool) { return ActionsRepo(pool); }

Result<int64_t> ActionsRepo::AddAction(Context& ctx, int64_t teamId, std::string_view code, bool missed) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kAdd, {pg::Text(code), pg::Int(teamId), pg::Bool(missed)}));
  // An INSERT of one VALUES row returns exactly one row, so row 0 is there once the query
  // succeeded.
  return rows.GetInt(0, kReturnedID);
}

// Oldest first; a team without live moves gives an empty list, not an error.
Result<std::vector<std::string>> ActionsRepo::GetActionsByTeamID(Context& ctx, int64_t teamId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kByTeam, {pg::Int(teamId)}));
  return ScanCodes(rows);
}

Result<std::map<int64_t, int64_t>> ActionsRepo::GetActionsCountByTeamIDs(Context& ctx,
                                                                          const std::vector<int64_t>& teamIds) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT team_id, count(*) FROM actions WHERE team_id = ANY($1) "
                                              "AND voided_at IS NULL GROUP BY team_id",
                                              {pg::IntArray(teamIds)}));
  // GROUP BY yields no row for a team without live moves, so such a team is missing from the map
  // rather than 0.
  std::map<int64_t, int64_t> out;
  for (int r = 0; r < rows.Count(); ++r) out[rows.GetInt(r, kTeamID)] = rows.GetInt(r, kCount);
  return out;
}

Result<std::vector<repos::Action>> ActionsRepo::GetActionsByTeamIDs(Context& ctx,
                                                                     const std::vector<int64_t>& teamIds) {
  // Sorted by team first, so the moves of one team stand together and a caller can split the list
  // in one pass.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT id, team_id, code, created_at FROM actions "
                                              "WHERE team_id = ANY($1) AND voided_at IS NULL "
                                              "ORDER BY team_id, created_at, id",
                                              {pg::IntArray(teamIds)}));
  return ScanActions(rows);
}

// One page of a game's moves, struck ones included. The caller passes the last ID it got as
// `afterId` for the next page: after IDs 3, 5 and 8 it asks with 8.
Result<std::vector<repos::Action>> ActionsRepo::GetGameActions(Context& ctx, int64_t gameId, int64_t afterId,
                                                               int32_t limit) {
  // Sorted by id and not by time, because the page boundary is an id; another order could skip
  // moves between pages.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT actions.id, actions.team_id, actions.code, actions.created_at, "
                                              "actions.voided_at, actions.void_reason, teams.name FROM actions "
                                              "JOIN teams ON teams.id = actions.team_id "
                                              "WHERE teams.game_id = $1 AND actions.id > $2 "
                                              "ORDER BY actions.id LIMIT $3",
                                              {pg::Int(gameId), pg::Int(afterId), pg::Int(limit)}));
  return ScanActions(rows);
}

// Removes the row for good, unlike striking it; a team with no live move gets the not-found error.
Result<void> ActionsRepo::DeleteLastActionByTeamId(Context& ctx, int64_t teamId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kDeleteLast, {pg::Int(teamId)}));
  return Changed(rows);
}

// The codes are read from the rows by ScanCodes once the queued statement has its result.
platform::Pending<std::vector<std::string>> QueueActionsByTeamID(pg::Tx& tx, int64_t teamId) {
  return tx.Queue(kByTeam, {pg::Int(teamId)}).Then(ScanCodes);
}

// Shares kAdd with AddAction, but the new id is dropped and no Pending goes back to the caller.
void QueueAddAction(pg::Tx& tx, int64_t teamId, std::string_view code, bool missed) {
  (void)tx.Queue(kAdd, {pg::Text(code), pg::Int(teamId), pg::Bool(missed)});
}

// The not-found error comes through the Pending, not from this call.
platform::Pending<void> QueueDeleteLastAction(pg::Tx& tx, int64_t teamId) {
  return tx.Queue(kDeleteLast, {pg::Int(teamId)}).Then(Changed);
}

// Struck moves come along, marked by VoidedAt; the reason is not selected, so VoidReason says
// nothing here.
platform::Pending<std::vector<repos::Action>> QueueAllActionsByTeamID(pg::Tx& tx, int64_t teamId) {
  return tx
      .Queue("SELECT id, team_id, code, created_at, voided_at FROM actions WHERE team_id = $1 "
             "ORDER BY created_at, id",
             {pg::Int(teamId)})
      .Then(ScanActions);
}

// The team in the WHERE keeps one team from striking another's move. A move already struck does
// not match, so its first time and reason stay.
platform::Pending<void> QueueVoidAction(pg::Tx& tx, int64_t teamId, int64_t actionId, std::string_view reason) {
  return tx
      .Queue("UPDATE actions SET voided_at = clock_timestamp(), void_reason = $3 "
             "WHERE id = $1 AND team_id = $2 AND voided_at IS NULL",
             {pg::Int(actionId), pg::Int(teamId), pg::Text(reason)})
      .Then(Changed);
}

// `missed` is the full set for the team: live moves in it become true, the others false, and an
// empty list clears them all. The last condition skips rows that already have the right value:
// with moves 1 and 2 both marked and {2} given, only 1 is written.
void QueueSetMissed(pg::Tx& tx, int64_t teamId, const std::vector<int64_t>& missed) {
  (void)tx.Queue("UPDATE actions SET missed = (id = ANY($2)) WHERE team_id = $1 AND voided_at IS NULL "
                 "AND missed <> (id = ANY($2))",
                 {pg::Int(teamId), pg::IntArray(missed)});
}

// Undoes QueueVoidAction and matches struck moves only, so restoring a live one is not found.
// created_at is untouched, which puts the move back in its old place in the story.
platform::Pending<void> QueueRestoreAction(pg::Tx& tx, int64_t teamId, int64_t actionId) {
  return tx
      .Queue("UPDATE actions SET voided_at = NULL, void_reason = '' "
             "WHERE id = $1 AND team_id = $2 AND voided_at IS NOT NULL",
             {pg::Int(actionId), pg::Int(teamId)})
      .Then(Changed);
}

}  // namespace hollowmark::actions_repo
