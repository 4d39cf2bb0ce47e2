// Start-up and the diagnostic calls, against the real server binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <grpcpp/grpcpp.h>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "main.grpc.pb.h"
#include "tests/support/e2e_grpc.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace hollowmark {
namespace {

namespace pb = ::ferrule::hollowmark_server;
using testing::ServerProcess;
using testing::Stub;
using testing::TestDatabase;
using namespace std::chrono_literals;

// Tests wait for this text before they connect. It has no timestamp, since WaitForLog is given
// just the message part of the line.
constexpr char kServing[] = "Serving gRPC on 0.0.0.0:8080";

// Every log line is "YYYY/MM/DD HH:MM:SS " and the message.
void ExpectOneLogLine(const std::string& log, const std::string& message_pattern) {
  // The pattern is spliced into a regular expression, so callers must escape special characters,
  // as in 127\\.0\\.0\\.1. The match covers the whole log and a dot does not match a newline, so
  // even ".+" cannot hide a second line.
  std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + message_pattern + "\n");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

class Spine : public ::testing::Test {
 protected:
  // Each test gets its own database, because the fixture is built anew per test. Being a member,
  // it outlives the server processes that the test bodies create as locals.
  TestDatabase db_ = TestDatabase::Create();
};

TEST_F(Spine, PingAndEchoOverGrpc) {
  ServerProcess server({.env = testing::ServerEnv(db_.Url())});
  ASSERT_TRUE(server.WaitForLog(kServing)) << server.Log();
  auto stub = Stub();

  // Ping answers without a token and even with a bad one, so it is exempt from the token check.
  // The context is created inside the loop because a ClientContext serves a single call.
  for (const char* token : {"", "Bearer not-a-token"}) {
    grpc::ClientContext ctx;
    if (*token) ctx.AddMetadata("authorization", token);
    pb::PingRsp rsp;
    grpc::Status st = stub->Ping(&ctx, pb::PingReq(), &rsp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // An encoded size of zero shows that no field is set in the answer.
    EXPECT_EQ(rsp.ByteSizeLong(), 0u);
  }
  for (std::string text : {"abc", "", "привет, мир"}) {
    grpc::ClientContext ctx;
    pb::EchoReq req;
    req.set_text(text);
    pb::EchoRsp rsp;
    ASSERT_TRUE(stub->Echo(&ctx, req, &rsp).ok());
    EXPECT_EQ(rsp.text(), text);
  }
  // A string that is not UTF-8 fails the call without a word in the log.
  {
    grpc::ClientContext ctx;
    pb::EchoReq req;
    // The byte 0xFF cannot occur in valid UTF-8, so the text breaks the rule for proto3 strings.
    req.set_text("bad \xff");
    pb::EchoRsp rsp;
    grpc::Status bad = stub->Echo(&ctx, req, &rsp);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error_code(), grpc::StatusCode::INTERNAL) << "as grpc++'s deserializer answered";
  }

  // Other calls pass the interceptor only with a token.
  grpc::ClientContext anonymous;
  pb::GetGamesRsp games;
  grpc::Status st = stub->GetGames(&anonymous, pb::GetGamesReq(), &games);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "authorization token is not provided");
  // "Bearer " has nothing after the scheme and fails as a format error. "bearer x" gets past that
  // step despite the lower-case scheme, and fails because x is not a token.
  for (const auto& [value, message] : {std::pair{"Bearer ", "invalid token format"},
                                       std::pair{"bearer x", "invalid token"}}) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", value);
    st = stub->GetGames(&ctx, pb::GetGamesReq(), &games);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), message);
  }
  // The test signs its own token with the secret the server is started with, so it needs no login
  // call.
  auto jwt = processor_jwt::NewProcessor(testing::kTestJwtSecret);
  std::vector<std::string> roles{"organizer"};
  auto token = (*jwt)->GenerateAccessToken(1, "org@example.org", roles);
  // The token is dereferenced below, so a failed signing has to stop the test here.
  ASSERT_TRUE(token);
  grpc::ClientContext authorised;
  authorised.AddMetadata("authorization", "Bearer " + *token);
  st = stub->GetGames(&authorised, pb::GetGamesReq(), &games);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(games.error(), "");
  // Nothing but the three start-up lines reaches the log.
  std::string log = server.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_EQ(log.find("libprotobuf"), std::string::npos) << log;
}

