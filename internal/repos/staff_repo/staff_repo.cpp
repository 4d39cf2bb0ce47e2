/*
 * Answers who runs a game by combining two sources: the single owner in games.owner_id and any
 * number of rows in game_staff. The two crew reads share one helper and differ in their SQL and in
 * the error for a missing row. Each public method sends a single statement, shaped so that its row
 * count alone tells a missing game, team, account or staff entry from an empty answer. Database
 * errors are passed on unchanged.
 */
#include "internal/repos/staff_repo/staff_repo.h"

namespace hollowmark::staff_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

// Positions in the select lists below, counted from zero. Each enum must keep the order of the
// columns in its statements, since nothing else ties the two together.
enum CrewColumn { kOwnerID, kIsStaff };
enum AccountColumn { kAccountID, kAccountUsername, kAccountEmail, kAccountRoles };
enum MemberColumn { kMemberID, kMemberUsername, kMemberEmail, kMemberOwner };

// A macro so that it joins the neighbouring string literals into one constant. The statement
// around it must have games in its FROM and the user's id as $2.
#define HM_IS_STAFF "EXISTS (SELECT 1 FROM game_staff WHERE game_staff.game_id = games.id AND game_staff.user_id = $2)"

}  // namespace

StaffRepo NewStaffRepo(pg::Pool& pool) { return StaffRepo(pool); }

// The statement must take the key as $1 and the user as $2, and return the columns of CrewColumn.
// The key is a game or a team, and missing is the error for no row.
Result<repos::GameCrew> StaffRepo::crew(Context& ctx, std::string_view sql, int64_t key, int64_t userId,
                                        const platform::Error& missing) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, sql, {pg::Int(key), pg::Int(userId)}));
  if (rows.Count() == 0) return Fail(missing);
  repos::GameCrew out;
  // A NULL owner leaves OwnerId unset, so a game without an owner is still a successful answer.
  if (!rows.IsNull(0, kOwnerID)) out.OwnerId = rows.GetInt(0, kOwnerID);
  out.Staff = rows.GetBool(0, kIsStaff);
  return out;
}

Result<repos::GameCrew> StaffRepo::GetGameCrew(Context& ctx, int64_t gameId, int64_t userId) {
  return crew(ctx, "SELECT games.owner_id, " HM_IS_STAFF " FROM games WHERE games.id = $1", gameId, userId,
              repos::ErrGameNotFound);
}

Result<repos::GameCrew> StaffRepo::GetTeamCrew(Context& ctx, int64_t teamId, int64_t userId) {
  // The inner join means a team whose game can't be found also reads as ErrTeamNotFound.
  return crew(ctx,
              "SELECT games.owner_id, " HM_IS_STAFF " FROM teams JOIN games ON games.id = teams.game_id "
              "WHERE teams.id = $1",
              teamId, userId, repos::ErrTeamNotFound);
}

Result<repos::User> StaffRepo::GetAccountByEmail(Context& ctx, std::string_view email) {
  // The jsonb roles are unpacked into a text array, which GetTextArray reads. An empty JSON array
  // gives an empty array and not NULL.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT id, username, email, "
                                              "ARRAY(SELECT jsonb_array_elements_text(roles)) FROM users "
                                              "WHERE email = $1",
                                              {pg::Text(email)}));
  if (rows.Count() == 0) return Fail(repos::ErrUserNotFound);
  repos::User u;
  u.ID = rows.GetInt(0, kAccountID);
  u.Username = rows.GetText(0, kAccountUsername);
  u.Email = rows.GetText(0, kAccountEmail);
  HM_ASSIGN_OR_RETURN(u.Roles, rows.GetTextArray(0, kAccountRoles));
  return u;
}

Result<void> StaffRepo::AddGameStaff(Context& ctx, int64_t gameId, int64_t userId) {
  // The final SELECT sees the game whether or not anything was inserted, and PostgreSQL runs the
  // insert although nothing reads from it. So the owner and a user already on the staff succeed
  // without a new row, and only a missing game gives none. IS DISTINCT FROM matters for a game
  // without an owner: a plain <> against NULL would be NULL and skip the insert.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "WITH game AS (SELECT id, owner_id FROM games WHERE id = $1), "
                                              "added AS (INSERT INTO game_staff (game_id, user_id) "
                                              "SELECT id, $2 FROM game WHERE owner_id IS DISTINCT FROM $2 "
                                              "ON CONFLICT DO NOTHING) "
                                              "SELECT 1 FROM game",
                                              {pg::Int(gameId), pg::Int(userId)}));
  if (rows.Count() == 0) return Fail(repos::ErrGameNotFound);
  return {};
}

Result<void> StaffRepo::RemoveGameStaff(Context& ctx, int64_t gameId, int64_t userId) {
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx, "DELETE FROM game_staff WHERE game_id = $1 AND user_id = $2",
                                             {pg::Int(gameId), pg::Int(userId)}));
  // A missing game, a user who isn't on its staff and the owner all end here, as none has a
  // matching row.
  if (n == 0) return Fail(repos::ErrStaffNotFound);
  return {};
}

Result<std::vector<repos::StaffMember>> StaffRepo::GetGameStaff(Context& ctx, int64_t gameId) {
  // The game's row first, with its owner's account or NULLs; then its staff.
  HM_ASSIGN_OR_RETURN(auto rows,
                      pool_->Query(ctx,
                                   "SELECT * FROM ("
                                   "SELECT users.id, users.username, users.email, TRUE, NULL::timestamptz AS since "
                                   "FROM games LEFT JOIN users ON users.id = games.owner_id WHERE games.id = $1 "
                                   "UNION ALL "
                                   "SELECT users.id, users.username, users.email, FALSE, game_staff.created_at "
                                   "FROM game_staff JOIN users ON users.id = game_staff.user_id "
                                   "WHERE game_staff.game_id = $1) AS crew "
                                   "ORDER BY since NULLS FIRST, 1",
                                   {pg::Int(gameId)}));
  // The first half of the union yields a row for any existing game, even with NULL account
  // columns, so no rows means no game.
  if (rows.Count() == 0) return Fail(repos::ErrGameNotFound);
  std::vector<repos::StaffMember> out;
  for (int r = 0; r < rows.Count(); ++r) {
    // Skipping that row lets a game nobody runs come back as an empty list instead of an error.
    if (rows.IsNull(r, kMemberID)) continue;  // no owner, or its account is gone
    out.push_back({rows.GetInt(r, kMemberID), std::string(rows.GetText(r, kMemberUsername)),
                   std::string(rows.GetText(r, kMemberEmail)), rows.GetBool(r, kMemberOwner)});
  }
  return out;
}

}  // namespace hollowmark::staff_repo
