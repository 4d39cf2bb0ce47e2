// Three servers, each in a network namespace of its own, behind haproxy, share
// the test stack's PostgreSQL and object store: a team's moves spread over all
// of them, one dies mid-game, and the game goes on with every move and clue
// kept once. Needs root (ip netns) and haproxy; skips without them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "main.grpc.pb.h"

#include "tests/support/e2e.h"
#include "tests/support/e2e_grpc.h"

namespace hollowmark {
namespace {

namespace json = boost::json;
namespace pg = platform::pg;
using testing::HttpClient;
using testing::ServerProcess;

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kHaproxy[] = "/usr/sbin/haproxy";
constexpr int kReplicas = 3;
// The bridge's side; replica i (1-based) is 10.77.0.(i + 1).
constexpr char kHost[] = "10.77.0.1";
constexpr int kRestPort = 18090, kGrpcPort = 18080;

std::string ReplicaAddress(int i) { return fmt::format("10.77.0.{}", i + 1); }

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A bridge in this network namespace and, per replica, a namespace joined to
// it by a veth pair. Namespace names are global on the machine: they carry our
// pid. Removed again when destroyed.
class Network {
 public:
  Network() : tag_(std::to_string(getpid())) {
    Down();
    Run(fmt::format("{0} link add {1} type bridge && {0} addr add {2}/24 dev {1} && {0} link set {1} up", kIp,
                    Bridge(), kHost));
    for (int i = 1; i <= kReplicas; ++i) {
      std::string ns = Namespace(i), outside = "hv" + tag_ + "o" + std::to_string(i),
                  inside = "hv" + tag_ + "i" + std::to_string(i);
      Run(fmt::format("{0} netns add {1}", kIp, ns));
      Run(fmt::format("{0} link add {1} type veth peer name {2} && {0} link set {1} master {3} up && "
                      "{0} link set {2} netns {4}",
                      kIp, outside, inside, Bridge(), ns));
      Run(fmt::format("{0} -n {1} addr add {2}/24 dev {3} && {0} -n {1} link set {3} up && "
                      "{0} -n {1} link set lo up",
                      kIp, ns, ReplicaAddress(i), inside));
    }
  }
  ~Network() { Down(); }

  std::string Namespace(int i) const { return "hmr" + tag_ + "-" + std::to_string(i); }

 private:
  std::string Bridge() const { return "hb" + tag_; }
  void Down() {
    for (int i = 1; i <= kReplicas; ++i) {
      (void)std::system(fmt::format("{} netns del {} 2>/dev/null", kIp, Namespace(i)).c_str());
    }
    (void)std::system(fmt::format("{} link del {} 2>/dev/null", kIp, Bridge()).c_str());
  }
  std::string tag_;
};

// The balancer of the replicas' REST and gRPC ports, and the way from the
// namespaces to the test stack's PostgreSQL and object store, which listen on
// loopback only.
std::string HaproxyConfig(int pg_port, int s3_port) {
  std::string rest, grpc;
  // A busy machine answers a check late: only three failed checks in a row
  // take a replica out; a dead one refuses connections, which are retried.
  for (int i = 1; i <= kReplicas; ++i) {
    rest += fmt::format("  server r{0} {1}:8090 check inter 100ms fall 3 rise 2\n", i, ReplicaAddress(i));
    grpc += fmt::format("  server r{0} {1}:8080 proto h2 check inter 100ms fall 3 rise 2\n", i, ReplicaAddress(i));
  }
  // Every request is balanced on its own (no preference for the last server).
  // Only a failed connect is retried elsewhere: a move that reached a server
  // is never sent twice.
  return fmt::format(R"(global
  maxconn 1000
defaults
  mode http
  timeout connect 1s
  timeout check 2s
  timeout client 30s
  timeout server 30s
  retries 3
  option redispatch 1
  retry-on conn-failure
frontend rest
  bind 127.0.0.1:{0}
  default_backend rest_replicas
backend rest_replicas
  balance roundrobin
  option httpchk GET /api/test/ping
{1}frontend grpc
  bind 127.0.0.1:{2} proto h2
  default_backend grpc_replicas
backend grpc_replicas
  balance roundrobin
{3}listen postgres
  mode tcp
  bind {4}:{5}
  server pg 127.0.0.1:{5}
listen objects
  mode tcp
  bind {4}:{6}
  server s3 127.0.0.1:{6}
)",
                     kRestPort, rest, kGrpcPort, grpc, kHost, pg_port, s3_port);
}

// The port in "...port=N..." or "http://host:N".
int PortIn(const std::string& setting, const std::string& after) {
  auto at = setting.find(after);
  if (at == std::string::npos) throw std::runtime_error("no port in " + setting);
  return std::stoi(setting.substr(at + after.size()));
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Replica i's count of `method` calls answered OK, from its metrics.
double Served(int i, const std::string& method) {
  HttpClient scrape(fmt::format("http://{}:9090", ReplicaAddress(i)));
  std::string text = "\n" + scrape.Do("GET", "/metrics").body;
  std::string series =
      "\ngrpc_server_handled_total{grpc_service=\"ferrule.hollowmark_server.HollowmarkServer\","
      "grpc_method=\"" + method + "\",grpc_type=\"unary\",grpc_code=\"OK\"} ";
  auto at = text.find(series);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size()));
}

