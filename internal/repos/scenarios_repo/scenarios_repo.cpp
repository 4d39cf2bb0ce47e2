/*
 * Reads and writes scenario rows through fixed SQL texts, either as single statements on the pool
 * or queued in one transaction behind a row lock. The selects are built from one column list, so
 * an enum value is both a column's place in the SELECT and its index when Scan reads the row. The
 * pool methods and lockedRow share the texts and parameters of the updates, so the guards on
 * public scenarios are the same on both routes. ChangeScenarioByID builds a lockedRow, which
 * queues the locking select before the caller's change can queue anything, and commits only once
 * that select has found the row.
 */
#include "internal/repos/scenarios_repo/scenarios_repo.h"

#include <array>
#include <cassert>
#include <optional>

namespace hollowmark::scenarios_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

// Where the value of a one-column result stands (a returned key, the story).
constexpr int kOnly = 0;

// The columns of a scenario, in the order the statements select them. The
// story document and its version come last: only the full read takes them,
// since the document can run to megabytes that a list or a light record never
// shows.
enum Column : int {
  kID,
  kName,
  kDescription,
  kImage,
  kAuthorID,
  kAuthorName,
  kStatus,
  kUpdatedAt,
  kCreatedAt,
  kPublishedAt,
  // Select(kIsDeleted) stops before this column: the lists test it in their WHERE, and Scan then
  // leaves IsDeleted at the record's own default.
  kIsDeleted,
  kStory,
  kVersion,
  // Not a column: it sizes the name array and, as the end given to Select, asks for every column.
  kColumnCount
};
// Must keep the enum's order, or Scan reads the wrong column. A name left out compiles and leaves
// an empty one at the end, as the size comes from the enum.
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "scenarios.id",         "scenarios.name",         "scenarios.description", "scenarios.image",
    "users.id",             "users.username",         "scenarios.status",      "scenarios.updated_at",
    "scenarios.created_at", "scenarios.published_at", "scenarios.is_deleted",  "scenarios.scenario",
    // The id of the transaction that wrote this version of the row: any
    // UPDATE writes a new version, so the story cannot change while it stays.
    "scenarios.xmin"};

// The columns before `end`.
std::string Select(Column end) {
  std::string out = "SELECT ";
  // kIsDeleted is 10, so Select(kIsDeleted) lists columns 0 to 9; kStory gives 11 columns and
  // kColumnCount all 13.
  for (int c = 0; c < end; ++c) {
    if (c > 0) out += ", ";
    out += kColumnNames[c];
  }
  // The left join keeps a scenario whose author no longer has a row; an inner join would hide it
  // from these reads.
  return out + " FROM scenarios LEFT JOIN users on scenarios.author_id = users.id";
}

// Scenarios with equal created_at come in no fixed order.
const std::string kByAuthor =
    Select(kIsDeleted) + " WHERE scenarios.author_id = $1 and is_deleted = FALSE ORDER BY created_at DESC";
const std::string kByStatus =
    Select(kIsDeleted) + " WHERE scenarios.status = $1 and is_deleted = FALSE ORDER BY created_at DESC";
// Must stay above kByIDForUpdate, which is built from it: strings of one file are initialised in
// order of definition.
const std::string kByID = Select(kStory) + " WHERE scenarios.id = $1";
const std::string kFullByID = Select(kColumnCount) + " WHERE scenarios.id = $1";
// The author's row is on the nullable side of the join and is not locked.
const std::string kByIDForUpdate = kByID + " FOR UPDATE OF scenarios";

// Keeps NULL apart from empty text: NULL gives nullopt, '' gives an empty string.
std::optional<std::string> OptText(const pg::Rows& rows, int r, Column c) {
  if (rows.IsNull(r, c)) return std::nullopt;
  return std::string(rows.GetText(r, c));
}

