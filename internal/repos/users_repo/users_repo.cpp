/*
 * Keeps user accounts in PostgreSQL, with the roles held as a JSON array in a column of the user's
 * row. Reads pass through one row decoder, which is told by a column map where each field stands,
 * so a SELECT list and its map must change together. Single statements go straight to the pool;
 * sign-up and account deletion, which touch several tables, use a transaction and take effect only
 * if its commit succeeds. A lookup, password change or deletion that matches no user gives
 * ErrUserNotFound, while the two role changes treat it as success.
 */
#include "internal/repos/users_repo/users_repo.h"

#include <boost/json.hpp>

namespace hollowmark::users_repo {
namespace {

namespace json = boost::json;
namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

// The column order here and in kByID must match kUserColumns, since values are fetched by
// position.
constexpr std::string_view kByEmail =
    "SELECT id, username, email, password_hash, roles, is_active, created_at FROM users WHERE email = $1";
constexpr std::string_view kByID =
    "SELECT id, username, email, password_hash, roles, is_active, created_at FROM users WHERE id = $1";
// Leaves out password_hash, so the later columns stand one place further left, as kListColumns has
// them.
constexpr std::string_view kAll =
    "SELECT id, username, email, roles, is_active, created_at FROM users ORDER BY created_at DESC";

// Columns of the two single-user reads; the list has no password_hash.
struct Columns {
  int id, username, email, passwordHash, roles, isActive, createdAt;
};
constexpr Columns kUserColumns{0, 1, 2, 3, 4, 5, 6};
// -1 marks a column the query doesn't return; scan tests for it only on passwordHash.
constexpr Columns kListColumns{0, 1, 2, -1, 3, 4, 5};

// The roles list as one JSON array text.
std::string rolesJSON(const std::vector<std::string>& roles) { return json::serialize(json::value_from(roles)); }

// One bad element fails the whole value: ["a", 1] is an error, not a list of one role. An empty
// array gives an empty list.
Result<std::vector<std::string>> parseRoles(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return Fail("users: roles is not a JSON array: " + std::string(text));
  std::vector<std::string> roles;
  for (const auto& r : v.as_array()) {
    if (!r.is_string()) return Fail("users: a role is not a text: " + std::string(text));
    roles.emplace_back(r.as_string());
  }
  return roles;
}

Result<repos::User> scan(const pg::Rows& rows, int r, const Columns& c) {
  repos::User u;
  u.ID = rows.GetInt(r, c.id);
  u.Username = rows.GetText(r, c.username);
  u.Email = rows.GetText(r, c.email);
  // For rows of the list the hash stays empty, so such a User can't serve to check a password.
  if (c.passwordHash >= 0) u.PasswordHash = rows.GetText(r, c.passwordHash);
  HM_ASSIGN_OR_RETURN(u.Roles, parseRoles(rows.GetText(r, c.roles)));
  u.IsActive = rows.GetBool(r, c.isActive);
  HM_ASSIGN_OR_RETURN(u.CreatedAt, rows.GetTime(r, c.createdAt));
  return u;
}

// `sql` must take one parameter and select the columns of kUserColumns; only the first row is
// read.
Result<repos::User> getOne(Context& ctx, pg::Pool& pool, std::string_view sql, pg::Param key) {
  HM_ASSIGN_OR_RETURN(auto rows, pool.Query(ctx, sql, {std::move(key)}));
  if (rows.Count() == 0) return Fail(repos::ErrUserNotFound);
  return scan(rows, 0, kUserColumns);
}

}  // namespace

UsersRepo NewUserRepo(pg::Pool& pool) { return UsersRepo(pool); }

Result<int64_t> UsersRepo::AddUserWithAgreements(Context& ctx, std::string_view username, std::string_view email,
                                                 std::string_view passwordHash, const std::vector<std::string>& roles,
                                                 const std::vector<users_service::Agreement>& agreements) {
  // Checked before a connection is taken, so no account is created without an accepted agreement.
  if (agreements.empty()) return Fail(ErrNoAgreements);
  HM_ASSIGN_OR_RETURN(pg::Tx tx, pool_->Begin(ctx));
  // The guard and the insert are one statement. If the username or the email is taken, the SELECT
  // yields no row, nothing is inserted and RETURNING gives an empty result, which is reported as
  // ErrUserTaken below. This spares the usual case a constraint error.
  auto inserted = tx.Query(ctx,
                           "INSERT INTO users (username, email, password_hash, roles) SELECT $1, $2, $3, $4 "
                           "WHERE NOT EXISTS ( SELECT 1 FROM users WHERE username = $5 OR email = $6 ) RETURNING id",
                           {pg::Text(username), pg::Text(email), pg::Text(passwordHash), pg::Text(rolesJSON(roles)),
                            pg::Text(username), pg::Text(email)});
  // Two sign-ups at one moment may both pass the guard; the unique
  // constraints stop the second.
  if (!inserted && inserted.error().Code() == pg::kUniqueViolation) return Fail(ErrUserTaken);
  if (!inserted) return Fail(inserted.error());
  if (inserted->Count() == 0) return Fail(ErrUserTaken);
  // The id is needed at once, as a parameter of the agreement rows, which is why the insert above
  // is awaited and not queued.
  int64_t id = inserted->GetInt(0, 0);
  // With the commit, which fails with the first of them that fails.
  for (const auto& a : agreements) {
    (void)tx.Queue("INSERT INTO user_agreements (user_id, agreement_type, version, ip, user_agent) "
                   "VALUES ($1, $2, $3, $4, $5)",
                   {pg::Int(id), pg::Text(a.AgreementType), pg::Text(a.Version), pg::Text(a.IP),
                    pg::Text(a.UserAgent)});
  }
  // The user row becomes visible together with its agreements; if one of those fails, the account
  // is not created either.
  HM_RETURN_IF_ERROR(tx.Commit(ctx));
  return id;
}

Result<void> UsersRepo::UpdateUserPassword(Context& ctx, std::string_view email, std::string_view passwordHash) {
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx, "UPDATE users SET password_hash = $1 WHERE email = $2",
                                             {pg::Text(passwordHash), pg::Text(email)}));
  // The count is of matched rows, so storing the same hash again still succeeds.
  if (n == 0) return Fail(repos::ErrUserNotFound);
  return {};
}

