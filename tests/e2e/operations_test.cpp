// What an operator relies on: health and reflection on the gRPC port, and the
// orderly stop on SIGTERM or SIGINT, against the real server binary.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "internal/platform/pg/pg.h"
#include "main.grpc.pb.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_grpc.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace hollowmark {
namespace {

namespace pb = ::ferrule::hollowmark_server;
namespace health = ::grpc::health::v1;
namespace reflection = ::grpc::reflection::v1alpha;
namespace pg = platform::pg;
using testing::ServerProcess;
using namespace std::chrono_literals;

// An idle grpc++ client reads a stopping server's GOAWAY only at its backup
// poll, every 5 s by default, and the server's stop waits for it: the test's
// clients poll more often.
[[maybe_unused]] const bool kPromptClients = setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "100", 0) == 0;

// The text WaitForLog looks for in the server's log. Most tests here send their first call or
// signal only after it has shown up.
constexpr char kReady[] = "Serving docs on";
constexpr char kService[] = "ferrule.hollowmark_server.HollowmarkServer";

// Channels made here have the same target and default arguments, so grpc++ may let them share one
// connection. No call credentials are attached: a test that needs a token puts it on the
// ClientContext.
std::shared_ptr<grpc::Channel> Channel() {
  return grpc::CreateChannel("127.0.0.1:8080", grpc::InsecureChannelCredentials());
}

// The last line of the log, without its date and time.
std::string LastLine(const std::string& log) {
  // The match holds iterators into `log`, so the capture is copied out with str() before
  // returning.
  std::smatch m;
  // The capture cannot cross a newline and "\n$" ties it to the end of the log, so earlier lines
  // do not match. A log whose last line lacks the time stamp or the final newline gives the "<no
  // line in: ...>" text instead, which fails the caller's comparison and shows the whole log.
  static const std::regex last("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ([^\n]*)\n$");
  return std::regex_search(log, m, last) ? m[1].str() : "<no line in: " + log + ">";
}

// Whether connecting to 127.0.0.1:port is refused within a few seconds.
bool RefusesConnections(uint16_t port) {
  namespace asio = boost::asio;
  // Polled, since a signalled server closes its listeners a moment after the signal. The 5 s are
  // checked between attempts only; they do not interrupt a connect.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    asio::io_context ioc;
    // A new socket for each attempt: one that did connect is closed at the end of the pass, so it
    // does not linger as an open connection on the server.
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // Only an active refusal counts, as that is what a port without a listener answers. A
    // successful connect or another error means trying again.
    if (ec == asio::error::connection_refused) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Asks once for the health of `service`; the empty name stands for the server as a whole. A failed
// call leaves the response at its default, UNKNOWN, so callers that compare with SERVING see a
// failure as not serving. Pass `status` to tell the two apart.
health::HealthCheckResponse::ServingStatus Check(health::Health::Stub& stub, const std::string& service,
                                                 grpc::Status* status = nullptr) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  health::HealthCheckRequest req;
  req.set_service(service);
  health::HealthCheckResponse rsp;
  grpc::Status st = stub.Check(&ctx, req, &rsp);
  if (status) *status = st;
  return rsp.status();
}

// GoogleTest builds a new fixture for each test, so each gets its own database. The servers are
// locals of the test bodies and are therefore destroyed before the database is.
class Operations : public ::testing::Test {
 protected:
  testing::TestDatabase db_ = testing::TestDatabase::Create();
};

