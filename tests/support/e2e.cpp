#include "tests/support/e2e.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "internal/modules/processor_jwt/processor_jwt.h"

namespace hollowmark::testing {

boost::json::value Json(const HttpResponse& r) { return boost::json::parse(r.body); }

boost::json::value Answer(HttpClient& http, std::string_view verb, const std::string& path, const std::string& body,
                          const std::vector<std::string>& headers) {
  auto r = http.Do(verb, path, body, headers);
  EXPECT_EQ(r.status, 200) << verb << " " << path << ": " << r.body;
  return r.status == 200 ? Json(r) : boost::json::value{{"error", "HTTP " + std::to_string(r.status)}};
}

std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<" + boost::json::serialize(v) + ">";
}

TeamKey AddTeam(HttpClient& http, const Caller& organiser, int64_t gameId, const std::string& name) {
  auto r = Answer(http, "POST", "/api/teams",
                  boost::json::serialize(boost::json::object{{"gameId", gameId}, {"name", name}}), {organiser.auth});
  EXPECT_EQ(S(r.at("error")), "");
  return r.at("id").is_int64() ? TeamKey{r.at("id").as_int64(), S(r.at("password"))} : TeamKey{0, ""};
}

std::string MoveOf(HttpClient& http, const TeamKey& team, const std::string& code) {
  std::string body = boost::json::serialize(boost::json::object{{"password", team.password}, {"code", code}});
  return S(Answer(http, "POST", "/api/teams/" + std::to_string(team.id) + "/actions", body).at("error"));
}

std::string MintToken(int64_t id, const std::string& email, const std::vector<std::string>& roles) {
  auto jwt = processor_jwt::NewProcessor(kTestJwtSecret);
  if (!jwt) throw std::runtime_error(jwt.error().Message());
  auto token = (*jwt)->GenerateAccessToken(id, email, roles);
  if (!token) throw std::runtime_error(token.error().Message());
  return *token;
}

std::string BearerHeader(const std::string& token) { return "Authorization: Bearer " + token; }

Caller NewCaller(platform::pg::Pool& pool, const std::vector<std::string>& roles) {
  static std::atomic<int> n{0};
  std::string name = "u" + std::to_string(++n) + "_" + std::to_string(getpid());
  int64_t id = InsertUser(pool, name, "[]");
  std::string token = MintToken(id, name + "@example.org", roles);
  return {id, BearerHeader(token), token};
}

namespace {

ServerProcess::Options Options(const TestDatabase& db, const ServerStack::Env& changes) {
  auto env = ServerEnv(db.Url());
  for (const auto& [name, value] : changes) env[name] = value;
  return {.env = env};
}

}  // namespace

ServerStack::ServerStack(const std::string& domain) : ServerStack(Env{{"FILE_PREFIX_DOMAIN", domain}}) {}

ServerStack::ServerStack(const Env& changes) : db(TestDatabase::Create()), server(Options(db, changes)) {
  if (!server.WaitForLog("Serving docs on")) throw std::runtime_error("the server did not start: " + server.Log());
  auto p = platform::pg::Pool::Create(db.Url());
  if (!p) throw std::runtime_error(p.error().Message());
  pool = std::move(*p);
}

}  // namespace hollowmark::testing
