/*
 * Stores and reads the organisers' messages, each method working on the borrowed pool and handing
 * a failed query straight back to its caller. Both reads select the same four columns and pass
 * their rows to one scanner, which finds values by position. A message to all teams is NULL in the
 * table and team 0 in the records and parameters.
 */
#include "internal/repos/messages_repo/messages_repo.h"

namespace hollowmark::messages_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

// Follows the select lists of both reads; reorder one and the enum and the other list must change
// with it.
enum MessageColumn { kID, kTeamID, kText, kCreatedAt };
constexpr int kReturnedID = 0;  // of RETURNING id

// Every row that holds a message; a NULL key is the row of a game without one.
Result<std::vector<repos::Message>> Scan(const pg::Rows& rows) {
  std::vector<repos::Message> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) {
    if (rows.IsNull(r, kID)) continue;
    repos::Message& m = out.emplace_back();
    m.ID = rows.GetInt(r, kID);
    // 0 is also what AddMessage takes for a message to all.
    m.TeamId = rows.IsNull(r, kTeamID) ? 0 : rows.GetInt(r, kTeamID);
    m.Text = rows.GetText(r, kText);
    HM_ASSIGN_OR_RETURN(m.CreatedAt, rows.GetTime(r, kCreatedAt));
  }
  return out;
}

}  // namespace

MessagesRepo NewMessagesRepo(pg::Pool& pool) { return MessagesRepo(pool); }

Result<int64_t> MessagesRepo::AddMessage(Context& ctx, int64_t gameId, int64_t teamId, std::string_view text) {
  // For team 0 the row of the game passes with teams.id NULL, and that NULL is stored. For a team
  // of another game the join finds nothing, the WHERE drops the row, and nothing is inserted.
  HM_ASSIGN_OR_RETURN(auto rows,
                      pool_->Query(ctx,
                                   "INSERT INTO game_messages (game_id, team_id, text) "
                                   "SELECT games.id, teams.id, $3::text FROM games "
                                   "LEFT JOIN teams ON teams.id = $2 AND teams.game_id = games.id "
                                   "WHERE games.id = $1 AND ($2 = 0 OR teams.id IS NOT NULL) RETURNING id",
                                   {pg::Int(gameId), pg::Int(teamId), pg::Text(text)}));
  if (rows.Count() == 1) return rows.GetInt(0, kReturnedID);
  // Nothing written: tell a missing game from a team of another game.
  HM_ASSIGN_OR_RETURN(auto game, pool_->Query(ctx, "SELECT 1 FROM games WHERE id = $1", {pg::Int(gameId)}));
  return Fail(game.Count() == 0 ? repos::ErrGameNotFound : repos::ErrTeamNotFound);
}

Result<std::vector<repos::Message>> MessagesRepo::GetMessagesByGameID(Context& ctx, int64_t gameId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT game_messages.id, game_messages.team_id, game_messages.text, "
                                              "game_messages.created_at FROM games "
                                              "LEFT JOIN game_messages ON game_messages.game_id = games.id "
                                              "WHERE games.id = $1 ORDER BY game_messages.id",
                                              {pg::Int(gameId)}));
  // The left join keeps a game without messages as one row, so zero rows can only mean no game.
  if (rows.Count() == 0) return Fail(repos::ErrGameNotFound);
  return Scan(rows);
}

Result<std::vector<repos::Message>> MessagesRepo::GetTeamMessages(Context& ctx, int64_t gameId, int64_t teamId,
                                                                  int64_t afterId) {
  // Never consults games: a missing game gives an empty list, not an error. `afterId` itself is
  // excluded, so a reader can pass the last key it has seen.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT id, team_id, text, created_at FROM game_messages "
                                              "WHERE game_id = $1 AND (team_id IS NULL OR team_id = $2) "
                                              "AND id > $3 ORDER BY id",
                                              {pg::Int(gameId), pg::Int(teamId), pg::Int(afterId)}));
  return Scan(rows);
}

}  // namespace hollowmark::messages_repo
