#include "internal/repos/scenarios_repo/scenarios_repo.h"

namespace hollowmark::scenarios_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

constexpr std::string_view kColumns =
    "scenarios.id, scenarios.name, scenarios.description, scenarios.image, scenarios.scenario, "
    "users.id, users.username, scenarios.status, scenarios.updated_at, scenarios.created_at, "
    "scenarios.published_at";

const std::string kByAuthor = std::string("SELECT ") + std::string(kColumns) +
                              " FROM scenarios LEFT JOIN users on scenarios.author_id = users.id"
                              " WHERE scenarios.author_id = $1 and is_deleted = FALSE"
                              " ORDER BY created_at DESC";
const std::string kByStatus = std::string("SELECT ") + std::string(kColumns) +
                              " FROM scenarios LEFT JOIN users on scenarios.author_id = users.id"
                              " WHERE scenarios.status = $1 and is_deleted = FALSE"
                              " ORDER BY created_at DESC";
const std::string kByID = std::string("SELECT ") + std::string(kColumns) +
                          ", scenarios.is_deleted"
                          " FROM scenarios LEFT JOIN users on scenarios.author_id = users.id"
                          " WHERE scenarios.id = $1";

std::optional<std::string> OptText(const pg::Rows& rows, int r, int c) {
  if (rows.IsNull(r, c)) return std::nullopt;
  return std::string(rows.GetText(r, c));
}

Result<repos::Scenario> Scan(const pg::Rows& rows, int r, bool with_deleted) {
  repos::Scenario s;
  s.ID = rows.GetInt(r, 0);
  s.Name = rows.GetText(r, 1);
  s.Description = OptText(rows, r, 2);
  s.Image = OptText(rows, r, 3);
  s.Scenario = rows.GetText(r, 4);
  if (!rows.IsNull(r, 5) && !rows.IsNull(r, 6)) {
    repos::User author;
    author.ID = rows.GetInt(r, 5);
    author.Username = rows.GetText(r, 6);
    s.Author = std::move(author);
  }
  s.Status = rows.GetText(r, 7);
  HM_ASSIGN_OR_RETURN(s.UpdatedAt, rows.GetTime(r, 8));
  HM_ASSIGN_OR_RETURN(s.CreatedAt, rows.GetTime(r, 9));
  if (!rows.IsNull(r, 10)) {
    HM_ASSIGN_OR_RETURN(s.PublishedAt, rows.GetTime(r, 10));
  }
  if (with_deleted) s.IsDeleted = rows.GetBool(r, 11);
  return s;
}

Result<std::vector<repos::Scenario>> ScanAll(const pg::Rows& rows) {
  std::vector<repos::Scenario> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) {
    HM_ASSIGN_OR_RETURN(auto s, Scan(rows, r, false));
    out.push_back(std::move(s));
  }
  return out;
}

Result<void> WriteStory(Context& ctx, pg::Queryer& q, int64_t id, std::string_view story) {
  HM_ASSIGN_OR_RETURN(int64_t n, q.Exec(ctx, "UPDATE scenarios SET scenario = $1, updated_at = NOW() WHERE id = $2",
                                        {pg::Text(story), pg::Int(id)}));
  if (n == 0) return Fail(repos::ErrScenarioNotFound);
  return {};
}

}  // namespace

ScenariosRepo NewScenariosRepo(pg::Pool& pool) { return ScenariosRepo(pool); }

Result<int64_t> ScenariosRepo::AddScenario(Context& ctx, std::string_view name, int64_t authorId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, "INSERT INTO scenarios (name, author_id) VALUES ($1, $2) RETURNING id",
                                              {pg::Text(name), pg::Int(authorId)}));
  return rows.GetInt(0, 0);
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
  return Scan(rows, 0, true);
}

Result<void> ScenariosRepo::UpdateScenarioByID(Context& ctx, int64_t id, std::string_view name,
                                               std::string_view description, std::string_view image) {
  HM_ASSIGN_OR_RETURN(
      int64_t n, pool_->Exec(ctx,
                             "UPDATE scenarios SET name = $1, description = $2, image = $3, updated_at = NOW() "
                             "WHERE id = $4",
                             {pg::Text(name), pg::Text(description), pg::Text(image), pg::Int(id)}));
  if (n == 0) return Fail(repos::ErrScenarioNotFound);
  return {};
}

Result<bool> ScenariosRepo::UpdateScenarioStatusByID(Context& ctx, int64_t id, std::string_view status,
                                                     bool allowPublished) {
  HM_ASSIGN_OR_RETURN(
      int64_t n,
      pool_->Exec(ctx,
                  "UPDATE scenarios SET status = $1, "
                  "published_at = CASE WHEN $1 = 'public' AND published_at IS NULL THEN NOW() ELSE published_at END, "
                  "updated_at = NOW() WHERE id = $2 AND ($3 OR status <> 'public')",
                  {pg::Text(status), pg::Int(id), pg::Bool(allowPublished)}));
  return n > 0;
}

Result<bool> ScenariosRepo::DeleteScenarioByID(Context& ctx, int64_t id, bool allowPublished) {
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx,
                                             "UPDATE scenarios SET is_deleted = TRUE "
                                             "WHERE id = $1 AND ($2 OR status <> 'public')",
                                             {pg::Int(id), pg::Bool(allowPublished)}));
  return n > 0;
}

Result<std::string> ScenariosRepo::GetStoryByScenarioID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows,
                      pool_->Query(ctx, "SELECT scenario FROM scenarios WHERE scenarios.id = $1", {pg::Int(id)}));
  if (rows.Count() == 0) return Fail(repos::ErrScenarioNotFound);
  return std::string(rows.GetText(0, 0));
}

Result<void> ScenariosRepo::UpdateStoryByScenarioID(Context& ctx, int64_t id, std::string_view story) {
  return WriteStory(ctx, *pool_, id, story);
}

Result<void> ScenariosRepo::EditStoryByScenarioID(
    Context& ctx, int64_t id, const std::function<Result<std::string>(const std::string&)>& edit) {
  HM_ASSIGN_OR_RETURN(pg::Tx tx, pool_->Begin(ctx));
  HM_ASSIGN_OR_RETURN(auto rows, tx.Query(ctx, "SELECT scenario FROM scenarios WHERE scenarios.id = $1 FOR UPDATE",
                                          {pg::Int(id)}));
  if (rows.Count() == 0) return Fail(repos::ErrScenarioNotFound);
  HM_ASSIGN_OR_RETURN(std::string story, edit(std::string(rows.GetText(0, 0))));
  HM_RETURN_IF_ERROR(WriteStory(ctx, tx, id, story));
  return tx.Commit(ctx);
}

}  // namespace hollowmark::scenarios_repo
