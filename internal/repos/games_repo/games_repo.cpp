/*
 * Stores games and their rules in PostgreSQL, each public method running a single statement on the
 * pool. Rows become games in ScanListed, which fills the fields a list shows, and ScanGame adds
 * the rest for a single game. The lists share one private helper and the status changes another. A
 * game that does not exist comes back as ErrGameNotFound, found from an empty result or an
 * affected count of zero. The status methods do not look at the current status, so which change is
 * allowed when is up to the caller.
 */
#include "internal/repos/games_repo/games_repo.h"

namespace hollowmark::games_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

// Columns of the single-game read; the list reads the first five, RETURNING
// id the first.
// GetGamePlayByID adds the scenario row's version.
enum GameColumn { kID, kName, kDescription, kStartAt, kStatus, kScenarioID, kStartedAt, kEndedAt, kScenarioVersion };

// Must keep the order of GameColumn, since the fields are read by position. The table prefix is
// needed where scenarios is joined in: a bare id would be ambiguous there. The literals join with
// the SQL around them at compile time.
#define HM_GAME_COLUMNS                                                                                     \
  "games.id, games.name, games.description, games.start_at, games.status, games.scenario_id, games.started_at, " \
  "games.ended_at"

// Keeps two cases apart: NULL is a success with an empty optional, while a time that cannot be
// read is an error.
Result<std::optional<platform::Time>> OptTime(const pg::Rows& rows, int r, int c) {
  if (rows.IsNull(r, c)) return std::optional<platform::Time>();
  HM_ASSIGN_OR_RETURN(platform::Time t, rows.GetTime(r, c));
  return std::optional<platform::Time>(t);
}

// Touches only the first five columns, so it works on the short list and on the full one. The
// scenario key and the start and end times keep their defaults in a listed game.
Result<repos::Game> ScanListed(const pg::Rows& rows, int r) {
  repos::Game g;
  g.ID = rows.GetInt(r, kID);
  g.Name = rows.GetText(r, kName);
  g.Description = rows.GetText(r, kDescription);
  HM_ASSIGN_OR_RETURN(g.StartAt, rows.GetTime(r, kStartAt));
  g.Status = rows.GetText(r, kStatus);
  return g;
}

// Columns of the rules read: the game's key, then the rules, NULL for a game
// without a row.
enum RulesColumn { kRulesGameID, kMovesOnlyWhileRunning, kEndsAt, kMaxMisses, kMissWindowSeconds, kLockoutSeconds };

// The count is checked first because everything after it reads row 0. The key is looked up by
// equality, so there is no second row to consider.
Result<repos::Game> ScanGame(const pg::Rows& rows) {
  if (rows.Count() == 0) return Fail(repos::ErrGameNotFound);
  HM_ASSIGN_OR_RETURN(repos::Game g, ScanListed(rows, 0));
  g.ScenarioId = rows.GetInt(0, kScenarioID);
  HM_ASSIGN_OR_RETURN(g.StartedAt, OptTime(rows, 0, kStartedAt));
  HM_ASSIGN_OR_RETURN(g.EndedAt, OptTime(rows, 0, kEndedAt));
  return g;
}

}  // namespace

GamesRepo NewGamesRepo(pg::Pool& pool) { return GamesRepo(pool); }

// Status and the start and end times are not given, so a new game takes the table's defaults for
// them.
Result<int64_t> GamesRepo::AddGame(Context& ctx, int64_t ownerId, std::string_view name,
                                   std::string_view description, platform::Time startAt, int32_t scenarioId) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "INSERT INTO games (name, description, start_at, scenario_id, owner_id) "
                                              "VALUES ($1, $2, $3, $4, $5) RETURNING id",
                                              {pg::Text(name), pg::Text(description), pg::TimeParam(startAt),
                                               pg::Int(scenarioId), pg::Int(ownerId)}));
  return rows.GetInt(0, kID);
}

Result<repos::Game> GamesRepo::GetGameByID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, "SELECT " HM_GAME_COLUMNS " FROM games WHERE id = $1",
                                              {pg::Int(id)}));
  return ScanGame(rows);
}

