// Fair play over REST and native gRPC, against the real server and the test
// stack: a game's rules, the guess limit, lockouts and how they end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <grpcpp/grpcpp.h>

#include "main.grpc.pb.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_suite.h"
#include "tests/support/http_client.h"

namespace hollowmark {
namespace {

namespace json = boost::json;
namespace pb = ::ferrule::hollowmark_server;
using testing::Caller;
using testing::HttpClient;
using testing::Json;
using testing::S;

std::string Id(int64_t id) { return std::to_string(id); }

std::unique_ptr<pb::HollowmarkServer::Stub> Stub(const std::string& target = "127.0.0.1:8080") {
  return pb::HollowmarkServer::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

class FairPlayTest : public testing::StackSuite<FairPlayTest> {
 protected:
  // The JSON body of a call that must answer HTTP 200.
  json::value Do(std::string_view verb, const std::string& path, const std::string& body = {},
                 const std::vector<std::string>& headers = {}) {
    auto r = http_.Do(verb, path, body, headers);
    EXPECT_EQ(r.status, 200) << verb << " " << path << ": " << r.body;
    return r.status == 200 ? Json(r) : json::value{{"error", "HTTP " + std::to_string(r.status)}};
  }
  std::string Error(std::string_view verb, const std::string& path, const std::string& body = {},
                    const std::vector<std::string>& headers = {}) {
    return S(Do(verb, path, body, headers).at("error"));
  }

  int64_t NewGame() {
    auto added = Do("POST", "/api/scenario", R"({"name":"Правила"})", {author_.auth});
    int64_t scenario = added.at("id").as_int64();
    EXPECT_EQ(Error("PUT", "/api/scenarios/" + Id(scenario) + "/public", {}, {author_.auth}), "");
    json::object body{{"name", "Игра"}, {"description", ""}, {"startAt", "2026-12-20T18:30:00Z"},
                      {"scenarioId", scenario}};
    auto game = Do("POST", "/api/games", json::serialize(body), {organiser_.auth});
    EXPECT_EQ(S(game.at("error")), "");
    return game.at("id").as_int64();
  }
  std::string Rules(int64_t game) { return "/api/games/" + Id(game) + "/rules"; }
  std::string PutRules(int64_t game, const std::string& rules) {
    return Error("PUT", Rules(game), R"({"rules":)" + rules + "}", {organiser_.auth});
  }

  Caller author_ = NewCaller({"author"});
  Caller organiser_ = NewCaller({"organizer"});
  HttpClient http_;
};

TEST_F(FairPlayTest, RulesAreAllOffUntilSetAndReadBackOverBothTransports) {
  int64_t game = NewGame();
  EXPECT_EQ(Do("GET", Rules(game), {}, {organiser_.auth}),
            json::parse(R"({"error":"","rules":{"movesOnlyWhileRunning":false,"endsAt":null,"maxMisses":0,
                            "missWindowSeconds":0,"lockoutSeconds":0}})"));
  const char* all = R"({"movesOnlyWhileRunning":true,"endsAt":"2030-01-02T03:04:05.250Z","maxMisses":10,
                        "missWindowSeconds":60,"lockoutSeconds":300})";
  EXPECT_EQ(PutRules(game, all), "");
  EXPECT_EQ(Do("GET", Rules(game), {}, {organiser_.auth}).at("rules"), json::parse(all));

  // The same calls over gRPC, with the caller's token as metadata.
  auto stub = Stub();
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + organiser_.token);
    pb::UpdateGameRulesReq req;
    req.set_id(static_cast<int32_t>(game));
    req.mutable_rules()->set_max_misses(3);
    req.mutable_rules()->set_miss_window_seconds(5);
    req.mutable_rules()->set_lockout_seconds(7);
    pb::UpdateGameRulesRsp rsp;
    ASSERT_TRUE(stub->UpdateGameRules(&ctx, req, &rsp).ok());
    EXPECT_EQ(rsp.error(), "");
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + organiser_.token);
    pb::GetGameRulesReq req;
    req.set_id(static_cast<int32_t>(game));
    pb::GetGameRulesRsp rsp;
    ASSERT_TRUE(stub->GetGameRules(&ctx, req, &rsp).ok());
    EXPECT_EQ(rsp.error(), "");
    EXPECT_FALSE(rsp.rules().moves_only_while_running());
    EXPECT_FALSE(rsp.rules().has_ends_at());
    EXPECT_EQ(rsp.rules().max_misses(), 3);
    EXPECT_EQ(rsp.rules().miss_window_seconds(), 5);
    EXPECT_EQ(rsp.rules().lockout_seconds(), 7);
  }
  EXPECT_EQ(Do("GET", Rules(game), {}, {organiser_.auth}).at("rules"),
            json::parse(R"({"movesOnlyWhileRunning":false,"endsAt":null,"maxMisses":3,"missWindowSeconds":5,
                            "lockoutSeconds":7})"));

  // Missing keys, and an update without rules at all.
  EXPECT_EQ(Error("GET", Rules(999999), {}, {organiser_.auth}), "Игра не найдена");
  EXPECT_EQ(PutRules(999999, "{}"), "Игра не найдена");
  EXPECT_EQ(Error("POST", "/api/teams/999999/lockout/clear", "{}", {organiser_.auth}), "Команда не найдена");
  auto bare = http_.Do("PUT", Rules(game), "{}", {organiser_.auth});
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(Json(bare), json::parse(R"({"code":3,"message":"rules must not be nil","details":[]})"));
}