TEST(Replicas, AGameGoesOnWhenOneOfThreeReplicasDies) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns: run it as root (./dev test does inside its runner)";
  if (!std::filesystem::exists(kHaproxy)) GTEST_SKIP() << "needs haproxy (scripts/packages.txt)";

  testing::TestDatabase db = testing::TestDatabase::Create();
  auto pool = std::move(*pg::Pool::Create(db.Url()));
  const char* s3_host = std::getenv("S3_HOST");
  ASSERT_NE(s3_host, nullptr) << "the test stack's object store";
  Network net;

  std::string dir = std::filesystem::temp_directory_path() / ("hm_replicas_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/haproxy.cfg") << HaproxyConfig(PortIn(db.Url(), "port="), PortIn(s3_host, "127.0.0.1:"));
  ServerProcess balancer({.program = kHaproxy, .args = {"-db", "-f", dir + "/haproxy.cfg"}, .workdir = dir});
  ASSERT_TRUE(testing::WaitForPort(kRestPort)) << balancer.Log();  // it binds all its ports at once

  // The same settings for each, with the shared services reached over the bridge.
  auto env = testing::ServerEnv(Replace(db.Url(), "127.0.0.1", kHost));
  env["S3_HOST"] = Replace(s3_host, "127.0.0.1", kHost);
  env["FILE_PREFIX_DOMAIN"] = "http://files.test/";
  env["METRICS_ADDR"] = ":9090";
  std::vector<std::unique_ptr<ServerProcess>> replicas;
  for (int i = 1; i <= kReplicas; ++i) {
    replicas.push_back(std::make_unique<ServerProcess>(ServerProcess::Options{
        .program = kIp, .args = {"netns", "exec", net.Namespace(i), HM_SERVER_BIN}, .env = env}));
  }
  for (auto& r : replicas) ASSERT_TRUE(r->WaitForLog("Serving metrics on")) << r->Log();

  // Everything goes through the balancer from here on, once it sends calls to every replica.
  const std::string api = fmt::format("http://127.0.0.1:{}", kRestPort);
  HttpClient http(api);
  auto everyReplicaServed = [] {
    for (int i = 1; i <= kReplicas; ++i) {
      if (Served(i, "Ping") == 0) return false;
    }
    return true;
  };
  for (int attempt = 0; attempt < 200 && !everyReplicaServed(); ++attempt) {
    for (int i = 0; i < kReplicas; ++i) (void)http.Do("GET", "/api/test/ping");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(everyReplicaServed()) << balancer.Log();
  auto author = testing::NewCaller(*pool, {"author"}), organiser = testing::NewCaller(*pool, {"organizer"});
  auto call = [&](const char* verb, const std::string& path, const json::value& body, const std::string& auth) {
    for (int attempt = 0;; ++attempt) {  // until haproxy has seen every replica up
      auto r = http.Do(verb, path, body.is_null() ? "" : json::serialize(body), {auth});
      if (r.status == 503 && attempt < 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      EXPECT_EQ(r.status, 200) << path << ": " << r.body;
      auto v = json::parse(r.body);
      EXPECT_EQ(v.at("error"), "") << path << ": " << r.body;
      return v;
    }
  };
  constexpr int kPlaces = 6;
  int64_t scenario = call("POST", "/api/scenario", {{"name", "Тайна"}}, author.auth).at("id").as_int64();
  for (int i = kPlaces - 1; i >= 0; --i) {
    json::object place{{"code", "P" + std::to_string(i)},
                       {"name", "Место"},
                       {"text", "Дальше"},
                       {"applications", json::array{json::object{{"name", "Улика " + std::to_string(i)}, {"image", "c.png"}},
                                                    json::object{{"name", "Общая"}, {"image", "all.png"}}}}};
    call("POST", "/api/scenarios/" + std::to_string(scenario) + "/places", {{"place", place}}, author.auth);
  }
  call("PUT", "/api/scenarios/" + std::to_string(scenario) + "/public", nullptr, author.auth);
  int64_t game = call("POST", "/api/games",
                      {{"name", "Игра"}, {"startAt", "2026-12-20T18:30:00Z"}, {"scenarioId", scenario}}, organiser.auth)
                     .at("id")
                     .as_int64();
  auto team = call("POST", "/api/teams", {{"gameId", game}, {"name", "Совы"}}, organiser.auth);
  int64_t team_id = team.at("id").as_int64();
  std::string password(team.at("password").as_string());
  call("PUT", "/api/games/" + std::to_string(game) + "/start", json::object{}, organiser.auth);

  // One team's moves from three clients at once; codes that reveal clues and one that reveals nothing.
  std::mutex mu;
  std::vector<std::string> failures;
  auto play = [&](int moves_each) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&, c] {
        HttpClient client(api);
        for (int m = 0; m < moves_each; ++m) {
          std::string code = (m + c) % (kPlaces + 1) == kPlaces ? "НЕТ" : "P" + std::to_string((m + c) % (kPlaces + 1));
          auto r = client.Do("POST", "/api/teams/" + std::to_string(team_id) + "/actions",
                             json::serialize(json::object{{"password", password}, {"code", code}}));
          if (r.status != 200 || r.body != R"({"error":""})") {
            std::lock_guard lock(mu);
            failures.push_back(std::to_string(r.status) + " " + r.body);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  };
  constexpr int kMovesEach = 8;
  play(kMovesEach);
  for (int i = 1; i <= kReplicas; ++i) EXPECT_GT(Served(i, "AddTeamAction"), 0) << "replica " << i << " served no move";

  // One replica dies between two moves: nothing it served is lost, and the
  // balancer sends the rest to the others.
  replicas[1]->Signal(SIGKILL);
  ASSERT_TRUE(replicas[1]->WaitExit().has_value());
  double before = Served(1, "AddTeamAction") + Served(3, "AddTeamAction");
  play(kMovesEach);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(Served(1, "AddTeamAction") + Served(3, "AddTeamAction") - before, 3 * kMovesEach);

  platform::Context ctx;
  auto count = pool->Query(ctx, "select count(*) from actions where team_id = $1", {pg::Int(team_id)});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->GetInt(0, 0), 2 * 3 * kMovesEach);
  auto clues = pool->Query(ctx, "select name, count(*) from applications where team_id = $1 group by name",
                           {pg::Int(team_id)});
  ASSERT_TRUE(clues);
  EXPECT_EQ(clues->Count(), kPlaces + 1);
  for (int r = 0; r < clues->Count(); ++r) EXPECT_EQ(clues->GetInt(r, 1), 1) << clues->GetText(r, 0);

  // The organiser, through any replica, sees the same game.
  auto seen = call("GET", "/api/games/" + std::to_string(game), nullptr, organiser.auth);
  const auto& teams = seen.at("game").at("teams").as_array();
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].at("actionsCount").as_int64(), 2 * 3 * kMovesEach);
  EXPECT_EQ(teams[0].at("applications").as_array().size(), static_cast<size_t>(kPlaces + 1));

  // gRPC clients go through the balancer too.
  auto stub = testing::Stub(fmt::format("127.0.0.1:{}", kGrpcPort));
  for (int i = 0; i < kReplicas; ++i) {
    grpc::ClientContext gctx;
    gctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::ferrule::hollowmark_server::GetTeamStoryReq req;
    req.set_id(team_id);
    req.set_password(password);
    ::ferrule::hollowmark_server::GetTeamStoryRsp rsp;
    grpc::Status st = stub->GetTeamStory(&gctx, req, &rsp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rsp.error(), "");
    EXPECT_FALSE(rsp.story().places().empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hollowmark
