#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/platform/pg/pg.h"
#include "tests/support/http_client.h"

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

}  // namespace hollowmark::testing
