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
    "INSERT INTO actions (code, team_id, missed, created_at) VALUES ($1, $2, $3, clock_timestamp()) RETURNING id";
constexpr std::string_view kByTeam = "SELECT code FROM actions WHERE team_id = $1 ORDER BY created_at ASC, id ASC";
constexpr std::string_view kDeleteLast =
    "DELETE FROM actions WHERE id IN (SELECT id FROM actions WHERE team_id = $1 "
    "ORDER BY created_at DESC, id DESC LIMIT 1)";

Result<std::vector<std::string>> ScanCodes(const pg::Rows& rows) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) out.emplace_back(rows.GetText(r, kCode));
  return out;
}

Result<void> Deleted(const pg::Rows& rows) {
  if (rows.Affected() == 0) return Fail(repos::ErrActionsNotFound);
  return {};
}

}  // namespace

ActionsRepo NewActionsRepo(pg::Pool& pool) { return ActionsRepo(pool); }

Result<int64_t> ActionsRepo::AddAction(Context& ctx, int64_t teamId, std::string_view code, bool missed) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kAdd, {pg::Text(code), pg::Int(teamId), pg::Bool(missed)}));
  return rows.GetInt(0, kReturnedID);
}

Result<std::vector<std::string>> ActionsRepo::GetActionsByTeamID(Context& ctx, int64_t teamId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kByTeam, {pg::Int(teamId)}));
  return ScanCodes(rows);
}

Result<std::map<int64_t, int64_t>> ActionsRepo::GetActionsCountByTeamIDs(Context& ctx,
                                                                          const std::vector<int64_t>& teamIds) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT team_id, count(*) FROM actions WHERE team_id = ANY($1) "
                                              "GROUP BY team_id",
                                              {pg::IntArray(teamIds)}));
  std::map<int64_t, int64_t> out;
  for (int r = 0; r < rows.Count(); ++r) out[rows.GetInt(r, kTeamID)] = rows.GetInt(r, kCount);
  return out;
}

Result<void> ActionsRepo::DeleteLastActionByTeamId(Context& ctx, int64_t teamId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kDeleteLast, {pg::Int(teamId)}));
  return Deleted(rows);
}

platform::Pending<std::vector<std::string>> QueueActionsByTeamID(pg::Tx& tx, int64_t teamId) {
  return tx.Queue(kByTeam, {pg::Int(teamId)}).Then(ScanCodes);
}

void QueueAddAction(pg::Tx& tx, int64_t teamId, std::string_view code, bool missed) {
  (void)tx.Queue(kAdd, {pg::Text(code), pg::Int(teamId), pg::Bool(missed)});
}

platform::Pending<void> QueueDeleteLastAction(pg::Tx& tx, int64_t teamId) {
  return tx.Queue(kDeleteLast, {pg::Int(teamId)}).Then(Deleted);
}

}  // namespace hollowmark::actions_repo
