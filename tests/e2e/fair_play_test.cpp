// Fair play over REST and native gRPC, against the real server and the test
// stack: a game's rules, the guess limit, lockouts and how they end.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <grpcpp/grpcpp.h>

#include "main.grpc.pb.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_grpc.h"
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
using testing::Stub;

std::string Id(int64_t id) { return std::to_string(id); }

// A network namespace of the test's own, which threads enter one by one: a
// second server listens on the same ports inside it, and reaches the test
// stack's PostgreSQL over its Unix socket. Needs root; Ok() says whether it
// was made.
class OwnNetwork {
 public:
  OwnNetwork() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq lo{};
      std::strcpy(lo.ifr_name, "lo");
      bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && ((lo.ifr_flags |= IFF_UP), true) &&
                ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
      if (s >= 0) ::close(s);
      if (!up && fd_ >= 0) ::close(fd_), fd_ = -1;
    }).join();
  }
  ~OwnNetwork() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // Moves the calling thread in, for good.
  void Enter() const { ASSERT_EQ(::setns(fd_, CLONE_NEWNET), 0) << std::strerror(errno); }

 private:
  int fd_ = -1;
};

// Forwards the connections made to 127.0.0.1:port inside `net` to the same
// address outside it, while it lives: the second server's way to the object
// store, which it checks at start.
class Relay {
 public:
  Relay(const OwnNetwork& net, int port) {
    std::thread([&] {
      net.Enter();
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(port);
      int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        listener_ = -1;
      }
    }).join();
    // Made outside: its connections go out of this network.
    if (listener_ >= 0) accepting_ = std::thread([this, port] { Accept(port); });
  }
  ~Relay() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : pumps_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool Ok() const { return listener_ >= 0; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  void Accept(int port) {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(port);
      if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      pumps_.emplace_back([this, in, out] { Pump(in, out); });
    }
  }
  // Copies both ways until either side closes.
  void Pump(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(a);
    ::close(b);
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> pumps_;  // only the accepting thread adds to it, and it is joined first
};

class FairPlayTest : public testing::StackSuite<FairPlayTest> {
 protected:
  // The JSON body of a call that must answer HTTP 200.
  json::value Do(std::string_view verb, const std::string& path, const std::string& body = {},
                 const std::vector<std::string>& headers = {}) {
    return testing::Answer(http_, verb, path, body, headers);
  }
  std::string Error(std::string_view verb, const std::string& path, const std::string& body = {},
                    const std::vector<std::string>& headers = {}) {
    return S(Do(verb, path, body, headers).at("error"));
  }

