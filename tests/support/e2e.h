#pragma once

#include <cstdint>
#include <memory>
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
// A JSON string's text, or a marker that it is none.
std::string S(const boost::json::value& v);

// A user in the database and an access token for it.
struct Caller {
  int64_t id;
  std::string auth;  // the Authorization header line
};
// A new user (no roles stored) with a token that carries `roles`, minted with
// the test stack's secret. Throws on failure.
Caller NewCaller(platform::pg::Pool& pool, const std::vector<std::string>& roles);

// A fresh database, the server binary on it with FILE_PREFIX_DOMAIN set to
// `domain`, and a pool of the test's own for its SQL. Throws when the server
// does not come up. Destroyed in reverse: pool, server, database.
struct ServerStack {
  explicit ServerStack(const std::string& domain);

  TestDatabase db;
  ServerProcess server;
  std::unique_ptr<platform::pg::Pool> pool;
};

}  // namespace hollowmark::testing
