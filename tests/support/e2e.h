#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/platform/pg/pg.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

// What the end-to-end tests share: callers with tokens, answers as JSON.
namespace hollowmark::testing {

// The body of an answer, parsed; throws when it is not JSON.
boost::json::value Json(const HttpResponse& r);
// The JSON body of a call that must answer HTTP 200. Any other status fails
// the test and reads as {"error": "HTTP <status>"}, so that checks of the
// answer fail as well.
boost::json::value Answer(HttpClient& http, std::string_view verb, const std::string& path,
                          const std::string& body = {}, const std::vector<std::string>& headers = {});
// A JSON string's text, or a marker that it is none.
std::string S(const boost::json::value& v);

// An access token for user `id` that carries `roles`, minted with the test
// stack's secret; the account itself is not looked at. Throws on failure.
std::string MintToken(int64_t id, const std::string& email, const std::vector<std::string>& roles);
// The Authorization header line that carries `token`.
std::string BearerHeader(const std::string& token);

// A user in the database and an access token for it.
struct Caller {
  int64_t id;
  std::string auth;   // the Authorization header line
  std::string token;  // the bare token, for gRPC metadata
};

// A scenario of `author` named `name`, with `places` (the API's JSON of a
// place) in the order given, published over REST; its key. A step that
// answers an error fails the test.
int64_t PublishedScenario(HttpClient& http, const Caller& author, const std::vector<boost::json::object>& places,
                          const std::string& name = "Тайна");
// What a new game says of itself beside its scenario.
struct GameFields {
  std::string name = "Игра";
  std::string description;
  std::string startAt = "2026-12-20T18:30:00Z";
};
// A game of scenario `scenarioId` made over REST by `organiser`, in draft; its
// key. An error fails the test.
int64_t NewGame(HttpClient& http, const Caller& organiser, int64_t scenarioId, const GameFields& fields = {});

// A team as its organiser registered it.
struct TeamKey {
  int64_t id;
  std::string password;
};
// Registers a team in the game over REST; a failure fails the test.
TeamKey AddTeam(HttpClient& http, const Caller& organiser, int64_t gameId, const std::string& name);
// A team's move over REST, which must answer HTTP 200; its `error`.
std::string MoveOf(HttpClient& http, const TeamKey& team, const std::string& code);
// A new user (no roles stored) with a token that carries `roles`. Throws on failure.
Caller NewCaller(platform::pg::Pool& pool, const std::vector<std::string>& roles);

// Sessions of the server in the pool's database waiting for a lock, or -1
// when they cannot be counted (which fails the test).
int LockWaiters(platform::pg::Pool& pool);
// Polls LockWaiters until it equals `want`; false after `timeout`.
bool WaitForLockWaiters(platform::pg::Pool& pool, int want,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh database, the server binary on it, and a pool of the test's own for
// its SQL. Throws when the server does not come up. Destroyed in reverse:
// pool, server, database.
struct ServerStack {
  using Env = std::map<std::string, std::optional<std::string>>;
  // The server with ServerEnv's settings, `changes` over them.
  explicit ServerStack(const Env& changes = {});
  // The same with FILE_PREFIX_DOMAIN set to `domain`.
  explicit ServerStack(const std::string& domain);

  TestDatabase db;
  ServerProcess server;
  std::unique_ptr<platform::pg::Pool> pool;
};

}  // namespace hollowmark::testing