TEST_F(Operations, HealthAndReflectionAnswerWithoutAToken) {
  ServerProcess server({.env = testing::ServerEnv(db_.Url())});
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  auto health_stub = health::Health::NewStub(Channel());

  // SERVING follows the last start-up step by a moment.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       Check(*health_stub, "") != health::HealthCheckResponse::SERVING && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  // Asked again because the loop above also ends when its time runs out.
  EXPECT_EQ(Check(*health_stub, ""), health::HealthCheckResponse::SERVING);
  EXPECT_EQ(Check(*health_stub, kService), health::HealthCheckResponse::SERVING);
  grpc::Status unknown;
  Check(*health_stub, "no.such.Service", &unknown);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);

  // Reflection: the services, and the schema of ours with what it imports.
  auto reflection_stub = reflection::ServerReflection::NewStub(Channel());
  // One two-way stream carries both reflection requests. Each Write is followed by its Read, so
  // the answers cannot be mixed up.
  grpc::ClientContext rctx;
  auto stream = reflection_stub->ServerReflectionInfo(&rctx);
  reflection::ServerReflectionRequest list;
  list.set_list_services("*");
  ASSERT_TRUE(stream->Write(list));
  reflection::ServerReflectionResponse listed;
  ASSERT_TRUE(stream->Read(&listed));
  std::set<std::string> names;
  for (const auto& s : listed.list_services_response().service()) names.insert(s.name());
  EXPECT_TRUE(names.count(kService)) << listed.DebugString();
  EXPECT_TRUE(names.count("grpc.health.v1.Health")) << listed.DebugString();
  EXPECT_TRUE(names.count("grpc.reflection.v1alpha.ServerReflection")) << listed.DebugString();

  reflection::ServerReflectionRequest symbol;
  // Looked up by a method's full name rather than a file name, as a client does that knows only
  // what it wants to call.
  symbol.set_file_containing_symbol(std::string(kService) + ".Ping");
  ASSERT_TRUE(stream->Write(symbol));
  reflection::ServerReflectionResponse files;
  ASSERT_TRUE(stream->Read(&files));
  std::set<std::string> file_names;
  // Each entry is a serialized FileDescriptorProto, so it has to be parsed before its file name
  // can be read.
  for (const auto& bytes : files.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(bytes));
    file_names.insert(file.name());
  }
  EXPECT_TRUE(file_names.count("main.proto")) << files.DebugString();
  // Half-closes the stream, which tells the server that no more requests come; Finish then waits
  // for the final status.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());

  // Newer clients ask the v1 service first: the same answers there.
  auto v1_stub = ::grpc::reflection::v1::ServerReflection::NewStub(Channel());
  grpc::ClientContext v1ctx;
  auto v1_stream = v1_stub->ServerReflectionInfo(&v1ctx);
  ::grpc::reflection::v1::ServerReflectionRequest v1_list;
  v1_list.set_list_services("*");
  ASSERT_TRUE(v1_stream->Write(v1_list));
  ::grpc::reflection::v1::ServerReflectionResponse v1_listed;
  ASSERT_TRUE(v1_stream->Read(&v1_listed));
  // The v1 and v1alpha messages are different C++ types, so their encoded bytes are compared.
  // Equal bytes also require the services in the same order.
  EXPECT_EQ(v1_listed.SerializeAsString(), listed.SerializeAsString());
  v1_stream->WritesDone();
  EXPECT_TRUE(v1_stream->Finish().ok());

  // A watcher sees NOT_SERVING as soon as the stop begins.
  grpc::ClientContext wctx;
  // The service name stays empty, so the watch follows the server as a whole. Its context has no
  // deadline: only the server ends it.
  health::HealthCheckRequest all;
  auto watch = health_stub->Watch(&wctx, all);
  health::HealthCheckResponse seen;
  // A watch first reports the current status. It is read before the signal so that the next Read
  // can only be a change.
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), health::HealthCheckResponse::SERVING);
  server.Signal(SIGTERM);
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), health::HealthCheckResponse::NOT_SERVING);
  // An open watch is no call in flight: it ends, and does not hold up the stop.
  EXPECT_FALSE(watch->Read(&seen));
  EXPECT_EQ(server.WaitExit(5s), 0) << server.Log();
  EXPECT_EQ(LastLine(server.Log()), "Stopped on SIGTERM: every call in flight finished");
}

// A scenario row or a team row locked by the test holds every edit of the
// scenario and every move of the team: calls the stop must let finish.
class Held : public Operations {
 protected:
  void SetUp() override {
    pool_ = std::move(*pg::Pool::Create(db_.Url()));
    int64_t user = testing::InsertUser(*pool_, "author" + std::to_string(getpid()), R"(["author"])");
    std::string token = testing::MintToken(user, "author@example.org", {"author"});
    author_ = {user, testing::BearerHeader(token), token};
    platform::Context ctx;
    // The row goes in by SQL, before any server runs. The name 's' is what Name() must still
    // return after an edit that was cut.
    auto id = pool_->Query(ctx, "INSERT INTO scenarios (name, author_id) VALUES ('s', $1) RETURNING id",
                           {pg::Int(user)});
    ASSERT_TRUE(id) << id.error().Message();
    scenario_ = id->GetInt(0, 0);
  }

