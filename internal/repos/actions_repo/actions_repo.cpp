/*
 * Runs the SQL for the actions table, on the pool or on a Queryer the caller passes, so that a
 * statement can join the caller's transaction. Values are bound as parameters, and a database
 * error returns early. Writing stamps each move with a time, and listing and deletion both sort by
 * that time and then by id, so the move deleted is the last one listed.
 */
#include "internal/repos/actions_repo/actions_repo.h"

namespace hollowmark::actions_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

enum CountColumn { kTeamID, kCount };
// The one column of RETURNING id and of the code list.
constexpr int kReturnedID = 0;
constexpr int kCode = 0;

// Stamped when the row is written, not when its transaction began: a move
// that waited for the team's lock sorts after the one it waited for.
constexpr std::string_view kAdd =
    "INSERT INTO actions (code, team_id, created_at) VALUES ($1, $2, clock_timestamp()) RETURNING id";

}  // namespace

ActionsRepo NewActionsRepo(pg::Pool& pool) { return ActionsRepo(pool); }

Result<int64_t> ActionsRepo::AddAction(Context& ctx, int64_t teamId, std::string_view code) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kAdd, {pg::Text(code), pg::Int(teamId)}));
  // A successful INSERT of one VALUES row returns exactly one row, so row 0 needs no check.
  return rows.GetInt(0, kReturnedID);
}

Result<void> ActionsRepo::AddAction(Context& ctx, pg::Queryer& q, int64_t teamId, std::string_view code) {
  // Success here does not yet mean a stored row: in a transaction, an unknown team may fail only
  // at a later statement or at the commit.
  return q.Later(ctx, kAdd, {pg::Text(code), pg::Int(teamId)});
}

Result<std::vector<std::string>> ActionsRepo::GetActionsByTeamID(Context& ctx, pg::Queryer& q, int64_t teamId) {
  HM_ASSIGN_OR_RETURN(auto rows, q.Query(ctx,
                                         "SELECT code FROM actions WHERE team_id = $1 ORDER BY created_at ASC, id ASC",
                                         {pg::Int(teamId)}));
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) out.emplace_back(rows.GetText(r, kCode));
  return out;
}

Result<std::map<int64_t, int64_t>> ActionsRepo::GetActionsCountByTeamIDs(Context& ctx,
                                                                          const std::vector<int64_t>& teamIds) {
  // One array parameter serves a list of any length; an empty list matches no row and gives an
  // empty map.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT team_id, count(*) FROM actions WHERE team_id = ANY($1) "
                                              "GROUP BY team_id",
                                              {pg::IntArray(teamIds)}));
  std::map<int64_t, int64_t> out;
  for (int r = 0; r < rows.Count(); ++r) out[rows.GetInt(r, kTeamID)] = rows.GetInt(r, kCount);
  return out;
}

Result<void> ActionsRepo::DeleteLastActionByTeamId(Context& ctx, pg::Queryer& q, int64_t teamId) {
  // DELETE has no ORDER BY or LIMIT in PostgreSQL, so the inner SELECT picks the row; n is 0 or 1.
  HM_ASSIGN_OR_RETURN(int64_t n, q.Exec(ctx,
                                        "DELETE FROM actions WHERE id IN (SELECT id FROM actions WHERE team_id = $1 "
                                        "ORDER BY created_at DESC, id DESC LIMIT 1)",
                                        {pg::Int(teamId)}));
  if (n == 0) return Fail(repos::ErrActionsNotFound);
  return {};
}

}  // namespace hollowmark::actions_repo