  // A game of a scenario with two visible places, 10 and 20; every other code misses.
  int64_t NewGame() {
    std::vector<json::object> places;
    for (const char* code : {"10", "20"}) {
      places.push_back({{"code", code}, {"name", std::string("Место ") + code}, {"text", ""}, {"image", ""},
                        {"hidden", false}, {"applications", json::array()}, {"doors", json::array()},
                        {"keys", json::array()}});
    }
    return testing::NewGame(http_, organiser_, testing::PublishedScenario(http_, author_, places, "Ходы"));
  }
  using Team = testing::TeamKey;
  Team NewTeam(int64_t game) { return testing::AddTeam(http_, organiser_, game, "Совы"); }
  // The move's `error` over REST, through `http` when given.
  std::string Move(const Team& team, const std::string& code, HttpClient* http = nullptr) {
    return testing::MoveOf(http ? *http : http_, team, code);
  }
  // The same over native gRPC.
  std::string GrpcMove(const Team& team, const std::string& code) {
    grpc::ClientContext ctx;
    pb::AddTeamActionReq req;
    req.set_id(team.id);
    req.set_password(team.password);
    req.set_code(code);
    pb::AddTeamActionRsp rsp;
    grpc::Status status = grpc_->AddTeamAction(&ctx, req, &rsp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return rsp.error();
  }
  std::string Game(int64_t game, const std::string& step) {
    return Error("PUT", "/api/games/" + Id(game) + "/" + step, "{}", {organiser_.auth});
  }
  // The team's stored moves as "code" or "code!" for a miss, oldest first.
  std::vector<std::string> Stored(const Team& team) {
    platform::Context ctx;
    auto rows = pool_->Query(ctx, "select code, missed from actions where team_id = $1 order by created_at, id",
                             {platform::pg::Int(team.id)});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    for (int r = 0; rows && r < rows->Count(); ++r) {
      out.push_back(std::string(rows->GetText(r, 0)) + (rows->GetBool(r, 1) ? "!" : ""));
    }
    return out;
  }
  // The seconds of a lockout refusal, or -1 when `error` is none.
  static int LockedFor(const std::string& error) {
    static const std::regex kText("Слишком много неверных кодов\\. Следующий код — через ([0-9]+) с\\.");
    std::smatch m;
    return std::regex_match(error, m, kText) ? std::stoi(m[1]) : -1;
  }
  std::string Rules(int64_t game) { return "/api/games/" + Id(game) + "/rules"; }
  std::string PutRules(int64_t game, const std::string& rules) {
    return Error("PUT", Rules(game), R"({"rules":)" + rules + "}", {organiser_.auth});
  }

  Caller author_ = NewCaller({"author"});
  Caller organiser_ = NewCaller({"organizer"});
  HttpClient http_;
  std::unique_ptr<pb::HollowmarkServer::Stub> grpc_ = Stub();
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
    testing::Authorize(ctx, organiser_.token);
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
    testing::Authorize(ctx, organiser_.token);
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

TEST_F(FairPlayTest, WithoutRulesEveryMoveIsTakenInEveryState) {
  int64_t game = NewGame();
  Team team = NewTeam(game);
  std::vector<std::string> want;
  for (const char* step : {"", "start", "pause", "play", "finish", "reset"}) {
    SCOPED_TRACE(step);
    if (*step) {
      ASSERT_EQ(Game(game, step), "");
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Move(team, "99"), "");  // far past any limit a game could set
    EXPECT_EQ(Move(team, "10"), "");
    EXPECT_EQ(GrpcMove(team, "77"), "");
    want.insert(want.end(), 12, "99!");
    want.insert(want.end(), {"10", "77!"});
  }
  // Rules stored all off read the same as none.
  ASSERT_EQ(PutRules(game, "{}"), "");
  EXPECT_EQ(Move(team, "99"), "");
  want.push_back("99!");
  EXPECT_EQ(Stored(team), want);
}

TEST_F(FairPlayTest, EachRuleAloneAndTogether) {
  int64_t game = NewGame();
  Team team = NewTeam(game);
  // Only while running: refused in draft, pause and finish, taken in run.
  ASSERT_EQ(PutRules(game, R"({"movesOnlyWhileRunning":true})"), "");
  EXPECT_EQ(Move(team, "10"), "Игра не идёт");
  EXPECT_EQ(GrpcMove(team, "10"), "Игра не идёт");
  ASSERT_EQ(Game(game, "start"), "");
  EXPECT_EQ(Move(team, "10"), "");
  ASSERT_EQ(Game(game, "pause"), "");
  EXPECT_EQ(Move(team, "20"), "Игра не идёт");
  ASSERT_EQ(Game(game, "play"), "");
  EXPECT_EQ(Move(team, "20"), "");
  ASSERT_EQ(Game(game, "finish"), "");
  EXPECT_EQ(Move(team, "99"), "Игра не идёт");
  EXPECT_EQ(Stored(team), (std::vector<std::string>{"10", "20"}));

  // An end time: refused once it has passed, whatever the state.
  ASSERT_EQ(PutRules(game, R"({"endsAt":"2000-01-01T00:00:00Z"})"), "");
  EXPECT_EQ(Move(team, "10"), "Время игры истекло");
  EXPECT_EQ(GrpcMove(team, "10"), "Время игры истекло");
  ASSERT_EQ(PutRules(game, R"({"endsAt":"2100-01-01T00:00:00Z"})"), "");
  EXPECT_EQ(Move(team, "10"), "");

  // Together, checked in their order: the state, the end time, the lockout.
  ASSERT_EQ(PutRules(game, R"({"movesOnlyWhileRunning":true,"endsAt":"2100-01-01T00:00:00Z","maxMisses":1,
                               "missWindowSeconds":60,"lockoutSeconds":600})"),
            "");
  EXPECT_EQ(Move(team, "10"), "Игра не идёт");
  ASSERT_EQ(Game(game, "play"), "");
  EXPECT_EQ(Move(team, "99"), "");  // the first miss locks the team out
  EXPECT_GE(LockedFor(Move(team, "10")), 599);
  int left = LockedFor(GrpcMove(team, "10"));
  EXPECT_TRUE(left >= 599 && left <= 600) << left;
  ASSERT_EQ(PutRules(game, R"({"movesOnlyWhileRunning":true,"endsAt":"2000-01-01T00:00:00Z","maxMisses":1,
                               "missWindowSeconds":60,"lockoutSeconds":600})"),
            "");
  EXPECT_EQ(Move(team, "10"), "Время игры истекло");
  ASSERT_EQ(Game(game, "pause"), "");
  EXPECT_EQ(Move(team, "10"), "Игра не идёт");
  // A wrong password answers as a missing team before any rule.
  Team wrong{team.id, team.password + "x"};
  EXPECT_EQ(Move(wrong, "10"), "Команда не найдена");
  EXPECT_EQ(Stored(team), (std::vector<std::string>{"10", "20", "10", "99!"}));
}

