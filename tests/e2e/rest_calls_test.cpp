// REST calls inside the real server: what a gRPC hop used to give them (size
// limits, the deadline of Grpc-Timeout) and a client that goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/platform/pg/pg.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_suite.h"
#include "tests/support/http_client.h"

namespace hollowmark {
namespace {

namespace json = boost::json;
namespace pg = platform::pg;
using testing::HttpClient;
using testing::HttpResponse;

class RestCalls : public testing::StackSuite<RestCalls> {
 protected:
  // An author's Authorization header line and one scenario of theirs.
  std::pair<std::string, int64_t> AuthorWithScenario() {
    testing::Caller author = NewCaller({"author"});
    HttpResponse r = http_.Do("POST", "/api/scenario", R"({"name":"s"})", {author.auth});
    EXPECT_EQ(r.status, 200) << r.body;
    return {author.auth, json::parse(r.body).at("id").as_int64()};
  }

  // A transaction holding the scenario's row lock.
  std::optional<pg::Tx> LockScenario(int64_t id) {
    platform::Context ctx;
    auto tx = pool_->Begin(ctx);
    if (!tx) return std::nullopt;
    auto locked = tx->Query(ctx, "SELECT id FROM scenarios WHERE id = $1 FOR UPDATE", {pg::Int(id)});
    if (!locked) return std::nullopt;
    return std::move(*tx);
  }

  // Polls until `want` sessions of the server's pool wait for a row lock; false after 10 s.
  bool WaitForLockWaiters(int want) { return testing::WaitForLockWaiters(*pool_, want); }

  HttpClient http_;
};

// The request is measured as its serialized message: a file name of 5 bytes
// and n bytes of data are n + 12 bytes (two tags, lengths of one and four
// bytes). Under the limit the call reaches the token check (no token: 401).
TEST_F(RestCalls, RequestMessagesOverFourMebibytesAreRefusedBeforeTheCall) {
  auto zeros = [](size_t n) {  // n zero bytes in base64
    std::string b64;
    for (size_t i = 0; i < n / 3; ++i) b64 += "AAAA";
    if (n % 3 == 1) b64 += "AA==";
    if (n % 3 == 2) b64 += "AAA=";
    return b64;
  };
  struct Case {
    size_t data;
    long status;
  };
  for (Case c : {Case{4194292, 401}, Case{4194293, 429}}) {
    SCOPED_TRACE(c.data);
    HttpResponse r = http_.Do("POST", "/api/files/upload", R"({"filename":"x.png","data":")" + zeros(c.data) + "\"}");
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 429) {
      EXPECT_EQ(r.body, R"x({"code":8,"message":"Received message larger than max (4194305 vs. 4194304)","details":[]})x");
    }
  }
}

// Lists leave descriptions out: long names make the catalog's answer large.
TEST_F(RestCalls, AnswersOverFourMebibytesAreRefused) {
  platform::Context ctx;
  int64_t author = testing::InsertUser(*pool_, "big_catalog");
  auto fill = [&](int count) {
    ASSERT_TRUE(pool_->Exec(ctx, "UPDATE scenarios SET status = 'draft'"));
    ASSERT_TRUE(pool_->Exec(ctx,
                            "INSERT INTO scenarios (name, author_id, status) "
                            "SELECT repeat('x', 100000), $1, 'public' FROM generate_series(1, $2)",
                            {pg::Int(author), pg::Int(count)}));
  };
  fill(30);
  HttpResponse under = http_.Do("GET", "/api/catalog");
  EXPECT_EQ(under.status, 200);
  EXPECT_EQ(json::parse(under.body).at("scenarios").as_array().size(), 30u);
  fill(45);  // 75 names of 100,000 bytes
  HttpResponse over = http_.Do("GET", "/api/catalog");
  EXPECT_EQ(over.status, 429) << over.body.substr(0, 200);
  EXPECT_EQ(json::parse(over.body).at("code"), 8);
  ASSERT_TRUE(pool_->Exec(ctx, "UPDATE scenarios SET status = 'draft'"));
}

// A scenario row locked here makes its change wait in the server; only the
// caller's deadline can end that wait.
TEST_F(RestCalls, GrpcTimeoutIsTheHandlersDeadline) {
  auto [auth, id] = AuthorWithScenario();
  platform::Context ctx;
  auto tx = LockScenario(id);
  ASSERT_TRUE(tx);
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = http_.Do("PUT", "/api/scenarios/" + std::to_string(id), R"({"name":"late"})",
                            {auth, "Grpc-Timeout: 300m"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_EQ(json::parse(r.body).at("code"), 4);
  EXPECT_TRUE(WaitForLockWaiters(0)) << "the statement was not cancelled";
  ASSERT_TRUE(tx->Rollback(ctx));
  // Nothing was changed by the call that ran out of time.
  auto name = pool_->Query(ctx, "SELECT name FROM scenarios WHERE id = $1", {pg::Int(id)});
  ASSERT_TRUE(name);
  EXPECT_EQ(name->GetText(0, 0), "s");
}

TEST_F(RestCalls, AClientThatClosesItsConnectionCancelsItsCall) {
  auto [auth, id] = AuthorWithScenario();
  platform::Context ctx;
  auto tx = LockScenario(id);
  ASSERT_TRUE(tx);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8090);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string body = R"({"name":"gone"})";
  std::string req = "PUT /api/scenarios/" + std::to_string(id) + " HTTP/1.1\r\nHost: x\r\n" + auth +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(WaitForLockWaiters(1)) << "the call never reached the locked row";
  close(fd);
  EXPECT_TRUE(WaitForLockWaiters(0)) << "the call went on after its client left";
  ASSERT_TRUE(tx->Rollback(ctx));
  auto name = pool_->Query(ctx, "SELECT name FROM scenarios WHERE id = $1", {pg::Int(id)});
  ASSERT_TRUE(name);
  EXPECT_EQ(name->GetText(0, 0), "s");
  // The server goes on serving.
  EXPECT_EQ(http_.Do("GET", "/api/test/ping").status, 200);
}

}  // namespace
}  // namespace hollowmark