TEST_F(Spine, StartUpFailuresEndWithOneLineAndStatusOne) {
  // jwt_secret has a default, so a case that is not about the secret leaves it out.
  struct Case {
    const char* name;
    std::string database_url;
    std::string pattern;
    std::string jwt_secret = testing::kTestJwtSecret;
  };
  // The cases fail at different stages: a malformed string when the pool is created, an
  // unreachable or absent database at the first query. The last case has a working database, so
  // the empty secret is the one thing wrong with it.
  const Case cases[] = {
      {"unreachable database", "host=127.0.0.1 port=1 dbname=x user=x",
       "QueryRow failed: .*127\\.0\\.0\\.1.*"},
      {"malformed connection string", "nosuchoption=1", "Unable to create connection pool: .+"},
      {"no such database", db_.Url() + "_missing", "QueryRow failed: .*does not exist.*"},
      // With an empty HMAC key anyone could mint tokens.
      {"empty token secret", db_.Url(), "Unable to create token service: JWT_SECRET is empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testing::ServerEnv(c.database_url);
    // Set for every case, so the empty secret of the last one replaces whatever ServerEnv put
    // there.
    env["JWT_SECRET"] = c.jwt_secret;
    ServerProcess server({.env = env});
    EXPECT_EQ(server.WaitExit(), 1);
    ExpectOneLogLine(server.Log(), c.pattern);
  }
}

TEST_F(Spine, TakenGrpcPortEndsStartUp) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port is held by a listening socket from before the server starts until after it has
  // exited; closing it earlier could let the start-up succeed.
  ASSERT_EQ(::listen(fd, 1), 0);
  ServerProcess server({.env = testing::ServerEnv(db_.Url())});
  EXPECT_EQ(server.WaitExit(), 1);
  ::close(fd);
  // The bind error is the sole line, so the server must not announce that it is serving before it
  // holds the port.
  ExpectOneLogLine(server.Log(), "Failed to listen: listen tcp :8080: bind: address already in use");
}

TEST_F(Spine, DotenvFillsWhatTheEnvironmentLacks) {
  struct Case {
    const char* name;
    // An empty optional means that the variable is not set at all, which differs from a variable
    // set to an empty string.
    std::optional<std::string> env_url;
    std::string file_url;
    bool starts;
  };
  // One address works and the other leads nowhere, so the outcome tells which was used. In the
  // first case a start proves that the environment won. In the third the file holds the working
  // address, and exit status 1 proves that it was not tried as a fallback.
  const Case cases[] = {
      {"environment wins over the file", db_.Url(), "host=127.0.0.1 port=1 dbname=x", true},
      {"file fills an unset variable", std::nullopt, db_.Url(), true},
      {"file is not consulted for a set variable", "host=127.0.0.1 port=1 dbname=x", db_.Url(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = (std::filesystem::temp_directory_path() / "hm_dotenv_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir has to be a modifiable string and holds
    // the real name afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the server starts. The comment line, the export prefix and the quotes are there for
    // the server's parser to cope with.
    std::ofstream(dir + "/.env") << "# local settings\nexport DATABASE_URL='" << c.file_url << "'\n";
    auto env = testing::ServerEnv("");
    env["DATABASE_URL"] = c.env_url;
    // The server finds .env through its working directory, hence a new directory for each case.
    ServerProcess server({.env = env, .workdir = dir});
    if (c.starts) {
      EXPECT_TRUE(server.WaitForLog(kServing)) << server.Log();
    } else {
      EXPECT_EQ(server.WaitExit(), 1) << server.Log();
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace hollowmark