TEST_F(FairPlayTest, MissesCountOnlyWithinTheWindow) {
  int64_t game = NewGame();
  Team team = NewTeam(game);
  // A window long enough for a slow machine's five moves.
  ASSERT_EQ(PutRules(game, R"({"maxMisses":3,"missWindowSeconds":3,"lockoutSeconds":600})"), "");
  EXPECT_EQ(Move(team, "91"), "");
  EXPECT_EQ(Move(team, "92"), "");
  // Both slide out of the window; codes that reach places never count.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(Move(team, "10"), "");
  EXPECT_EQ(Move(team, "93"), "");
  EXPECT_EQ(Move(team, "20"), "");
  EXPECT_EQ(Move(team, "94"), "");
  EXPECT_EQ(Move(team, "95"), "");  // the third within the window: locked out from here
  // A correct code is refused too, and a refusal stores nothing.
  EXPECT_GE(LockedFor(Move(team, "10")), 599);
  EXPECT_GE(LockedFor(Move(team, "96")), 599);
  EXPECT_EQ(Stored(team), (std::vector<std::string>{"91!", "92!", "10", "93!", "20", "94!", "95!"}));
}

TEST_F(FairPlayTest, ALockoutEndsByItselfWhenClearedAndWithAReset) {
  int64_t game = NewGame();
  // By itself: two seconds' lockout after each miss.
  Team brief = NewTeam(game);
  ASSERT_EQ(PutRules(game, R"({"maxMisses":1,"missWindowSeconds":60,"lockoutSeconds":2})"), "");
  EXPECT_EQ(Move(brief, "99"), "");
  int left = LockedFor(Move(brief, "10"));
  EXPECT_TRUE(left == 1 || left == 2) << left;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Move(brief, "10"), "");
  EXPECT_EQ(Stored(brief), (std::vector<std::string>{"99!", "10"}));

  // Cleared by the organiser: the misses before no longer count; taking a move back ends nothing.
  ASSERT_EQ(PutRules(game, R"({"maxMisses":2,"missWindowSeconds":600,"lockoutSeconds":600})"), "");
  Team team = NewTeam(game);
  EXPECT_EQ(Move(team, "91"), "");
  EXPECT_EQ(Move(team, "92"), "");
  EXPECT_GT(LockedFor(Move(team, "10")), 0);
  ASSERT_EQ(Error("DELETE", "/api/teams/" + Id(team.id) + "/last-actions", {}, {author_.auth}), "");
  EXPECT_GT(LockedFor(Move(team, "10")), 0);
  ASSERT_EQ(Error("POST", "/api/teams/" + Id(team.id) + "/lockout/clear", "{}", {organiser_.auth}), "");
  EXPECT_EQ(Move(team, "10"), "");
  EXPECT_EQ(Move(team, "93"), "");
  EXPECT_EQ(Move(team, "20"), "");
  EXPECT_EQ(Move(team, "94"), "");  // two since the clearing
  EXPECT_GT(LockedFor(Move(team, "10")), 0);

  // A reset ends every lockout of the game, over gRPC as well.
  EXPECT_GT(LockedFor(GrpcMove(team, "10")), 0);
  ASSERT_EQ(Game(game, "reset"), "");
  EXPECT_EQ(GrpcMove(team, "10"), "");
  EXPECT_EQ(Stored(team), (std::vector<std::string>{"91!", "10", "93!", "20", "94!", "10"}));

  // The rules and the lockouts go with their team and game.
  ASSERT_EQ(Move(team, "95"), "");
  ASSERT_EQ(Move(team, "96"), "");
  ASSERT_EQ(Error("DELETE", "/api/games/" + Id(game), {}, {organiser_.auth}), "");
  platform::Context ctx;
  EXPECT_EQ(pool_->Query(ctx, "select count(*) from game_rules where game_id = $1", {platform::pg::Int(game)})
                ->GetInt(0, 0),
            0);
}