  ServerProcess Start(const std::string& shutdown_timeout) {
    auto env = testing::ServerEnv(db_.Url());
    // Each test picks this to suit its outcome: long where calls must finish or a second signal
    // must be what ends the process, short where calls must be cut.
    env["SHUTDOWN_TIMEOUT"] = shutdown_timeout;
    return ServerProcess({.env = env});
  }

  // A team of a running game of a published one-place scenario, made over REST.
  void NewTeam() {
    testing::HttpClient http;
    // Authors may run games too.
    int64_t story = testing::PublishedScenario(http, author_, {{{"code", "10"}, {"name", "Площадь"}, {"text", "Начало"}}});
    int64_t game = testing::NewGame(http, author_, story);
    testing::TeamKey team = testing::AddTeam(http, author_, game, "Совы");
    team_ = team.id;
    team_password_ = team.password;
    auto started = testing::Answer(http, "PUT", "/api/games/" + std::to_string(game) + "/start", "{}", {author_.auth});
    EXPECT_EQ(testing::S(started.at("error")), "");
  }

  // The first call opens the transaction and later ones add rows to it, so ending `holder_` once
  // releases all the locks together.
  void Lock(const char* table, int64_t id) {
    platform::Context ctx;
    if (!holder_) {
      auto tx = pool_->Begin(ctx);
      ASSERT_TRUE(tx) << tx.error().Message();
      holder_.emplace(std::move(*tx));
    }
    // The table name is joined into the text because an SQL parameter can only stand for a value;
    // the callers pass literals. The row stays locked until the transaction ends.
    ASSERT_TRUE(holder_->Query(ctx, std::string("SELECT id FROM ") + table + " WHERE id = $1 FOR UPDATE", {pg::Int(id)}));
  }
  void Lock() { Lock("scenarios", scenario_); }
  // Until PostgreSQL reports `n` sessions waiting for a lock.
  void WaitForWaiters(int n) {
    // Tests wait here before they signal. Otherwise a call might not have reached the database
    // yet, and the stop would meet it as a new call instead of one in flight.
    if (!testing::WaitForLockWaiters(*pool_, n, 20s)) FAIL() << "no " << n << " calls waiting for the lock";
  }

  // An edit over gRPC: its status and the answer's error text.
  std::future<std::pair<grpc::Status, std::string>> EditOverGrpc(const std::string& name) {
    // Runs on its own thread, since the call blocks while the row is locked. `name` is copied
    // because the caller's string may be a temporary. The future from std::async joins the thread
    // when destroyed, so `this` outlives the call.
    return std::async(std::launch::async, [this, name] {
      auto stub = testing::Stub();
      grpc::ClientContext ctx;
      testing::Authorize(ctx, author_.token);
      pb::UpdateScenarioReq req;
      req.set_id(static_cast<int32_t>(scenario_));
      req.set_name(name);
      pb::UpdateScenarioRsp rsp;
      grpc::Status st = stub->UpdateScenario(&ctx, req, &rsp);
      // Both parts matter: the status tells whether the call itself got through, the text whether
      // the application refused the edit.
      return std::pair{st, rsp.error()};
    });
  }
  std::future<testing::HttpResponse> EditOverRest(const std::string& name) {
    return std::async(std::launch::async, [this, name] {
      testing::HttpClient http;
      return http.Do("PUT", "/api/scenarios/" + std::to_string(scenario_), R"({"name":")" + name + R"("})",
                     {author_.auth});
    });
  }
  std::future<testing::HttpResponse> Move(const std::string& code) {
    return std::async(std::launch::async, [this, code] {
      testing::HttpClient http;
      try {
        return http.Do("POST", "/api/teams/" + std::to_string(team_) + "/actions",
                       R"({"password":")" + team_password_ + R"(","code":")" + code + R"("})");
      } catch (const std::exception& e) {  // no answer at all
        // The failure becomes a body, so a test can compare it with the success answer and needs
        // no handler around get().
        return testing::HttpResponse{.body = e.what()};
      }
    });
  }
  int64_t Moves() {
    platform::Context ctx;
    auto rows = pool_->Query(ctx, "SELECT count(*) FROM actions WHERE team_id = $1", {pg::Int(team_)});
    // A failed query gives -1, which no expected count equals, so it is not taken for "no moves".
    return rows ? rows->GetInt(0, 0) : -1;
  }
  std::string Name() {
    platform::Context ctx;
    auto rows = pool_->Query(ctx, "SELECT name FROM scenarios WHERE id = $1", {pg::Int(scenario_)});
    return rows ? std::string(rows->GetText(0, 0)) : rows.error().Message();
  }

