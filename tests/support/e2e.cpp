#include "tests/support/e2e.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace hollowmark::testing {

boost::json::value Json(const HttpResponse& r) { return boost::json::parse(r.body); }

std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<" + boost::json::serialize(v) + ">";
}

Caller NewCaller(platform::pg::Pool& pool, const std::vector<std::string>& roles) {
  static std::atomic<int> n{0};
  std::string name = "u" + std::to_string(++n) + "_" + std::to_string(getpid());
  int64_t id = InsertUser(pool, name, "[]");
  auto jwt = processor_jwt::NewProcessor(kTestJwtSecret);
  if (!jwt) throw std::runtime_error(jwt.error().Message());
  auto token = (*jwt)->GenerateAccessToken(id, name + "@example.org", roles);
  if (!token) throw std::runtime_error(token.error().Message());
  return {id, "Authorization: Bearer " + *token};
}

}  // namespace hollowmark::testing