TEST_F(FairPlayTest, TwentySimultaneousWrongCodesStoreExactlyTheLimit) {
  // The same team's wrong codes all at once, first through this server, then
  // split between it and a second server process on the same database.
  OwnNetwork other;
  std::optional<Relay> objects;
  std::unique_ptr<testing::ServerProcess> second;
  if (other.Ok()) {
    auto env = testing::ServerEnv(stack_->db.Url());
    std::smatch port;
    const std::string s3 = env.at("S3_HOST").value_or("");
    ASSERT_TRUE(std::regex_search(s3, port, std::regex(":([0-9]+)"))) << s3;
    objects.emplace(other, std::stoi(port[1]));
    ASSERT_TRUE(objects->Ok());
    platform::Context ctx;
    auto dir = pool_->Query(ctx, "select split_part(current_setting('unix_socket_directories'), ',', 1)");
    ASSERT_TRUE(dir) << dir.error().Message();
    std::string url = std::regex_replace(stack_->db.Url(), std::regex("host=[^ ]*"),
                                         "host=" + std::string(dir->GetText(0, 0)));
    std::thread([&] {
      other.Enter();
      env["DATABASE_URL"] = url;
      second = std::make_unique<testing::ServerProcess>(testing::ServerProcess::Options{.env = env});
      EXPECT_TRUE(second->WaitForLog("Serving docs on")) << second->Log();
      EXPECT_TRUE(testing::WaitForPort(8090));
    }).join();
  }
  constexpr int kMoves = 20, kLimit = 5;
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "two servers" : "one server");
    if (split && !other.Ok()) GTEST_SKIP() << "needs root for a network namespace of its own";
    int64_t game = NewGame();
    ASSERT_EQ(PutRules(game, R"({"maxMisses":5,"missWindowSeconds":600,"lockoutSeconds":600})"), "");
    Team team = NewTeam(game);
    std::latch ready(kMoves);
    std::vector<std::string> answers(kMoves);
    std::vector<std::thread> threads;
    for (int i = 0; i < kMoves; ++i) {
      threads.emplace_back([&, i] {
        if (split && i % 2 == 1) other.Enter();
        HttpClient http;
        EXPECT_EQ(http.Do("GET", "/api/teams/0/story").status, 200);  // connected before the moves go out
        ready.arrive_and_wait();
        answers[i] = Move(team, "9" + std::to_string(i), &http);
      });
    }
    for (auto& t : threads) t.join();
    int taken = 0, refused = 0;
    for (const auto& a : answers) {
      if (a.empty()) ++taken;
      if (LockedFor(a) > 0) ++refused;
    }
    EXPECT_EQ(taken, kLimit);
    EXPECT_EQ(refused, kMoves - kLimit);
    EXPECT_EQ(Stored(team).size(), static_cast<size_t>(kLimit));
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
  testing::Authorize(ctx, author_.token);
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
