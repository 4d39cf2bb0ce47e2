/*
 * Sets up and drives a running server for the end-to-end tests. The REST helpers build a JSON body
 * and send it through Answer, which turns any status but 200 into an error object; the ones that
 * create things then expect an empty `error`. These checks are EXPECTs, so a failed step is
 * recorded and the helper runs on. NewCaller goes around the API: it inserts the user through the
 * pool and mints the token in this process. ServerStack brings up the database, the server and the
 * pool in that order.
 */
#include "tests/support/e2e.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "internal/modules/processor_jwt/processor_jwt.h"

namespace hollowmark::testing {

boost::json::value Json(const HttpResponse& r) { return boost::json::parse(r.body); }

boost::json::value Answer(HttpClient& http, std::string_view verb, const std::string& path, const std::string& body,
                          const std::vector<std::string>& headers) {
  auto r = http.Do(verb, path, body, headers);
  EXPECT_EQ(r.status, 200) << verb << " " << path << ": " << r.body;
  // On a failure the object holds `error` alone, so a caller that goes on to read another key,
  // such as `id`, gets an exception from at().
  return r.status == 200 ? Json(r) : boost::json::value{{"error", "HTTP " + std::to_string(r.status)}};
}

// Angle brackets keep a value of another type from passing for the expected text: null reads as
// <null> and 5 as <5>, so neither equals "".
std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<" + boost::json::serialize(v) + ">";
}

int64_t PublishedScenario(HttpClient& http, const Caller& author, const std::vector<boost::json::object>& places,
                          const std::string& name) {
  namespace json = boost::json;
  auto added = Answer(http, "POST", "/api/scenario", json::serialize(json::object{{"name", name}}), {author.auth});
  EXPECT_EQ(S(added.at("error")), "");
  int64_t id = added.at("id").as_int64();
  std::string base = "/api/scenarios/" + std::to_string(id);
  // A new place goes first: add them from the last.
  for (auto it = places.rbegin(); it != places.rend(); ++it) {
    // Places A, B, C are posted as C, B, A; each lands in front of the earlier ones, which leaves
    // A, B, C.
    auto r = Answer(http, "POST", base + "/places", json::serialize(json::object{{"place", *it}}), {author.auth});
    EXPECT_EQ(S(r.at("error")), "");
  }
  EXPECT_EQ(S(Answer(http, "PUT", base + "/public", {}, {author.auth}).at("error")), "");
  return id;
}

int64_t NewGame(HttpClient& http, const Caller& organiser, int64_t scenarioId, const GameFields& fields) {
  boost::json::object body{
      {"name", fields.name}, {"description", fields.description}, {"startAt", fields.startAt}, {"scenarioId", scenarioId}};
  auto r = Answer(http, "POST", "/api/games", boost::json::serialize(body), {organiser.auth});
  EXPECT_EQ(S(r.at("error")), "");
  return r.at("id").as_int64();
}

TeamKey AddTeam(HttpClient& http, const Caller& organiser, int64_t gameId, const std::string& name) {
  auto r = Answer(http, "POST", "/api/teams",
                  boost::json::serialize(boost::json::object{{"gameId", gameId}, {"name", name}}), {organiser.auth});
  EXPECT_EQ(S(r.at("error")), "");
  // An `id` that is not an integer gives key 0 and no password instead of an exception from
  // as_int64.
  return r.at("id").is_int64() ? TeamKey{r.at("id").as_int64(), S(r.at("password"))} : TeamKey{0, ""};
}

// The team's password in the body is its only credential here; no Authorization header is sent.
// `error` is returned unchecked, so a test can expect a refused move.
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
  // The counter separates callers within one process and the pid separates processes: the first
  // caller of process 4242 is u1_4242.
  std::string name = "u" + std::to_string(++n) + "_" + std::to_string(getpid());
  int64_t id = InsertUser(pool, name, "[]");
  // The address matches the one InsertUser derives from the name, so token and row agree.
  std::string token = MintToken(id, name + "@example.org", roles);
  return {id, BearerHeader(token), token};
}

int LockWaiters(platform::pg::Pool& pool) {
  platform::Context ctx;
  // Limiting the count to the current database keeps out sessions that other tests have blocked in
  // theirs.
  auto rows = pool.Query(ctx,
                         "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                         "AND wait_event_type = 'Lock'");
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows ? static_cast<int>(rows->GetInt(0, 0)) : -1;
}

// The count has to equal `want` at the moment of a poll; a higher one keeps it waiting. With a
// zero timeout it returns false without counting.
bool WaitForLockWaiters(platform::pg::Pool& pool, int want, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (LockWaiters(pool) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

ServerProcess::Options Options(const TestDatabase& db, const ServerStack::Env& changes) {
  auto env = ServerEnv(db.Url());
  for (const auto& [name, value] : changes) env[name] = value;
  return {.env = env};
}

}  // namespace

ServerStack::ServerStack(const std::string& domain) : ServerStack(Env{{"FILE_PREFIX_DOMAIN", domain}}) {}

// `db` is declared before `server`, so its URL is ready when Options reads it.
ServerStack::ServerStack(const Env& changes) : db(TestDatabase::Create()), server(Options(db, changes)) {
  // A throw here still destroys the members already built, which kills the child and drops the
  // database.
  if (!server.WaitForLog("Serving docs on")) throw std::runtime_error("the server did not start: " + server.Log());
  auto p = platform::pg::Pool::Create(db.Url());
  if (!p) throw std::runtime_error(p.error().Message());
  pool = std::move(*p);
}

}  // namespace hollowmark::testing
