#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/pg/pg.h"

namespace hollowmark::testing {

// Rows that the game stores' tests build on, inserted with plain SQL so that
// a store is never its own fixture. Each throws on failure.
int64_t InsertScenario(platform::pg::Pool& pool, const std::string& name = "scenario");
// A game of a new scenario.
int64_t InsertGame(platform::pg::Pool& pool, const std::string& name = "game");
int64_t InsertTeam(platform::pg::Pool& pool, int64_t gameId, const std::string& name = "team");

}  // namespace hollowmark::testing