TEST_F(FairPlayTest, InvalidRulesAreRefusedAndChangeNothing) {
  int64_t game = NewGame();
  const char* kept = R"({"movesOnlyWhileRunning":true,"endsAt":null,"maxMisses":2,"missWindowSeconds":9,
                         "lockoutSeconds":9})";
  ASSERT_EQ(PutRules(game, kept), "");
  struct Case {
    const char* rules;
    bool valid;
  };
  const Case cases[] = {
      {R"({"maxMisses":-1,"missWindowSeconds":60,"lockoutSeconds":60})", false},
      {R"({"missWindowSeconds":-1})", false},
      {R"({"lockoutSeconds":-5})", false},
      {R"({"maxMisses":5,"lockoutSeconds":60})", false},
      {R"({"maxMisses":5,"missWindowSeconds":60})", false},
      {R"({"maxMisses":5,"missWindowSeconds":604801,"lockoutSeconds":60})", false},
      {R"({"maxMisses":5,"missWindowSeconds":60,"lockoutSeconds":604801})", false},
      {R"({"missWindowSeconds":604801})", false},
      {R"({"maxMisses":1,"missWindowSeconds":604800,"lockoutSeconds":604800})", true},
      {R"({"endsAt":"2000-01-01T00:00:00Z"})", true},
      {R"({})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    ASSERT_EQ(PutRules(game, kept), "");
    EXPECT_EQ(PutRules(game, c.rules), c.valid ? "" : "Неверные правила игры");
    json::object want = json::parse(R"({"movesOnlyWhileRunning":false,"endsAt":null,"maxMisses":0,
                                        "missWindowSeconds":0,"lockoutSeconds":0})").as_object();
    json::value given = json::parse(c.rules);
    for (const auto& [k, v] : given.as_object()) want[k] = v;
    EXPECT_EQ(Do("GET", Rules(game), {}, {organiser_.auth}).at("rules"), c.valid ? json::value(want) : json::parse(kept));
  }
}

TEST_F(FairPlayTest, RoleMatrix) {
  int64_t game = NewGame();
  struct Call {
    const char* verb;
    std::string path;
    const char* body;
  };
  const Call calls[] = {
      {"GET", Rules(game), ""},
      {"PUT", Rules(game), R"({"rules":{}})"},
      {"POST", "/api/teams/999999/lockout/clear", "{}"},
  };
  const std::pair<std::vector<std::string>, bool> callers[] = {
      {{"user"}, false}, {{"author"}, false}, {{"organizer"}, true}, {{"admin"}, true}, {{"user", "organizer"}, true},
  };
  for (const auto& [roles, allowed] : callers) {
    Caller c = NewCaller(roles);
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.verb) + " " + call.path + " as " + roles.back());
      auto r = http_.Do(call.verb, call.path, call.body, {c.auth});
      if (allowed) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(Json(r), json::parse(R"({"code":7,"message":"permission denied","details":[]})"));
      }
    }
  }
  for (const auto& call : calls) EXPECT_EQ(http_.Do(call.verb, call.path, call.body).status, 401) << call.path;
  // And over gRPC: an author is refused before the handler runs.
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + author_.token);
  pb::ClearTeamLockoutReq req;
  req.set_id(999999);
  pb::ClearTeamLockoutRsp rsp;
  grpc::Status status = Stub()->ClearTeamLockout(&ctx, req, &rsp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "permission denied");
}

TEST_F(FairPlayTest, TheNewCallsAreInTheOpenApiDocument) {
  json::value doc = Json(http_.Do("GET", "/swagger/doc.json"));
  const json::object& paths = doc.at("paths").as_object();
  struct Op {
    const char* path;
    const char* verb;
    const char* id;
    const char* summary;
    const char* tag;
  };
  const Op ops[] = {
      {"/api/games/{id}/rules", "get", "HollowmarkServer_GetGameRules", "Получить правила игры", "Игры"},
      {"/api/games/{id}/rules", "put", "HollowmarkServer_UpdateGameRules", "Обновить правила игры", "Игры"},
      {"/api/teams/{id}/lockout/clear", "post", "HollowmarkServer_ClearTeamLockout", "Снять блокировку команды",
       "Команда"},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.id);
    ASSERT_TRUE(paths.contains(op.path));
    const json::object& o = paths.at(op.path).at(op.verb).as_object();
    EXPECT_EQ(S(o.at("operationId")), op.id);
    EXPECT_EQ(S(o.at("summary")), op.summary);
    EXPECT_EQ(o.at("tags"), json::array({op.tag}));
    EXPECT_FALSE(o.contains("security"));  // a token is needed
  }
  const json::object& rules = doc.at("definitions").at("hollowmark_serverGameRules").as_object();
  EXPECT_EQ(rules.at("properties").as_object().size(), 5u);
  EXPECT_EQ(S(rules.at("properties").at("endsAt").at("format")), "date-time");
}

}  // namespace
}  // namespace hollowmark
