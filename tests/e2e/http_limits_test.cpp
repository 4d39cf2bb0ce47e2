// The real server under a low descriptor limit: HTTP connections cannot take
// the descriptors the gRPC port needs, so it keeps accepting through and after
// a flood of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "main.grpc.pb.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace hollowmark {
namespace {

namespace pb = ::ferrule::hollowmark_server;
using namespace std::chrono_literals;

constexpr int kDescriptors = 256;  // the default cap leaves 64 of them

// A Ping on a connection of its own: a channel shares connections with the
// others unless it keeps its own subchannels.
grpc::Status PingOnANewConnection() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = pb::HollowmarkServer::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:8080", grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::PingRsp rsp;
  return stub->Ping(&ctx, pb::PingReq(), &rsp);
}

// A connection to `port` (the HTTP one by default) that sends nothing; -1 if connect failed.
int IdleConnection(uint16_t port = 8090) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The server started by a script that lowers its descriptor limit (the
// server raises its soft limit to the hard one, so both are lowered).
class LowLimit {
 public:
  LowLimit() {
    std::filesystem::create_directories(dir_);
    std::ofstream out(dir_ / "server.sh");
    out << "#!/bin/sh\nulimit -n " << kDescriptors << " || exit 99\nexec '" << HM_SERVER_BIN << "'\n";
    std::filesystem::permissions(dir_ / "server.sh", std::filesystem::perms::owner_all);
  }
  ~LowLimit() { std::filesystem::remove_all(dir_); }
  testing::ServerProcess Start() {
    return testing::ServerProcess({.program = (dir_ / "server.sh").string(), .env = testing::ServerEnv(db_.Url())});
  }

 private:
  testing::TestDatabase db_ = testing::TestDatabase::Create();
  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("hm-limits-" + std::to_string(getpid()));
};

TEST(HttpLimits, GrpcPortKeepsAcceptingThroughAFloodOfHttpConnections) {
  LowLimit limit;
  testing::ServerProcess server = limit.Start();
  ASSERT_TRUE(server.WaitForLog("Serving docs on")) << server.Log();
  ASSERT_TRUE(testing::WaitForPort(8090));
  ASSERT_TRUE(PingOnANewConnection().ok());

  // Twice the whole descriptor table.
  std::vector<int> flood;
  for (int i = 0; i < 2 * kDescriptors; ++i) {
    int fd = IdleConnection();
    if (fd >= 0) flood.push_back(fd);
  }
  EXPECT_GT(flood.size(), static_cast<std::size_t>(kDescriptors));
  // Room is left for gRPC while they are held...
  for (int i = 0; i < 3; ++i) {
    grpc::Status st = PingOnANewConnection();
    EXPECT_TRUE(st.ok()) << i << ": " << st.error_message();
  }
  for (int fd : flood) close(fd);

  // ...and after they are gone, gRPC and REST are both served.
  grpc::Status st = PingOnANewConnection();
  EXPECT_TRUE(st.ok()) << st.error_message();
  testing::HttpClient rest;
  testing::HttpResponse ping;
  for (int i = 0; i < 100 && ping.status != 200; ++i) {  // the server sees the closes a moment later
    try {
      ping = rest.Do("GET", "/api/test/ping");
    } catch (const std::exception&) {  // closed at once: the cap is still full
    }
    if (ping.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_EQ(server.Log().find("accept"), std::string::npos) << server.Log();
}

// The other way round: gRPC connections are capped too, so a flood of them
// leaves the descriptors that REST and the pool need.
TEST(HttpLimits, HttpPortKeepsServingThroughAFloodOfGrpcConnections) {
  LowLimit limit;
  testing::ServerProcess server = limit.Start();
  ASSERT_TRUE(server.WaitForLog("Serving docs on")) << server.Log();
  ASSERT_TRUE(testing::WaitForPort(8090));
  testing::HttpClient rest;
  ASSERT_EQ(rest.Do("GET", "/api/test/ping").status, 200);

  std::vector<int> flood;
  for (int i = 0; i < 2 * kDescriptors; ++i) {
    int fd = IdleConnection(8080);
    if (fd >= 0) flood.push_back(fd);
  }
  EXPECT_GT(flood.size(), static_cast<std::size_t>(kDescriptors));
  for (int i = 0; i < 3; ++i) {
    testing::HttpClient fresh;  // a connection of its own each time
    testing::HttpResponse ping = fresh.Do("GET", "/api/test/ping");
    EXPECT_EQ(ping.status, 200) << i << ": " << ping.body;
  }
  for (int fd : flood) close(fd);

  // Once they are gone, gRPC is served again.
  grpc::Status st;
  for (int i = 0; i < 100 && !(st = PingOnANewConnection()).ok(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(server.Log().find("accept"), std::string::npos) << server.Log();
}

// The body limit sits above the message limit: a message within it passes
// even as escaped text, one somewhat over gets the API's own 429, and only a
// body far over gets 413.
TEST(HttpLimits, BodiesBetweenTheMessageLimitAndTheBodyLimitReachTheApi) {
  testing::TestDatabase db = testing::TestDatabase::Create();
  testing::ServerProcess server({.env = testing::ServerEnv(db.Url())});
  ASSERT_TRUE(server.WaitForLog("Serving docs on")) << server.Log();
  ASSERT_TRUE(testing::WaitForPort(8090));
  testing::HttpClient rest;
  auto login = [&](const std::string& escaped_email) {
    return rest.Do("POST", "/api/auth/login", R"({"email":")" + escaped_email + "\"}",
                   {"Content-Type: application/json"});
  };
  std::string escaped;
  for (int i = 0; i < (3 << 20); ++i) escaped += "\\n";  // 3 MiB of text as 6 MiB of JSON
  // Whatever the handler makes of it, the message reached it whole.
  testing::HttpResponse within = login(escaped);
  for (long refused : {400L, 413L, 429L, 503L}) EXPECT_NE(within.status, refused) << within.body.substr(0, 200);
  testing::HttpResponse over = login(std::string(9u << 19, 'a'));  // 4.5 MiB
  EXPECT_EQ(over.status, 429) << over.body.substr(0, 200);
  testing::HttpClient fresh;
  testing::HttpResponse far = fresh.Do("POST", "/api/auth/login", std::string(17u << 20, 'a'));
  EXPECT_EQ(far.status, 413);
}

}  // namespace
}  // namespace hollowmark
