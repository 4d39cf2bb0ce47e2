/*
 * Reads and writes scenario rows. One list of columns produces the record selects, and Scan
 * decodes their rows by the same positions. The write helpers run on any pg::Queryer, so the
 * repo's single-statement methods and the writes inside a transaction share their SQL.
 * ChangeScenarioByID joins the two sides: it locks and reads the row, hands the record and a
 * lockedRow to the callback, and commits only when that succeeds.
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
  // The last column of the light read. The lists stop just before it, since their WHERE clause
  // already fixes it to FALSE.
  kIsDeleted,
  kStory,
  kVersion,
  // Doubles as the `end` that selects every column and as the size of kColumnNames.
  kColumnCount
};
// Must follow the order of Column entry by entry. The compiler rejects too many names but not too
// few or swapped ones: a missing name would leave an empty item in the select list, and swapped
// ones would decode into the wrong fields.
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "scenarios.id",         "scenarios.name",         "scenarios.description", "scenarios.image",
    "users.id",             "users.username",         "scenarios.status",      "scenarios.updated_at",
    "scenarios.created_at", "scenarios.published_at", "scenarios.is_deleted",  "scenarios.scenario",
    // The id of the transaction that wrote this version of the row: any
    // UPDATE writes a new version, so the story cannot change while it stays.
    "scenarios.xmin"};

// The columns before `end`.
std::string Select(Column end) {
  // The enum value is used as a count: Select(kIsDeleted) takes the 10 columns 0 to 9,
  // Select(kStory) takes 11, and Select(kColumnCount) all 13.
  std::string out = "SELECT ";
  for (int c = 0; c < end; ++c) {
    if (c > 0) out += ", ";
    out += kColumnNames[c];
  }
  // The left join keeps a scenario that has no matching user; its author columns come back null.
  return out + " FROM scenarios LEFT JOIN users on scenarios.author_id = users.id";
}

// is_deleted stands unqualified in the WHERE clause, so a column of that name in users would make
// the statement ambiguous. created_at in ORDER BY means the selected column, scenarios.created_at.
const std::string kByAuthor =
    Select(kIsDeleted) + " WHERE scenarios.author_id = $1 and is_deleted = FALSE ORDER BY created_at DESC";
const std::string kByStatus =
    Select(kIsDeleted) + " WHERE scenarios.status = $1 and is_deleted = FALSE ORDER BY created_at DESC";
// Does not filter out deleted rows; the caller learns of the deletion from IsDeleted. It must stay
// above kByIDForUpdate, which is built from it during initialisation in the order of definition.
const std::string kByID = Select(kStory) + " WHERE scenarios.id = $1";
const std::string kFullByID = Select(kColumnCount) + " WHERE scenarios.id = $1";
// The author's row is on the nullable side of the join and is not locked.
const std::string kByIDForUpdate = kByID + " FOR UPDATE OF scenarios";

// Keeps a null column apart from an empty text: null gives no value, '' gives an empty string.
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
  // The number of columns tells which select produced the row. With 11 columns the last index is
  // 10, so 11 > kStory (11) is false and the story stays empty; with 13, both the story and the
  // version are read.
  if (rows.Columns() > kStory) s.Scenario = rows.GetText(r, kStory);
  if (rows.Columns() > kVersion) s.Version = rows.GetText(r, kVersion);
  // Both are null when the join found no user, and then Author stays empty instead of holding a
  // user with ID 0.
  if (!rows.IsNull(r, kAuthorID) && !rows.IsNull(r, kAuthorName)) {
    repos::User author;
    author.ID = rows.GetInt(r, kAuthorID);
    author.Username = rows.GetText(r, kAuthorName);
    s.Author = std::move(author);
  }
  s.Status = rows.GetText(r, kStatus);
  // Times are the columns whose decoding can fail, which is why Scan returns a Result.
  HM_ASSIGN_OR_RETURN(s.UpdatedAt, rows.GetTime(r, kUpdatedAt));
  HM_ASSIGN_OR_RETURN(s.CreatedAt, rows.GetTime(r, kCreatedAt));
  if (!rows.IsNull(r, kPublishedAt)) {
    HM_ASSIGN_OR_RETURN(s.PublishedAt, rows.GetTime(r, kPublishedAt));
  }
  // A list row has 10 columns and keeps the default false, which is correct because lists select
  // only rows that are not deleted.
  if (rows.Columns() > kIsDeleted) s.IsDeleted = rows.GetBool(r, kIsDeleted);
  return s;
}

Result<std::vector<repos::Scenario>> ScanAll(const pg::Rows& rows) {
  std::vector<repos::Scenario> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) {
    // One row that cannot be decoded fails the whole list; no partial list is returned.
    HM_ASSIGN_OR_RETURN(auto s, Scan(rows, r));
    out.push_back(std::move(s));
  }
  return out;
}

// The writes, each on the pool or inside a change's transaction.

Result<void> UpdateFields(Context& ctx, pg::Queryer& q, int64_t id, std::string_view name,
                          std::string_view description, std::string_view image) {
  // PostgreSQL counts the rows that matched, even when the new values equal the old, so 0 means
  // that the key does not exist.
  HM_ASSIGN_OR_RETURN(int64_t n, q.Exec(ctx,
                                        "UPDATE scenarios SET name = $1, description = $2, image = $3, "
                                        "updated_at = NOW() WHERE id = $4",
                                        {pg::Text(name), pg::Text(description), pg::Text(image), pg::Int(id)}));
  if (n == 0) return Fail(repos::ErrScenarioNotFound);
  return {};
}

// The guard is part of the UPDATE and looks at the status the row has now, so no other write can
// slip in between check and change. With allowPublished false, a public row matches nothing and
// keeps all its values. published_at is set on the first move to 'public' only: a scenario that
// leaves that status and returns keeps its first date.
Result<bool> UpdateStatus(Context& ctx, pg::Queryer& q, int64_t id, std::string_view status, bool allowPublished) {
  HM_ASSIGN_OR_RETURN(
      int64_t n,
      q.Exec(ctx,
             "UPDATE scenarios SET status = $1, "
             "published_at = CASE WHEN $1 = 'public' AND published_at IS NULL THEN NOW() ELSE published_at END, "
             "updated_at = NOW() WHERE id = $2 AND ($3 OR status <> 'public')",
             {pg::Text(status), pg::Int(id), pg::Bool(allowPublished)}));
  // False covers both a missing key and a public row that was refused; a caller who must tell them
  // apart has to read the row.
  return n > 0;
}

// The row and its story stay in the table. updated_at is left alone, and marking an already
// deleted row matches again and returns true.
Result<bool> MarkDeleted(Context& ctx, pg::Queryer& q, int64_t id, bool allowPublished) {
  HM_ASSIGN_OR_RETURN(int64_t n, q.Exec(ctx,
                                        "UPDATE scenarios SET is_deleted = TRUE "
                                        "WHERE id = $1 AND ($2 OR status <> 'public')",
                                        {pg::Int(id), pg::Bool(allowPublished)}));
  return n > 0;
}

Result<std::string> ReadStory(Context& ctx, pg::Queryer& q, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows, q.Query(ctx, "SELECT scenario FROM scenarios WHERE scenarios.id = $1", {pg::Int(id)}));
  if (rows.Count() == 0) return Fail(repos::ErrScenarioNotFound);
  return std::string(rows.GetText(0, kOnly));
}

// The write also gives the row a new xmin, so a Version from an earlier full read no longer
// matches, even if the text is the same.
Result<void> WriteStory(Context& ctx, pg::Queryer& q, int64_t id, std::string_view story) {
  HM_ASSIGN_OR_RETURN(int64_t n, q.Exec(ctx, "UPDATE scenarios SET scenario = $1, updated_at = NOW() WHERE id = $2",
                                        {pg::Text(story), pg::Int(id)}));
  if (n == 0) return Fail(repos::ErrScenarioNotFound);
  return {};
}

// The writes of one change, on its transaction and its locked row.
class lockedRow final : public scenarios_service::lockedScenario {
 public:
  // Borrows the transaction, so it must not be kept after the callback returns.
  lockedRow(pg::Tx& tx, int64_t id) : tx_(&tx), id_(id) {}

  Result<void> UpdateScenario(Context& ctx, std::string_view name, std::string_view description,
                              std::string_view image) override {
    return UpdateFields(ctx, *tx_, id_, name, description, image);
  }
  Result<bool> UpdateScenarioStatus(Context& ctx, std::string_view status, bool allowPublished) override {
    return UpdateStatus(ctx, *tx_, id_, status, allowPublished);
  }
  Result<bool> DeleteScenario(Context& ctx, bool allowPublished) override {
    return MarkDeleted(ctx, *tx_, id_, allowPublished);
  }
  // Runs on the same transaction, so it sees a story that UpdateStory wrote earlier in this
  // change, before any commit.
  Result<std::string> GetStory(Context& ctx) override { return ReadStory(ctx, *tx_, id_); }
  Result<void> UpdateStory(Context& ctx, std::string_view story) override { return WriteStory(ctx, *tx_, id_, story); }

 private:
  pg::Tx* tx_;
  int64_t id_;
};

}  // namespace

ScenariosRepo NewScenariosRepo(pg::Pool& pool) { return ScenariosRepo(pool); }

Result<int64_t> ScenariosRepo::AddScenario(Context& ctx, std::string_view name, int64_t authorId) {
  // Only the name and the author are given; the other columns take the table's defaults. A
  // successful insert of one row returns one row, so row 0 exists.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, "INSERT INTO scenarios (name, author_id) VALUES ($1, $2) RETURNING id",
                                              {pg::Text(name), pg::Int(authorId)}));
  return rows.GetInt(0, kOnly);
}

Result<std::vector<repos::Scenario>> ScenariosRepo::GetScenariosByAuthorID(Context& ctx, int64_t authorId) {
  // An author without scenarios gives an empty list, not an error.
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
  // The pool stands in for the transaction here, so the statement takes effect by itself, without
  // the row having been locked or read first.
  return UpdateFields(ctx, *pool_, id, name, description, image);
}

Result<bool> ScenariosRepo::UpdateScenarioStatusByID(Context& ctx, int64_t id, std::string_view status,
                                                     bool allowPublished) {
  return UpdateStatus(ctx, *pool_, id, status, allowPublished);
}

Result<bool> ScenariosRepo::DeleteScenarioByID(Context& ctx, int64_t id, bool allowPublished) {
  return MarkDeleted(ctx, *pool_, id, allowPublished);
}

Result<std::string> ScenariosRepo::GetStoryByScenarioID(Context& ctx, int64_t id) {
  return ReadStory(ctx, *pool_, id);
}

Result<void> ScenariosRepo::UpdateStoryByScenarioID(Context& ctx, int64_t id, std::string_view story) {
  return WriteStory(ctx, *pool_, id, story);
}

Result<void> ScenariosRepo::ChangeScenarioByID(Context& ctx, int64_t id,
                                               const scenarios_service::scenarioChange& change) {
  assert(change);
  // Each return before Commit leaves the transaction uncommitted, and its writes are then rolled
  // back.
  HM_ASSIGN_OR_RETURN(pg::Tx tx, pool_->Begin(ctx));
  // The lock comes before any decision. A second change of the same row waits here until the first
  // has ended and then reads what that one committed, so the callback never decides on values that
  // another change is about to replace.
  HM_ASSIGN_OR_RETURN(auto rows, tx.Query(ctx, kByIDForUpdate, {pg::Int(id)}));
  if (rows.Count() == 0) return Fail(repos::ErrScenarioNotFound);
  HM_ASSIGN_OR_RETURN(repos::Scenario record, Scan(rows, 0));
  // `record` is the row as it was when locked; writes through `row` do not update it.
  lockedRow row(tx, id);
  // The callback must write through `row`. Updating the same scenario through the repo's own
  // methods would use another connection, which would wait for the lock held here while this
  // transaction waits for the callback.
  HM_RETURN_IF_ERROR(change(record, row));
  return tx.Commit(ctx);
}

}  // namespace hollowmark::scenarios_repo