  // Declared before `holder_`, so the transaction is destroyed before the pool it came from.
  std::unique_ptr<pg::Pool> pool_;
  testing::Caller author_;
  int64_t scenario_ = 0;
  int64_t team_ = 0;
  std::string team_password_;
  std::optional<pg::Tx> holder_;
};

TEST_F(Held, StopRefusesNewConnectionsAndLetsCallsInFlightFinish) {
  ServerProcess server = Start("20s");
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  NewTeam();
  Lock();
  Lock("teams", team_);
  auto grpc_edit = EditOverGrpc("grpc");
  auto rest_edit = EditOverRest("rest");
  auto move = Move("10");
  // Three waiters: the two edits on the scenario row and the move on the team row.
  WaitForWaiters(3);

  server.Signal(SIGTERM);
  EXPECT_TRUE(RefusesConnections(8080));
  EXPECT_TRUE(RefusesConnections(8090));
  // The locks are still held and the 20 s timeout is far off, so an exit this early would mean the
  // calls were dropped.
  EXPECT_FALSE(server.WaitExit(200ms).has_value()) << "it must wait for the calls";

  platform::Context ctx;
  // Frees both rows at once, and the three waiting calls can go on.
  ASSERT_TRUE(holder_->Commit(ctx));
  auto [status, error] = grpc_edit.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(error, "");
  testing::HttpResponse rest = rest_edit.get();
  EXPECT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(rest.body, R"({"error":""})");
  EXPECT_EQ(rest.headers["connection"], "close");
  // The two edits race for the row once it is free, so either name may be the last one written.
  EXPECT_TRUE(Name() == "grpc" || Name() == "rest") << Name();
  testing::HttpResponse moved = move.get();
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, R"({"error":""})");
  EXPECT_EQ(Moves(), 1);

  EXPECT_EQ(server.WaitExit(), 0) << server.Log();
  EXPECT_EQ(LastLine(server.Log()), "Stopped on SIGTERM: every call in flight finished");
}

TEST_F(Held, ACallStillHeldAtTheTimeoutIsCut) {
  ServerProcess server = Start("1s");
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  NewTeam();
  Lock();
  Lock("teams", team_);
  auto grpc_edit = EditOverGrpc("late");
  auto move = Move("10");
  WaitForWaiters(2);

  server.Signal(SIGINT);
  // Cutting calls at the timeout is still an orderly stop, hence exit status 0; the log line tells
  // the two endings apart.
  EXPECT_EQ(server.WaitExit(), 0) << server.Log();
  EXPECT_EQ(LastLine(server.Log()), "Stopped on SIGINT: calls still in flight after 1s were cut");
  EXPECT_FALSE(grpc_edit.get().first.ok());
  testing::HttpResponse moved = move.get();
  EXPECT_NE(moved.body, R"({"error":""})") << "a cut move is no success";
  // The rows are released before the checks. While the test held them, no edit or move could have
  // gone through, and finding nothing changed would prove little.
  holder_.reset();
  // Cut calls leave nothing behind, neither the edit nor a part of the move.
  EXPECT_EQ(Name(), "s");
  EXPECT_EQ(Moves(), 0);
}

TEST_F(Held, ASecondSignalEndsTheProcessAtOnce) {
  ServerProcess server = Start("30s");
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  Lock();
  auto grpc_edit = EditOverGrpc("never");
  WaitForWaiters(1);

  server.Signal(SIGTERM);
  // Also keeps the signals apart: a second SIGTERM sent while the first is still pending would
  // merge with it and be seen as one.
  ASSERT_TRUE(RefusesConnections(8080));  // the stop has begun
  server.Signal(SIGTERM);
  // The timeout is 30 s and the edit stays locked, so an exit within 5 s comes from the second
  // signal. Status 1 sets it apart from an orderly stop.
  EXPECT_EQ(server.WaitExit(5s), 1) << server.Log();
  EXPECT_EQ(LastLine(server.Log()), "Stopped at once on a second signal (SIGTERM)");
  EXPECT_FALSE(grpc_edit.get().first.ok());
}

