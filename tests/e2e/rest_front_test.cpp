// The REST front door of the real server: CORS, router, gateway answers,
// the documentation page, the OpenAPI document and the HTTP start-up steps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/e2e_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace hollowmark {
namespace {

namespace json = boost::json;
using testing::HttpClient;
using testing::HttpResponse;
using testing::ServerProcess;
using testing::TestDatabase;

// The last of the three start-up lines. Once it is in the log, the two gRPC lines are there too,
// so a test that reads the whole log after waiting for it does not race the start-up.
constexpr char kDocsLine[] = "Serving docs on http://0.0.0.0:8090/docs";

// A header that is absent is read as an empty string, so it shows up as a failed comparison and
// does not throw from at(). The values are compared whole: the order and spacing of the lists
// count.
void ExpectCors(const HttpResponse& r) {
  EXPECT_EQ(r.headers.count("access-control-allow-origin") ? r.headers.at("access-control-allow-origin") : "", "*");
  EXPECT_EQ(r.headers.count("access-control-allow-methods") ? r.headers.at("access-control-allow-methods") : "",
            "GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(r.headers.count("access-control-allow-headers") ? r.headers.at("access-control-allow-headers") : "",
            "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization, ResponseType, X-Id, X-Password");
}

// Returns an empty string for a header that is not there, so a comparison with "" passes for an
// absent header as well as for an empty one. Names are looked up in lower case.
std::string Header(const HttpResponse& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// One server for the whole suite: starting it costs more than the checks.
class RestFront : public testing::StackSuite<RestFront> {
 protected:
  // The base set-up runs first because Server() goes through stack_. A failed wait prints the
  // server's log, which is where the reason for a failed start would be.
  static void SetUpTestSuite() {
    StackSuite::SetUpTestSuite();
    ASSERT_TRUE(Server().WaitForLog(kDocsLine)) << Server().Log();
    // The log line and the listening port are checked separately, so the first request does not
    // depend on how the server orders the two.
    ASSERT_TRUE(testing::WaitForPort(8090));
  }
  static ServerProcess& Server() { return stack_->server; }

  // GoogleTest builds a new fixture for each test, so the client is new every time while the
  // server behind stack_ is shared by the suite.
  HttpClient http_;
};

TEST_F(RestFront, StartUpLogsTheThreeServingLines) {
  // regex_match must cover the entire log, so a fourth line, or the same lines in another order,
  // fails. Because the server is shared, this also fails if a request from a test that ran earlier
  // left a line behind.
  std::regex lines(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Serving gRPC on 0\\.0\\.0\\.0:8080\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Serving gRPC-Gateway on http://0\\.0\\.0\\.0:8090\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Serving docs on http://0\\.0\\.0\\.0:8090/docs\n");
  EXPECT_TRUE(std::regex_match(Server().Log(), lines)) << Server().Log();
}

TEST_F(RestFront, CorsOnEveryAnswerAndOptionsEverywhere) {
  // The paths are picked for their different answers to GET: one needs a token, one is unknown,
  // one is a page and one has a key that does not parse. OPTIONS gives the same empty 200 for all
  // of them, so neither routing nor the token check has a say in it.
  for (const char* path : {"/api/games", "/nowhere", "/docs/", "/api/users/abc"}) {
    HttpResponse r = http_.Do("OPTIONS", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    ExpectCors(r);
    EXPECT_EQ(Header(r, "content-type"), "") << path;
  }
  // Outside /api the router answers an unknown path in plain text. Under /api the gateway answers
  // with a JSON error record, as the /api/nothing case in the next test shows.
  HttpResponse missing = http_.Do("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  ExpectCors(missing);
  HttpResponse redirect = http_.Do("GET", "/api");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(Header(redirect, "location"), "/api/");
  ExpectCors(redirect);
}

TEST_F(RestFront, GatewayAnswersAndErrorRecords) {
  HttpResponse ping = http_.Do("GET", "/api/test/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{}");
  EXPECT_EQ(Header(ping, "content-type"), "application/json");
  ExpectCors(ping);
  // The query wins over the body: text=abc is echoed although the body says zzz. With neither, the
  // empty field is still written out in the answer and not dropped.
  EXPECT_EQ(http_.Do("POST", "/api/test/echo?text=abc", R"({"text":"zzz"})").body, R"({"text":"abc"})");
  EXPECT_EQ(http_.Do("POST", "/api/test/echo").body, R"({"text":""})");

  // The body is compared as text, so the order of the members and the absence of spaces are part
  // of what is checked.
  struct Case {
    const char* verb;
    const char* path;
    long status;
    std::string body;
  };
  // The HTTP status follows the code in the record: 16 gives 401, 3 gives 400, 5 gives 404 and 12
  // gives 501. No case sends a token, so a 400 shows that the path was parsed before the token
  // check. 5000000000 is above 2147483647, the largest int32, hence the range error for PUT. A
  // known path with an unsupported verb gives 501, an unknown path 404.
  const Case cases[] = {
      {"GET", "/api/games", 401, R"({"code":16,"message":"authorization token is not provided","details":[]})"},
      {"GET", "/api/users/abc", 400,
       R"({"code":3,"message":"type mismatch, parameter: id, error: parsing \"abc\": invalid syntax","details":[]})"},
      {"GET", "/api/games/", 400,
       R"({"code":3,"message":"type mismatch, parameter: id, error: parsing \"\": invalid syntax","details":[]})"},
      {"PUT", "/api/teams/5000000000", 400,
       R"({"code":3,"message":"type mismatch, parameter: id, error: parsing \"5000000000\": value out of range","details":[]})"},
      // The int64 team key passes the gateway and reaches the token check.
      {"DELETE", "/api/teams/5000000000", 401,
       R"({"code":16,"message":"authorization token is not provided","details":[]})"},
      // A call with no field for the query ignores it, malformed or not.
      {"GET", "/api/test/ping?x=%zz&x=1", 200, "{}"},
      // A string the call could not carry is refused here, not by the RPC layer.
      {"GET", "/api/files/%FF", 400,
       R"({"code":3,"message":"type mismatch, parameter: filename, error: invalid UTF-8","details":[]})"},
      {"GET", "/api/nothing", 404, R"({"code":5,"message":"Not Found","details":[]})"},
      {"PATCH", "/api/games/5", 501, R"({"code":12,"message":"Method Not Allowed","details":[]})"},
  };
  for (const Case& c : cases) {
    HttpResponse r = http_.Do(c.verb, c.path);
    EXPECT_EQ(r.status, c.status) << c.verb << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.verb << " " << c.path;
    EXPECT_EQ(Header(r, "content-type"), "application/json") << c.path;
    ExpectCors(r);
  }
  // Requests are not logged, bad ones included.
  EXPECT_EQ(Server().Log().find("libprotobuf"), std::string::npos) << Server().Log();
  // The error message is repeated in www-authenticate, so a client can tell a rejected token from
  // a missing one by the header alone.
  HttpResponse bad_token = http_.Do("GET", "/api/users/me", "", {"Authorization: Bearer not-a-token"});
  EXPECT_EQ(bad_token.status, 401);
  EXPECT_EQ(Header(bad_token, "www-authenticate"), "invalid token");
  EXPECT_EQ(Header(http_.Do("GET", "/api/games"), "www-authenticate"), "authorization token is not provided");
}

TEST_F(RestFront, UploadOverTheMessageLimitIsRefusedBeforeAnyHandler) {
  // 4,200,000 bytes of data ("AAAA" is base64 for three zero bytes); no token
  // is needed to see the refusal, the RPC layer refuses first.
  std::string data(5600000, 'A');
  // 4,200,000 bytes is 5,696 more than 4 MiB (4,194,304), the size of message gRPC accepts by
  // default. A much shorter string would fall below the limit and get the 401 of the small upload
  // below.
  HttpResponse r = http_.Do("POST", "/api/files/upload", R"({"filename":"x.png","data":")" + data + "\"}");
  // The failure text is cut to 200 characters so that a large body cannot flood the test output.
  EXPECT_EQ(r.status, 429) << r.body.substr(0, 200);
  EXPECT_EQ(json::parse(r.body).at("code"), 8);
  // A small upload without a token reaches the interceptor instead.
  EXPECT_EQ(http_.Do("POST", "/api/files/upload", R"({"filename":"x.png","data":"AAAA"})").status, 401);
  // Neither character belongs to the base64 alphabet. The answer is 400 and not 401 although no
  // token is sent, so the body is decoded before the token is looked at.
  HttpResponse not_base64 = http_.Do("POST", "/api/files/upload", R"({"filename":"x.png","data":"*!"})");
  EXPECT_EQ(not_base64.status, 400);
}

TEST_F(RestFront, OpenApiDocumentForEveryVerb) {
  HttpResponse get = http_.Do("GET", "/swagger/doc.json");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(Header(get, "content-type"), "application/json");
  ExpectCors(get);
  // The document does not depend on the verb, so the GET body serves as the reference for the
  // others.
  EXPECT_EQ(http_.Do("POST", "/swagger/doc.json").body, get.body);
  EXPECT_EQ(http_.Do("DELETE", "/swagger/doc.json").body, get.body);

  json::value doc = json::parse(get.body);
  EXPECT_EQ(doc.at("swagger"), "2.0");
  const json::object& paths = doc.at("paths").as_object();
  // The totals here are exact on purpose: adding or removing a call changes them and the numbers
  // must be updated along. There are fewer paths than operations because one path can carry
  // several verbs.
  EXPECT_EQ(paths.size(), 50u);
  std::set<std::string> ids;
  int overrides = 0;
  for (const auto& p : paths) {
    for (const auto& op : p.value().as_object()) {
      // A set drops duplicates, so the 60 expected below means 60 distinct ids. Each member of a
      // path must be an operation, since at() throws when operationId is missing.
      ids.insert(std::string(op.value().at("operationId").as_string()));
      // Counts the operations with a security member of their own, whatever it holds; an empty
      // list counts too.
      if (op.value().as_object().contains("security")) ++overrides;
    }
  }
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_TRUE(ids.count("HollowmarkServer_Ping"));
  EXPECT_TRUE(ids.count("HollowmarkServer_DeleteLastTeamAction"));
  EXPECT_TRUE(ids.count("HollowmarkServer_GetTeamMessages"));
  EXPECT_TRUE(ids.count("HollowmarkServer_RemoveGameStaff"));
  EXPECT_EQ(overrides, 9);
  const json::object& defs = doc.at("definitions").as_object();
  EXPECT_EQ(defs.size(), 105u);
  int bodies = 0;
  // Adds one for each definition whose name ends in "Body". apiHttpBody ends the same way but is
  // left out of the count and looked up by name below.
  for (const auto& d : defs) bodies += d.key().ends_with("Body") && d.key() != "apiHttpBody";
  EXPECT_EQ(bodies, 22);
  for (const char* name : {"apiHttpBody", "protobufAny", "rpcStatus", "hollowmark_serverGame"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
}

TEST_F(RestFront, DocumentationPageAndCompressedAssets) {
  HttpResponse redirect = http_.Do("GET", "/docs");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(Header(redirect, "location"), "/docs/");
  HttpResponse page = http_.Do("GET", "/docs/");
  EXPECT_EQ(page.status, 200);
  // rfind with position 0 tests for a prefix, so a charset after the media type is accepted.
  EXPECT_EQ(Header(page, "content-type").rfind("text/html", 0), 0u) << Header(page, "content-type");
  EXPECT_NE(page.body.find("<title>API</title>"), std::string::npos);
  EXPECT_NE(page.body.find("/swagger/doc.json"), std::string::npos);

  HttpResponse plain = http_.Do("GET", "/docs/swagger-ui-bundle.js");
  // The same file is requested again with gzip allowed. The body must arrive as sent, not unpacked
  // by the client, for the checks on its first bytes and its size to mean anything.
  HttpResponse gz = http_.Do("GET", "/docs/swagger-ui-bundle.js", "", {"Accept-Encoding: gzip"});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(Header(plain, "content-encoding"), "");
  EXPECT_EQ(Header(gz, "content-encoding"), "gzip");
  ASSERT_GE(gz.body.size(), 2u);
  // These two bytes open every gzip stream, so this checks the data itself and not just the header
  // that announces it.
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(gz.body.size(), plain.body.size() / 2);
  EXPECT_EQ(http_.Do("GET", "/docs/nothing.js").status, 404);
}

// Binds 0.0.0.0:port for as long as it lives.
class TakenPort {
 public:
  // A failure does not throw: it is kept in ok_, which the test must check before it starts the
  // server, or a later failure would be hard to explain.
  explicit TakenPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening matters as well as binding. On Linux, sockets that set SO_REUSEADDR can share a
    // port as long as none of them listens, so a merely bound socket might not stop the server.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~TakenPort() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

TEST(RestStartUp, TakenHttpPortEndsTheProcessAfterGrpcStarted) {
  TestDatabase db = TestDatabase::Create();
  // The port has to be taken before the server is started and must stay taken until it has exited;
  // the object lives to the end of the test.
  TakenPort taken(8090);
  ASSERT_TRUE(taken.ok());
  ServerProcess server({.env = testing::ServerEnv(db.Url())});
  EXPECT_EQ(server.WaitExit(), 1);
  // A dot does not match a newline here, so the middle group stands for exactly two lines of any
  // content. The log must therefore have four lines, the gRPC line first and the bind error last.
  std::regex lines(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Serving gRPC on 0\\.0\\.0\\.0:8080\n"
      "(.*\n){2}"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} listen tcp :8090: bind: address already in use\n");
  EXPECT_TRUE(std::regex_match(server.Log(), lines)) << server.Log();
}

}  // namespace
}  // namespace hollowmark