Result<repos::GamePlay> GamesRepo::GetGamePlayByID(Context& ctx, int64_t id) {
  // The LEFT JOIN keeps a game whose scenario row is absent; an inner join would report that game
  // as not found. xmin is PostgreSQL's own column with the transaction that wrote the row version,
  // so it changes when the scenario is updated. Compare it for equality only: it is not a counter.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT " HM_GAME_COLUMNS ", scenarios.xmin FROM games "
                                              "LEFT JOIN scenarios ON scenarios.id = games.scenario_id "
                                              "WHERE games.id = $1",
                                              {pg::Int(id)}));
  repos::GamePlay play;
  // Returns early when there is no game, so the version below is read from a row that exists.
  HM_ASSIGN_OR_RETURN(play.Game, ScanGame(rows));
  // NULL means that no scenario row was joined; the version then keeps its default.
  if (!rows.IsNull(0, kScenarioVersion)) play.ScenarioVersion = std::string(rows.GetText(0, kScenarioVersion));
  return play;
}

// The first five columns of GameColumn in the same order, as ScanListed expects.
#define HM_LISTED_COLUMNS "games.id, games.name, games.description, games.start_at, games.status"

Result<std::vector<repos::Game>> GamesRepo::GetGames(Context& ctx) {
  return list(ctx, "SELECT " HM_LISTED_COLUMNS " FROM games ORDER BY games.created_at DESC", {});
}

// A game without an owner is listed for every user. EXISTS, unlike a join with game_staff, yields
// each game once, even when the user is both its owner and on its staff.
Result<std::vector<repos::Game>> GamesRepo::GetGamesRunBy(Context& ctx, int64_t userId) {
  return list(ctx,
              "SELECT " HM_LISTED_COLUMNS " FROM games WHERE owner_id IS NULL OR owner_id = $1 OR EXISTS "
              "(SELECT 1 FROM game_staff WHERE game_staff.game_id = games.id AND game_staff.user_id = $1) "
              "ORDER BY games.created_at DESC",
              {pg::Int(userId)});
}

// One row that cannot be read fails the whole call; the games scanned before it are dropped, not
// returned as a partial list.
Result<std::vector<repos::Game>> GamesRepo::list(Context& ctx, std::string_view sql, const pg::Params& params) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, sql, params));
  std::vector<repos::Game> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) {
    HM_ASSIGN_OR_RETURN(auto g, ScanListed(rows, r));
    out.push_back(std::move(g));
  }
  return out;
}

// Overwrites all four fields, so the caller must pass the current value of any it wants to keep.
// Status, start and end stay as they are.
Result<void> GamesRepo::UpdateGame(Context& ctx, int64_t id, std::string_view name, std::string_view description,
                                   platform::Time startAt, int32_t scenarioId) {
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx,
                                             "UPDATE games SET name = $1, description = $2, start_at = $3, "
                                             "scenario_id = $4, updated_at = NOW() WHERE id = $5",
                                             {pg::Text(name), pg::Text(description), pg::TimeParam(startAt),
                                              pg::Int(scenarioId), pg::Int(id)}));
  if (n == 0) return Fail(repos::ErrGameNotFound);
  return {};
}

// `sql` must take the game's key as $1 and have no other parameter. A game already in the wanted
// state still counts as changed, so only a missing one fails.
Result<void> GamesRepo::change(Context& ctx, std::string_view sql, int64_t id) {
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx, sql, {pg::Int(id)}));
  if (n == 0) return Fail(repos::ErrGameNotFound);
  return {};
}

Result<void> GamesRepo::DeleteGameByID(Context& ctx, int64_t id) {
  return change(ctx, "DELETE FROM games WHERE id = $1", id);
}

// Stamps started_at anew on every call, so resuming a paused game belongs to PlayGame. Started at
// 10:00, paused at 10:20 and played at 10:30, a game keeps 10:00; a second StartGame would move it
// to 10:30.
Result<void> GamesRepo::StartGame(Context& ctx, int64_t id) {
  return change(ctx, "UPDATE games SET status = 'run', started_at = NOW(), updated_at = NOW() WHERE id = $1", id);
}

Result<void> GamesRepo::PauseGame(Context& ctx, int64_t id) {
  return change(ctx, "UPDATE games SET status = 'pause', updated_at = NOW() WHERE id = $1", id);
}

Result<void> GamesRepo::PlayGame(Context& ctx, int64_t id) {
  return change(ctx, "UPDATE games SET status = 'run', updated_at = NOW() WHERE id = $1", id);
}

