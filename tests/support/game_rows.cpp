/*
 * Inserts scenario, game and team rows with literal SQL and hands back their ids. The inserts
 * share one helper, which runs the statement and turns a failed query into an exception, so a test
 * stops at its setup. A team takes the id of an existing game, while a game brings its own
 * scenario.
 */
#include "tests/support/game_rows.h"

#include <stdexcept>

namespace hollowmark::testing {
namespace {

int64_t InsertReturningID(platform::pg::Pool& pool, const char* what, const char* sql,
                          const platform::pg::Params& params) {
  platform::Context ctx;
  auto r = pool.Query(ctx, sql, params);
  if (!r) throw std::runtime_error(std::string("insert ") + what + ": " + r.error().Message());
  // Row 0, column 0 is the new id, so a statement passed in has to end with "returning id".
  return r->GetInt(0, 0);
}

}  // namespace

namespace pg = platform::pg;

int64_t InsertScenario(pg::Pool& pool, const std::string& name) {
  return InsertReturningID(pool, "scenario", "insert into scenarios (name, author_id) values ($1, 1) returning id",
                           {pg::Text(name)});
}

int64_t InsertGame(pg::Pool& pool, const std::string& name) {
  // Each call adds another scenario row, so two games made here do not share one.
  int64_t scenario = InsertScenario(pool);
  return InsertReturningID(pool, "game",
                           "insert into games (name, description, start_at, scenario_id) "
                           "values ($1, '', now(), $2) returning id",
                           {pg::Text(name), pg::Int(scenario)});
}

int64_t InsertTeam(pg::Pool& pool, int64_t gameId, const std::string& name) {
  return InsertReturningID(pool, "team",
                           "insert into teams (name, creator_id, game_id, password) "
                           "values ($1, 1, $2, 'secret') returning id",
                           {pg::Text(name), pg::Int(gameId)});
}

}  // namespace hollowmark::testing