// The value of the sample line `series` in a scrape, or -1.
double Sample(const std::string& text, const std::string& series) {
  // The newline and the space pin the whole series name, so a longer name or a comment line does
  // not match. For "\nprocess_open_fds 12\n" the match is at 0 and the value starts at 0 + 16 + 2
  // = 18; stod stops at the line's end.
  auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

TEST_F(Operations, MetricsCountWhatWasCalledOnTheirOwnAddressOnly) {
  auto env = testing::ServerEnv(db_.Url());
  env["METRICS_ADDR"] = "127.0.0.1:9090";
  // Nothing of the server's own holds up its stop (the gateway calls in process).
  env["GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS"] = std::nullopt;
  {
    // The inner block ends this server before the second one starts, as both use the same ports.
    ServerProcess server({.env = env});
    ASSERT_TRUE(server.WaitForLog("Serving metrics on http://127.0.0.1:9090/metrics")) << server.Log();
    auto stub = testing::Stub();
    for (int i = 0; i < 3; ++i) {
      grpc::ClientContext ctx;
      pb::PingRsp rsp;
      ASSERT_TRUE(stub->Ping(&ctx, pb::PingReq(), &rsp).ok());
    }
    testing::HttpClient api;
    EXPECT_EQ(api.Do("GET", "/api/test/ping").status, 200);  // REST reaches the same calls
    grpc::ClientContext anonymous;
    pb::GetGamesRsp games;
    // A call refused for want of a token must be counted too, under its own code.
    EXPECT_EQ(stub->GetGames(&anonymous, pb::GetGamesReq(), &games).error_code(), grpc::StatusCode::UNAUTHENTICATED);

    testing::HttpClient scrape("http://127.0.0.1:9090");
    testing::HttpResponse got = scrape.Do("GET", "/metrics");
    ASSERT_EQ(got.status, 200);
    // Sample looks for a newline before the name, so one is put in front for the first line to be
    // found as well.
    std::string text = "\n" + got.body;
    // The labels are matched as plain text, so their order here must be the order the server
    // writes them in.
    auto call = [](const std::string& method) {
      return R"(grpc_service="ferrule.hollowmark_server.HollowmarkServer",grpc_method=")" + method +
             R"(",grpc_type="unary")";
    };
    // Three pings over gRPC and one over REST make 4.
    EXPECT_EQ(Sample(text, "grpc_server_handled_total{" + call("Ping") + R"(,grpc_code="OK"})"), 4) << text;
    EXPECT_EQ(Sample(text, "grpc_server_handled_total{" + call("GetGames") + R"(,grpc_code="Unauthenticated"})"), 1);
    EXPECT_EQ(Sample(text, "grpc_server_handling_seconds_count{" + call("Ping") + "}"), 4);
    // The +Inf bucket takes in all observations, so it must equal the count above.
    EXPECT_EQ(Sample(text, "grpc_server_handling_seconds_bucket{" + call("Ping") + R"(,le="+Inf"})"), 4);
    EXPECT_EQ(text.find("grpc.health"), std::string::npos) << "probes are not calls of ours";
    EXPECT_EQ(Sample(text, "hollowmark_db_pool_connections_in_use"), 0);
    EXPECT_GE(Sample(text, "hollowmark_db_pool_connections_open"), 1);  // the start-up probe's
    EXPECT_GE(Sample(text, "hollowmark_db_pool_connections_max"), 4);
    EXPECT_GT(Sample(text, "process_open_fds"), 0);
    EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 0);
    EXPECT_EQ(api.Do("GET", "/metrics").status, 404) << "not on the API's port";
    server.Signal(SIGTERM);
    // 3 s is less than the default 5 s poll interval, so a stop that had to wait for such a poll
    // inside the server could overrun it.
    EXPECT_EQ(server.WaitExit(3s), 0) << server.Log();
  }
  env["METRICS_ADDR"] = std::nullopt;
  ServerProcess server({.env = env});
  ASSERT_TRUE(server.WaitForLog(kReady)) << server.Log();
  // Checked after the ready line, so the refusal is not just a listener that has yet to open.
  EXPECT_TRUE(RefusesConnections(9090));
  EXPECT_EQ(server.Log().find("metrics"), std::string::npos) << server.Log();
}

TEST_F(Operations, AShutdownTimeoutThatIsNoDurationEndsStartUp) {
  auto env = testing::ServerEnv(db_.Url());
  env["SHUTDOWN_TIMEOUT"] = "soon";
  ServerProcess server({.env = env});
  // There is no wait for the ready line: the process must end by itself, without a signal, and
  // with a failure status.
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_EQ(LastLine(server.Log()), R"(SHUTDOWN_TIMEOUT: time: invalid duration "soon")");
}

}  // namespace
}  // namespace hollowmark