// One row of a scenario select; is_deleted and the story only when the select has them.
Result<repos::Scenario> Scan(const pg::Rows& rows, int r) {
  repos::Scenario s;
  s.ID = rows.GetInt(r, kID);
  s.Name = rows.GetText(r, kName);
  s.Description = OptText(rows, r, kDescription);
  s.Image = OptText(rows, r, kImage);
  // The column count tells which select ran: 10 for the lists, 11 for the light and the locked
  // read, 13 for the full one. kStory is 11, so only the full read gets past this test and the
  // next.
  if (rows.Columns() > kStory) s.Scenario = rows.GetText(r, kStory);
  if (rows.Columns() > kVersion) s.Version = rows.GetText(r, kVersion);
  // Both are NULL when the join found no user; Author then stays unset.
  if (!rows.IsNull(r, kAuthorID) && !rows.IsNull(r, kAuthorName)) {
    repos::User author;
    author.ID = rows.GetInt(r, kAuthorID);
    author.Username = rows.GetText(r, kAuthorName);
    s.Author = std::move(author);
  }
  s.Status = rows.GetText(r, kStatus);
  HM_ASSIGN_OR_RETURN(s.UpdatedAt, rows.GetTime(r, kUpdatedAt));
  HM_ASSIGN_OR_RETURN(s.CreatedAt, rows.GetTime(r, kCreatedAt));
  if (!rows.IsNull(r, kPublishedAt)) {
    HM_ASSIGN_OR_RETURN(s.PublishedAt, rows.GetTime(r, kPublishedAt));
  }
  if (rows.Columns() > kIsDeleted) s.IsDeleted = rows.GetBool(r, kIsDeleted);
  return s;
}

// One row that cannot be read fails the whole list; no rows give an empty list, not an error.
Result<std::vector<repos::Scenario>> ScanAll(const pg::Rows& rows) {
  std::vector<repos::Scenario> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) {
    HM_ASSIGN_OR_RETURN(auto s, Scan(rows, r));
    out.push_back(std::move(s));
  }
  return out;
}

// The writes and the story read, each on the pool or queued in a change's
// transaction: one text, its parameters, and what its rows mean.

constexpr std::string_view kUpdateFields =
    "UPDATE scenarios SET name = $1, description = $2, image = $3, updated_at = NOW() WHERE id = $4";
// The key is the first argument but the last parameter, $4 in kUpdateFields.
pg::Params FieldsParams(int64_t id, std::string_view name, std::string_view description, std::string_view image) {
  return {pg::Text(name), pg::Text(description), pg::Text(image), pg::Int(id)};
}

// The CASE and the WHERE see the row's old values. A public row without allowPublished matches
// nothing, even when the new status is 'public' too. Going public, draft, public keeps the first
// published_at, since it is no longer NULL the second time.
constexpr std::string_view kUpdateStatus =
    "UPDATE scenarios SET status = $1, "
    "published_at = CASE WHEN $1 = 'public' AND published_at IS NULL THEN NOW() ELSE published_at END, "
    "updated_at = NOW() WHERE id = $2 AND ($3 OR status <> 'public')";
pg::Params StatusParams(int64_t id, std::string_view status, bool allowPublished) {
  return {pg::Text(status), pg::Int(id), pg::Bool(allowPublished)};
}

// Leaves updated_at alone and does not skip rows already deleted, so a repeated deletion still
// counts as a change.
constexpr std::string_view kMarkDeleted =
    "UPDATE scenarios SET is_deleted = TRUE WHERE id = $1 AND ($2 OR status <> 'public')";
pg::Params DeletedParams(int64_t id, bool allowPublished) { return {pg::Int(id), pg::Bool(allowPublished)}; }

constexpr std::string_view kReadStory = "SELECT scenario FROM scenarios WHERE scenarios.id = $1";
constexpr std::string_view kWriteStory = "UPDATE scenarios SET scenario = $1, updated_at = NOW() WHERE id = $2";

// PostgreSQL counts the rows matched, even when the new values equal the old, so 0 means that the
// key has no row.
Result<void> Found(const pg::Rows& rows) {
  if (rows.Affected() == 0) return Fail(repos::ErrScenarioNotFound);
  return {};
}
// False stands for a missing key as well as for a guard that did not match; within a change, the
// locked record tells the two apart.
Result<bool> AnyChanged(const pg::Rows& rows) { return rows.Affected() > 0; }
Result<std::string> ScanStory(const pg::Rows& rows) {
  if (rows.Count() == 0) return Fail(repos::ErrScenarioNotFound);
  return std::string(rows.GetText(0, kOnly));
}
Result<repos::Scenario> ScanLocked(const pg::Rows& rows) {
  if (rows.Count() == 0) return Fail(repos::ErrScenarioNotFound);
  return Scan(rows, 0);
}

// The statements of one change, queued on its transaction behind the lock.
class lockedRow final : public scenarios_service::lockedScenario {
 public:
  // Queued in the initialiser so that the lock stands ahead of every statement of the change; what
  // follows works on a row that no other session can alter.
  lockedRow(pg::Tx& tx, int64_t id)
      : tx_(&tx), id_(id), record_(tx.Queue(kByIDForUpdate, {pg::Int(id)}).Then(ScanLocked)) {}

