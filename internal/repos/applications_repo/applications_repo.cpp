/*
 * Adds, reads, updates and deletes rows of the applications table, with one SQL statement per
 * operation and the values bound as parameters. The class methods run on the pool at once, while
 * the Queue functions put their statements on the caller's transaction and last only if it
 * commits. Both paths share the text of the insert and of the newest-row delete, so a change to
 * either constant changes both. Where a named row must exist, an affected count of zero becomes
 * ErrApplicationNotFound; database errors pass through as they are.
 */
#include "internal/repos/applications_repo/applications_repo.h"

namespace hollowmark::applications_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

// Columns are read by position, so each enum must keep the order of its SELECT list: name 0, image
// 1, team_id 2. A mismatch would still compile.
enum ApplicationColumn { kName, kImage, kTeamID };
enum CountColumn { kCountTeamID, kCount };
enum RowColumn { kRowID, kRowName, kRowStatus };
constexpr int kReturnedID = 0;  // of RETURNING id

// A statement that matches no row is a success to PostgreSQL; only the count tells that the clue
// was missing.
Result<void> Changed(int64_t n) {
  if (n == 0) return Fail(repos::ErrApplicationNotFound);
  return {};
}

// Has the shape that Then expects, and serves the pool's delete too, so both report a missing row
// alike.
Result<void> Deleted(const pg::Rows& rows) { return Changed(rows.Affected()); }

// Stamped when written, as moves are (see ActionsRepo::AddAction).
constexpr std::string_view kAdd =
    "INSERT INTO applications (name, image, team_id, created_at) VALUES ($1, $2, $3, clock_timestamp()) RETURNING id";
// PostgreSQL's DELETE takes no ORDER BY or LIMIT, hence the subquery. The key settles equal times:
// of rows 4 and 7 stamped alike, 7 goes.
constexpr std::string_view kDeleteNewest =
    "DELETE FROM applications WHERE id IN (SELECT id FROM applications "
    "WHERE team_id = $1 and name = $2 ORDER BY created_at DESC, id DESC LIMIT 1)";

}  // namespace

ApplicationsRepo NewApplicationsRepo(pg::Pool& pool) { return ApplicationsRepo(pool); }

Result<int64_t> ApplicationsRepo::AddApplication(Context& ctx, int64_t teamId, std::string_view name,
                                                 std::string_view image) {
  // A successful insert returns exactly one row, so row 0 can be read unchecked.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kAdd, {pg::Text(name), pg::Text(image), pg::Int(teamId)}));
  return rows.GetInt(0, kReturnedID);
}

Result<std::map<int64_t, std::vector<repos::Application>>> ApplicationsRepo::GetApplicationsByTeamIDsAndState(
    Context& ctx, const std::vector<int64_t>& teamIds, std::string_view state) {
  // An empty `teamIds` matches nothing and gives an empty map.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT name, image, team_id FROM applications "
                                              "WHERE team_id = ANY($1) and status = $2",
                                              {pg::IntArray(teamIds), pg::Text(state)}));
  std::map<int64_t, std::vector<repos::Application>> out;
  for (int r = 0; r < rows.Count(); ++r) {
    repos::Application a;
    a.Name = rows.GetText(r, kName);
    a.Image = rows.GetText(r, kImage);
    a.TeamId = rows.GetInt(r, kTeamID);
    // The key is read before push_back moves from `a`; the first row of a team creates its list.
    out[a.TeamId].push_back(std::move(a));
  }
  return out;
}

Result<std::map<int64_t, int64_t>> ApplicationsRepo::CountApplicationsByTeamIDsAndState(
    Context& ctx, const std::vector<int64_t>& teamIds, std::string_view state) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT team_id, count(*) FROM applications "
                                              "WHERE team_id = ANY($1) AND status = $2 GROUP BY team_id",
                                              {pg::IntArray(teamIds), pg::Text(state)}));
  std::map<int64_t, int64_t> out;
  for (int r = 0; r < rows.Count(); ++r) out[rows.GetInt(r, kCountTeamID)] = rows.GetInt(r, kCount);
  return out;
}

Result<void> ApplicationsRepo::UpdateApplicationStatus(Context& ctx, int64_t teamId, std::string_view name,
                                                       std::string_view status) {
  // PostgreSQL counts the rows matched, even those that had this status already, so repeating the
  // call succeeds.
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx, "UPDATE applications SET status = $1 WHERE team_id = $2 and name = $3",
                                             {pg::Text(status), pg::Int(teamId), pg::Text(name)}));
  return Changed(n);
}

Result<void> ApplicationsRepo::DeleteApplicationByTeamIdAndName(Context& ctx, int64_t teamId, std::string_view name) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kDeleteNewest, {pg::Int(teamId), pg::Text(name)}));
  return Deleted(rows);
}

void QueueAddApplication(pg::Tx& tx, int64_t teamId, std::string_view name, std::string_view image) {
  (void)tx.Queue(kAdd, {pg::Text(name), pg::Text(image), pg::Int(teamId)});
}

platform::Pending<void> QueueDeleteApplication(pg::Tx& tx, int64_t teamId, std::string_view name) {
  return tx.Queue(kDeleteNewest, {pg::Int(teamId), pg::Text(name)}).Then(Deleted);
}

// Uses the same order as kDeleteNewest: the first row listed with a given name is the one
// QueueDeleteApplication would remove.
platform::Pending<std::vector<repos::ApplicationRow>> QueueApplicationsByTeamID(pg::Tx& tx, int64_t teamId) {
  return tx
      .Queue("SELECT id, name, status FROM applications WHERE team_id = $1 ORDER BY created_at DESC, id DESC",
             {pg::Int(teamId)})
      .Then([](const pg::Rows& rows) -> Result<std::vector<repos::ApplicationRow>> {
        std::vector<repos::ApplicationRow> out;
        out.reserve(static_cast<size_t>(rows.Count()));
        for (int r = 0; r < rows.Count(); ++r) {
          out.push_back({rows.GetInt(r, kRowID), std::string(rows.GetText(r, kRowName)),
                         std::string(rows.GetText(r, kRowStatus))});
        }
        return out;
      });
}

// Keys of other teams, or of no row, are passed over without an error.
void QueueDeleteApplications(pg::Tx& tx, int64_t teamId, const std::vector<int64_t>& ids) {
  (void)tx.Queue("DELETE FROM applications WHERE team_id = $1 AND id = ANY($2)", {pg::Int(teamId), pg::IntArray(ids)});
}

}  // namespace hollowmark::applications_repo