Result<repos::User> UsersRepo::GetUserByEmail(Context& ctx, std::string_view email) {
  return getOne(ctx, *pool_, kByEmail, pg::Text(email));
}

Result<repos::User> UsersRepo::GetUserByID(Context& ctx, int64_t id) { return getOne(ctx, *pool_, kByID, pg::Int(id)); }

Result<std::vector<repos::User>> UsersRepo::GetUsers(Context& ctx) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kAll));
  std::vector<repos::User> users;
  users.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) {
    // A single row with malformed roles or an unreadable time fails the whole list; no partial
    // result is returned.
    HM_ASSIGN_OR_RETURN(auto u, scan(rows, r, kListColumns));
    users.push_back(std::move(u));
  }
  return users;
}

// The role travels as a text parameter and becomes a one-element array in
// the database, so no name is ever pasted into JSON or SQL.
Result<void> UsersRepo::AddUserRole(Context& ctx, int64_t id, std::string_view role) {
  // The containment test prevents duplicates: adding "b" to ["a"] gives ["a", "b"], and adding it
  // again matches no row. The row count is ignored, so a role already held and an unknown id both
  // return success.
  HM_RETURN_IF_ERROR(pool_->Exec(ctx,
                                 "UPDATE users SET roles = roles || jsonb_build_array($1::text) "
                                 "WHERE id = $2 AND NOT roles @> jsonb_build_array($1::text)",
                                 {pg::Text(role), pg::Int(id)}));
  return {};
}

Result<void> UsersRepo::DeleteUserRole(Context& ctx, int64_t id, std::string_view role) {
  // The jsonb minus operator drops the elements equal to the text and leaves the array as it is
  // when there are none, so repeating the call does no harm.
  HM_RETURN_IF_ERROR(
      pool_->Exec(ctx, "UPDATE users SET roles = roles - $1::text WHERE id = $2", {pg::Text(role), pg::Int(id)}));
  return {};
}

Result<void> UsersRepo::DeleteUser(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(pg::Tx tx, pool_->Begin(ctx));
  // All three in one round trip, in this order.
  (void)tx.Queue("DELETE FROM refresh_tokens WHERE user_id = $1", {pg::Int(id)});
  // The agreement rows stay as an anonymous record that some account
  // accepted a version, without the account, its address or user agent.
  (void)tx.Queue("UPDATE user_agreements SET user_id = NULL, ip = NULL, user_agent = NULL WHERE user_id = $1",
                 {pg::Int(id)});
  // Exec, unlike Queue, waits for the result, and the count tells whether the user existed.
  HM_ASSIGN_OR_RETURN(int64_t n, tx.Exec(ctx, "DELETE FROM users WHERE id = $1", {pg::Int(id)}));
  // Returning without Commit rolls back the two queued statements too, so for an unknown id
  // nothing changes.
  if (n == 0) return Fail(repos::ErrUserNotFound);
  return tx.Commit(ctx);
}

}  // namespace hollowmark::users_repo