  // Hands out the one stored answer, so repeated calls do not queue the select again.
  platform::Pending<repos::Scenario> Record() override { return record_; }
  // Queued anew on each call, so it sees the writes queued before it.
  platform::Pending<std::string> Story() override { return tx_->Queue(kReadStory, {pg::Int(id_)}).Then(ScanStory); }
  // No answer is handed back: whether the row exists is told by the locked record.
  void UpdateScenario(std::string_view name, std::string_view description, std::string_view image) override {
    (void)tx_->Queue(kUpdateFields, FieldsParams(id_, name, description, image));
  }
  platform::Pending<bool> UpdateScenarioStatus(std::string_view status, bool allowPublished) override {
    return tx_->Queue(kUpdateStatus, StatusParams(id_, status, allowPublished)).Then(AnyChanged);
  }
  platform::Pending<bool> DeleteScenario(bool allowPublished) override {
    return tx_->Queue(kMarkDeleted, DeletedParams(id_, allowPublished)).Then(AnyChanged);
  }
  void UpdateStory(std::string_view story) override {
    (void)tx_->Queue(kWriteStory, {pg::Text(story), pg::Int(id_)});
  }

 private:
  // Borrowed: the transaction must outlive this object.
  pg::Tx* tx_;
  int64_t id_;
  platform::Pending<repos::Scenario> record_;
};

}  // namespace

ScenariosRepo NewScenariosRepo(pg::Pool& pool) { return ScenariosRepo(pool); }

// Gives only the name and the author; the other columns take the table's defaults.
Result<int64_t> ScenariosRepo::AddScenario(Context& ctx, std::string_view name, int64_t authorId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, "INSERT INTO scenarios (name, author_id) VALUES ($1, $2) RETURNING id",
                                              {pg::Text(name), pg::Int(authorId)}));
  return rows.GetInt(0, kOnly);
}

Result<std::vector<repos::Scenario>> ScenariosRepo::GetScenariosByAuthorID(Context& ctx, int64_t authorId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kByAuthor, {pg::Int(authorId)}));
  return ScanAll(rows);
}

Result<std::vector<repos::Scenario>> ScenariosRepo::GetScenariosByStatus(Context& ctx, std::string_view status) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kByStatus, {pg::Text(status)}));
  return ScanAll(rows);
}

Result<repos::Scenario> ScenariosRepo::GetScenarioByID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kByID, {pg::Int(id)}));
  if (rows.Count() == 0) return Fail(repos::ErrScenarioNotFound);
  return Scan(rows, 0);
}

Result<repos::Scenario> ScenariosRepo::GetFullScenarioByID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kFullByID, {pg::Int(id)}));
  if (rows.Count() == 0) return Fail(repos::ErrScenarioNotFound);
  return Scan(rows, 0);
}

Result<void> ScenariosRepo::UpdateScenarioByID(Context& ctx, int64_t id, std::string_view name,
                                               std::string_view description, std::string_view image) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kUpdateFields, FieldsParams(id, name, description, image)));
  return Found(rows);
}

Result<bool> ScenariosRepo::UpdateScenarioStatusByID(Context& ctx, int64_t id, std::string_view status,
                                                     bool allowPublished) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kUpdateStatus, StatusParams(id, status, allowPublished)));
  return AnyChanged(rows);
}

Result<bool> ScenariosRepo::DeleteScenarioByID(Context& ctx, int64_t id, bool allowPublished) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kMarkDeleted, DeletedParams(id, allowPublished)));
  return AnyChanged(rows);
}

Result<std::string> ScenariosRepo::GetStoryByScenarioID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kReadStory, {pg::Int(id)}));
  return ScanStory(rows);
}

Result<void> ScenariosRepo::UpdateStoryByScenarioID(Context& ctx, int64_t id, std::string_view story) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kWriteStory, {pg::Text(story), pg::Int(id)}));
  return Found(rows);
}

Result<void> ScenariosRepo::ChangeScenarioByID(Context& ctx, int64_t id,
                                               const scenarios_service::scenarioChange& change) {
  // An empty change is a caller's error, caught only in builds that keep assertions.
  assert(change);
  HM_ASSIGN_OR_RETURN(pg::Tx tx, pool_->Begin(ctx));
  lockedRow row(tx, id);
  // The change's own error is returned first and unchanged; leaving without Commit rolls its
  // writes back.
  HM_RETURN_IF_ERROR(change(row));
  // Asked already by any change that read something: then nothing is sent.
  HM_RETURN_IF_ERROR(row.Record().Get(ctx));
  // Writes to a missing key match 0 rows without an error, so without the check above this would
  // commit nothing and report success.
  return tx.Commit(ctx);
}

}  // namespace hollowmark::scenarios_repo