// PlayGame does not clear ended_at; ResetGame does, by putting back the column's default.
Result<void> GamesRepo::FinishGame(Context& ctx, int64_t id) {
  return change(ctx, "UPDATE games SET status = 'finish', ended_at = NOW(), updated_at = NOW() WHERE id = $1", id);
}

// Both updates are one statement, so they happen together or not at all. PostgreSQL runs the one
// in WITH to its end although nothing refers to it. The affected count is that of the games update
// alone: a game without teams still gives 1, and a missing game gives 0.
Result<void> GamesRepo::ResetGame(Context& ctx, int64_t id) {
  // clock_timestamp(): a move that holds its team's lock is waited for, and
  // the misses it stored are forgiven too.
  return change(ctx,
                "WITH forgiven AS (UPDATE teams SET locked_until = NULL, misses_counted_from = clock_timestamp() "
                "WHERE game_id = $1) "
                "UPDATE games SET status = 'draft', started_at = DEFAULT, ended_at = DEFAULT, updated_at = NOW() "
                "WHERE id = $1",
                id);
}

Result<repos::GameRules> GamesRepo::GetGameRules(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT games.id, game_rules.moves_only_while_running, "
                                              "game_rules.ends_at, game_rules.max_misses, "
                                              "game_rules.miss_window_seconds, game_rules.lockout_seconds "
                                              "FROM games LEFT JOIN game_rules ON game_rules.game_id = games.id "
                                              "WHERE games.id = $1",
                                              {pg::Int(id)}));
  // Thanks to the LEFT JOIN no row can only mean no game; a game without rules still gives one
  // row.
  if (rows.Count() == 0) return Fail(repos::ErrGameNotFound);
  repos::GameRules rules;
  // This column stands for the whole rules row: NULL here means none is stored, and the defaults
  // of GameRules apply. UpdateGameRules always writes a bool to it, which keeps the test valid.
  if (rows.IsNull(0, kMovesOnlyWhileRunning)) return rules;
  rules.MovesOnlyWhileRunning = rows.GetBool(0, kMovesOnlyWhileRunning);
  HM_ASSIGN_OR_RETURN(rules.EndsAt, OptTime(rows, 0, kEndsAt));
  rules.MaxMisses = static_cast<int32_t>(rows.GetInt(0, kMaxMisses));
  rules.MissWindowSeconds = static_cast<int32_t>(rows.GetInt(0, kMissWindowSeconds));
  rules.LockoutSeconds = static_cast<int32_t>(rows.GetInt(0, kLockoutSeconds));
  return rules;
}

Result<void> GamesRepo::UpdateGameRules(Context& ctx, int64_t id, const repos::GameRules& rules) {
  // The upsert writes ends_at every time, so rules without an end time replace one stored earlier.
  pg::Param endsAt = rules.EndsAt ? pg::TimeParam(*rules.EndsAt) : pg::Param();
  // From the games row, so that a missing game inserts nothing; a game deleted
  // meanwhile fails on the reference.
  auto n = pool_->Exec(ctx,
                       "INSERT INTO game_rules (game_id, moves_only_while_running, ends_at, max_misses, "
                       "miss_window_seconds, lockout_seconds) "
                       "SELECT id, $2, $3, $4, $5, $6 FROM games WHERE id = $1 "
                       "ON CONFLICT (game_id) DO UPDATE SET moves_only_while_running = EXCLUDED.moves_only_while_running, "
                       "ends_at = EXCLUDED.ends_at, max_misses = EXCLUDED.max_misses, "
                       "miss_window_seconds = EXCLUDED.miss_window_seconds, lockout_seconds = EXCLUDED.lockout_seconds",
                       {pg::Int(id), pg::Bool(rules.MovesOnlyWhileRunning), endsAt, pg::Int(rules.MaxMisses),
                        pg::Int(rules.MissWindowSeconds), pg::Int(rules.LockoutSeconds)});
  // The game was there when the SELECT read it but gone when the reference was checked; the caller
  // gets the same answer as for a game that never existed. This test must precede the next, which
  // passes on every other error unchanged.
  if (!n && n.error().Code() == pg::kForeignKeyViolation) return Fail(repos::ErrGameNotFound);
  if (!n) return std::unexpected(n.error());
  // Inserting and updating on conflict both count 1, so 0 means that the SELECT found no game.
  if (*n == 0) return Fail(repos::ErrGameNotFound);
  return {};
}

}  // namespace hollowmark::games_repo
