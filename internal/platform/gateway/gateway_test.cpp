/*
 * Drives the gateway end to end: requests built in memory go through Handle, and the tests check
 * the HTTP answer and the call that reached the far side. Most cases run against a real gRPC
 * server on loopback whose handlers mainly echo their request, so the JSON that comes back shows
 * what binding produced. The server, its service and the gateway are shared by the whole fixture,
 * and the service's record of the last call tells which handler ran. The later tests replace the
 * channel with a backend that answers inside Send, or build service descriptors at run time to see
 * which routes Register refuses.
 */
#include "internal/platform/gateway/gateway.h"

#include <future>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "gateway_testdata.grpc.pb.h"
#include "google/api/annotations.pb.h"

namespace hollowmark::platform::gateway {
namespace {

namespace json = boost::json;
namespace td = gateway_testdata;
namespace beast_http = http::beast_http;
using ::testing::HasSubstr;

// Answers with what it received and remembers which call served.
class Probe final : public td::Probe::Service {
 public:
  // Returns a copy made under the lock, because handlers write the name on the server's threads
  // while the test thread reads it.
  std::string Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // Handlers call it before they build their answer, so a call that ends in an error status, as
  // Fail's do, is recorded too.
  void Seen(const char* name) {
    std::lock_guard lock(mu_);
    last_ = name;
  }
  grpc::Status Ping(grpc::ServerContext*, const td::Empty*, td::Empty*) override {
    Seen("Ping");
    return grpc::Status::OK;
  }
  grpc::Status Echo(grpc::ServerContext*, const td::Text* req, td::Text* rsp) override {
    Seen("Echo");
    *rsp = *req;
    return grpc::Status::OK;
  }
// Defines a handler that sends its request back unchanged, for methods whose request and response
// types are the same. A test can then read each bound field from the answer's JSON. #Name turns
// the method's name into the string that Last() returns.
#define HM_ECHO(Name, Type)                                                                 \
  grpc::Status Name(grpc::ServerContext*, const td::Type* req, td::Type* rsp) override { \
    Seen(#Name);                                                                            \
    *rsp = *req;                                                                            \
    return grpc::Status::OK;                                                                \
  }
  HM_ECHO(GetItem, Item)
  HM_ECHO(GetMine, Item)
  HM_ECHO(ListItems, Item)
  HM_ECHO(UpdateItem, Item)
  HM_ECHO(UpdatePart, Item)
  HM_ECHO(SetInner, Item)
  HM_ECHO(DeleteTeam, Team)
  HM_ECHO(TeamStory, Team)
  HM_ECHO(GetKey, Key)
  HM_ECHO(SetFlags, Flags)
#undef HM_ECHO
  grpc::Status Upload(grpc::ServerContext*, const td::File* req, td::File* rsp) override {
    // The answer carries the size and not the data, so a large upload tests the limit on requests
    // without also meeting the one on answers.
    Seen("Upload");
    rsp->set_name(std::to_string(req->data().size()));
    return grpc::Status::OK;
  }
  grpc::Status Download(grpc::ServerContext*, const td::File* req, google::api::HttpBody* rsp) override {
    Seen("Download");
    const std::string& name = req->name();
    // "big" gives 4 * 1,048,576 + 1 = 4,194,305 bytes, one more than 4 MiB. For other names stoul
    // reads the leading digits and stops at the first other character, so "5.txt" gives 5; a name
    // must therefore begin with a number.
    size_t n = name == "big" ? (4u << 20) + 1 : std::stoul(name);
    rsp->set_data(std::string(n, 'x'));
    // The length is checked first because size() - 4 is unsigned: for a shorter name it would wrap
    // round and substr would throw.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") rsp->set_content_type("text/plain");
    // The line break inside the type would start a second header if it were written out as it is;
    // the raw body test checks that no Set-Cookie appears.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".bad") rsp->set_content_type("text/plain\r\nSet-Cookie: x=1");
    return grpc::Status::OK;
  }
  grpc::Status Fail(grpc::ServerContext*, const td::Failure* req, td::Empty*) override {
    Seen("Fail");
    // The cast lets a test choose the status by number. Code 0 would be OK, and the answer would
    // then be an empty message and not an error.
    return grpc::Status(static_cast<grpc::StatusCode>(req->code()), req->message());
  }
  grpc::Status Headers(grpc::ServerContext* ctx, const td::Empty*, td::Metadata* rsp) override {
    Seen("Headers");
    // Keys and values are string_refs without a terminating zero, so they are copied by length.
    // That also keeps zero bytes, which the decoded Blob-Bin value contains.
    for (const auto& [k, v] : ctx->client_metadata()) {
      auto* p = rsp->add_pairs();
      p->set_key(std::string(k.data(), k.size()));
      p->set_value(std::string(v.data(), v.size()));
    }
    // gRPC reports a call without a deadline as the greatest time_point, so any other value means
    // that one was sent.
    rsp->set_has_deadline(ctx->deadline() != std::chrono::system_clock::time_point::max());
    return grpc::Status::OK;
  }

  // Guards last_.
  std::mutex mu_;
  std::string last_;
};

// X-Password and X-Real-Ip by name, the rest by the default rule.
std::optional<std::string> TestMatcher(std::string_view name) {
  // The comparison is exact, yet the metadata test sends "x-PASSWORD": it passes because the
  // matcher is given the canonical form of the name. The default rule drops this header, so
  // without this line the value would not reach the service.
  if (name == "X-Password") return "x-password";
  return DefaultHeaderMatcher(name);
}

// One server serves the whole suite, so the tests share Probe's last call and must not run side by
// side in one process.
class GatewayTest : public ::testing::Test {
 protected:
  // The order matters: the service exists before the server that calls it, and the server is
  // started before the port is known and the channel can be made.
  static void SetUpTestSuite() {
    probe_ = new Probe;
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free one. BuildAndStart stores the choice in `port`, which is
    // why it is read only after that call and checked against 0.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(probe_);
    server_ = b.BuildAndStart().release();
    ASSERT_NE(port, 0);
    gateway_ = new Gateway(TestMatcher);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    // The service is looked up through the file of a generated message. Its descriptor belongs to
    // the generated pool, which lasts as long as the process and so outlives the gateway, as
    // Gateway requires.
    auto r = gateway_->Register(td::Item::descriptor()->file()->FindServiceByName("Probe"), channel);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static void TearDownTestSuite() {
    // Goes in the reverse order of the set-up. The gateway may go first because Do returns only
    // after its reply has run, so no call is in flight; the service goes last because the server
    // holds a plain pointer to it.
    delete gateway_;
    server_->Shutdown();
    delete server_;
    delete probe_;
  }

  // Keeps the whole response beside the status and body so that tests can look at headers. Json()
  // throws when the body is not JSON, which fails the test that called it.
  struct Answer {
    unsigned status;
    std::string body;
    http::Response res;
    json::value Json() const { return json::parse(body); }
  };

  static Answer Do(std::string_view verb, std::string_view target, std::string body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method_string(verb);
    req.target(target);
    req.version(11);
    req.set(beast_http::field::host, "example.test:8090");
    for (auto& [k, v] : headers) {
      // A Host of the case replaces the default one; an empty one removes it.
      if (k == "Host") {
        // Erasing comes first because insert adds a field beside the existing one, and the request
        // would otherwise carry two hosts.
        req.erase(beast_http::field::host);
        if (v.empty()) continue;
      }
      // insert keeps fields of the same name apart, where set would replace them; the metadata
      // test needs both of its Authorization values.
      req.insert(k, v);
    }
    req.body() = std::move(body);
    // The reply owns a share of the promise because it may run on another thread: Do can wake and
    // return while set_value is still finishing there. A reply run twice would make set_value
    // throw.
    auto done = std::make_shared<std::promise<http::Response>>();
    auto f = done->get_future();
    gateway_->Handle(std::move(req), http::Peer{"127.0.0.9", 5555},
                     [done](http::Response res) { done->set_value(std::move(res)); });
    // A late answer is reported here with its request; get() below still waits until the reply has
    // run.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << verb << " " << target;
    http::Response res = f.get();
    return Answer{res.result_int(), res.body(), res};
  }

  static Probe* probe_;
  static grpc::Server* server_;
  static Gateway* gateway_;
};

Probe* GatewayTest::probe_ = nullptr;
grpc::Server* GatewayTest::server_ = nullptr;
Gateway* GatewayTest::gateway_ = nullptr;

// A path that no route matches gives 404, while a known path with the wrong verb gives 501. A
// literal segment wins over a variable ("mine" over an id). An empty last segment still matches a
// variable: /api/items/ fails with 400 on parsing "", whereas /api/ping/ has no variable to take
// it and gives 404.
TEST_F(GatewayTest, RouteSelectionAndIntegerPathVariables) {
  struct Case {
    const char* verb;
    const char* target;
    unsigned status;
    const char* call;  // the call that served, or "" when none did
    const char* body;  // a part of the answer
  };
  // Integers follow their prefix: 0x10 is 16, 010 is 8, 0o17 is 15 and -0b11 is -3, while 08 fails
  // because 8 is no octal digit. 2147483648 is one over the 32-bit maximum; 5000000000 fits a
  // team's 64-bit id but not an item's, and JSON writes 64-bit values as strings. Segments are
  // split before they are decoded, so a%2Fb stays one segment. %ED%A0%80 encodes a surrogate,
  // which UTF-8 forbids.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/api/items/mine", 200, "GetMine", R"("id":0)"},
           {"GET", "/api/items/12", 200, "GetItem", R"("id":12)"},
           {"GET", "/api/items/0x10", 200, "GetItem", R"("id":16)"},
           {"GET", "/api/items/010", 200, "GetItem", R"("id":8)"},
           {"GET", "/api/items/0o17", 200, "GetItem", R"("id":15)"},
           {"GET", "/api/items/-0b11", 200, "GetItem", R"("id":-3)"},
           {"GET", "/api/items/+7", 200, "GetItem", R"("id":7)"},
           {"GET", "/api/items/0", 200, "GetItem", R"("id":0)"},
           {"GET", "/api/items/-2147483648", 200, "GetItem", R"("id":-2147483648)"},
           {"GET", "/api/items/abc", 400, "",
            R"({"code":3,"message":"type mismatch, parameter: id, error: parsing \"abc\": invalid syntax","details":[]})"},
           {"GET", "/api/items/", 400, "", R"(type mismatch, parameter: id, error: parsing \"\": invalid syntax)"},
           {"GET", "/api/items/08", 400, "", "invalid syntax"},
           {"GET", "/api/items/0x", 400, "", "invalid syntax"},
           {"GET", "/api/items/2147483648", 400, "", R"(parsing \"2147483648\": value out of range)"},
           {"DELETE", "/api/teams/5000000000", 200, "DeleteTeam", R"("id":"5000000000")"},
           {"PUT", "/api/items/5000000000", 400, "", "value out of range"},
           {"GET", "/api/teams/9223372036854775808/story", 400, "", "value out of range"},
           {"GET", "/api/teams/-9223372036854775808/story", 200, "TeamStory", R"("id":"-9223372036854775808")"},
           {"GET", "/api/flags/0x10/true", 200, "SetFlags", R"({"small":16,"on":true})"},
           {"GET", "/api/flags/-1/true", 400, "", "type mismatch, parameter: small"},
           {"GET", "/api/flags/4294967296/1", 400, "", "value out of range"},
           {"GET", "/api/flags/1/maybe", 400, "", "type mismatch, parameter: on"},
           {"PUT", "/api/items/5/parts/", 200, "UpdatePart", R"("code":"")"},
           {"PUT", "/api/items/5/parts/a%2Fb%20c", 200, "UpdatePart", R"("code":"a/b c")"},
           {"PUT", "/api/items/5/parts/%D0%BA%D0%BE%D1%82", 200, "UpdatePart", R"("code":"кот")"},
           {"PUT", "/api/items/5/parts/%FF", 400, "",
            R"({"code":3,"message":"type mismatch, parameter: code, error: invalid UTF-8","details":[]})"},
           {"PUT", "/api/items/5/parts/%ED%A0%80", 400, "", "invalid UTF-8"},
           {"GET", "/api/nothing", 404, "", R"({"code":5,"message":"Not Found","details":[]})"},
           {"GET", "/api/items/5/extra", 404, "", "Not Found"},
           {"GET", "/api/ping/", 404, "", "Not Found"},
           {"PATCH", "/api/items/5", 501, "", R"({"code":12,"message":"Method Not Allowed","details":[]})"},
           {"POST", "/api/items/5", 501, "", "Method Not Allowed"},
           {"BREW", "/api/ping", 501, "", "Method Not Allowed"},
           {"GET", "/api/items/%zz", 400, "", R"("code":3)"},
       }) {
    Do("GET", "/api/ping");  // resets the last call
    Answer a = Do(c.verb, c.target);
    EXPECT_EQ(a.status, c.status) << c.verb << " " << c.target << ": " << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.body)) << c.verb << " " << c.target;
    // Holds for refusals as well as for answers: errors are JSON records too.
    EXPECT_EQ(a.res[beast_http::field::content_type], "application/json") << c.target;
    // The ping above leaves "Ping" behind, so a refused request must still show it: that proves no
    // handler ran, which the status alone would not.
    EXPECT_EQ(probe_->Last(), *c.call ? c.call : "Ping") << c.verb << " " << c.target;
  }
}

TEST_F(GatewayTest, BodyThenPathThenQuery) {
  // The path replaces the body's id; the query is not read for whole-body calls.
  json::value a = Do("PUT", "/api/items/5?name=q", R"({"id": 9, "name": "n", "owner_id": 3})").Json();
  // 5 from the path replaces the 9 of the body, and the name stays "n" although the query offers
  // "q".
  EXPECT_EQ(a.at("id"), 5);
  EXPECT_EQ(a.at("name"), "n");
  // The body used the proto name owner_id; answers are written with the JSON name ownerId.
  EXPECT_EQ(a.at("ownerId"), 3);
  // An empty body and, below, one of blanks alone count as no body and not as malformed JSON.
  EXPECT_EQ(Do("PUT", "/api/items/5", "").Json().at("id"), 5);
  EXPECT_EQ(Do("PUT", "/api/items/5", " \n").Json().at("id"), 5);
  // The body is JSON whatever the Content-Type says.
  EXPECT_EQ(Do("PUT", "/api/items/5", R"({"name":"t"})", {{"Content-Type", "text/plain"}}).Json().at("name"), "t");
  Answer bad = Do("PUT", "/api/items/5", "{bad");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.Json().at("code"), 3);
  // Valid JSON can still fail to bind: here a word for a number, then an array where the message
  // must be an object.
  EXPECT_EQ(Do("PUT", "/api/items/5", R"({"count": "x"})").status, 400u);
  EXPECT_EQ(Do("PUT", "/api/items/5", R"([1])").status, 400u);

  // Calls without a body binding read the query (and ignore the body).
  EXPECT_EQ(Do("POST", "/api/echo?text=abc", R"({"text":"zzz"})").body, R"({"text":"abc"})");
  EXPECT_EQ(Do("POST", "/api/echo", R"({"text":"zzz"})").body, R"({"text":""})");
  // The query is split at & before it is decoded, so %26 becomes a literal & inside the value; a
  // plus sign becomes a space.
  EXPECT_EQ(Do("POST", "/api/echo?text=a+b%26c").body, R"({"text":"a b&c"})");
  EXPECT_EQ(Do("POST", "/api/echo?text=%D0%BA%D0%BE%D1%82").body, R"({"text":"кот"})");
  // %C3 begins a two-byte sequence whose second byte is missing.
  Answer not_utf8 = Do("POST", "/api/echo?text=%C3");
  EXPECT_EQ(not_utf8.status, 400u);
  EXPECT_EQ(not_utf8.Json().at("code"), 3);
  EXPECT_THAT(not_utf8.body, HasSubstr("invalid UTF-8"));
  // A field that is not repeated refuses a second value; it does not pick the first or the last.
  Answer twice = Do("POST", "/api/echo?text=a&text=b");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.Json().at("message"), R"(too many values for field "text": a, b)");
  // Path-bound fields are not taken from the query, by either name.
  json::value story = Do("GET", "/api/teams/7/story?password=x&id=9").Json();
  EXPECT_EQ(story.at("id"), "7");
  EXPECT_EQ(story.at("password"), "x");
  // The body of this route fills just the field `inner`, so {"note": "n"} lands in inner.note and
  // the query's inner.note is ignored. Both spellings of owner_id are ignored because the path has
  // set it to 3. `name` is filled by neither, so the query may set it.
  json::value owner = Do("POST", "/api/items/3/inner?owner_id=8&ownerId=9&inner.note=q&name=m",
                         R"({"note": "n"})").Json();
  EXPECT_EQ(owner.at("ownerId"), 3);
  EXPECT_EQ(owner.at("inner").at("note"), "n");
  EXPECT_EQ(owner.at("name"), "m");

  // Shows what a query can fill: fields by JSON name, repeated fields by repeated keys, nested
  // ones by dotted names, and a time as text. The unknown key `nope` is skipped without an error.
  json::value list =
      Do("GET", "/api/items?ownerId=4&tags=a&tags=b&inner.note=z&nope=1&at=2023-11-14T22:13:20Z&count=-5").Json();
  EXPECT_EQ(list.at("ownerId"), 4);
  EXPECT_EQ(list.at("tags"), (json::array{"a", "b"}));
  EXPECT_EQ(list.at("inner").at("note"), "z");
  EXPECT_EQ(list.at("at"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(list.at("count"), "-5");
  EXPECT_EQ(Do("GET", "/api/items?count=x").status, 400u);
  // `inner` is a message, so it takes no plain value; just its fields can be named.
  EXPECT_EQ(Do("GET", "/api/items?inner=x").status, 400u);
  EXPECT_EQ(Do("GET", "/api/items/5?name=%zz").status, 400u);
  // A call with no field left for the query ignores it, even a malformed one.
  for (const char* target : {"/api/ping?x=%zz", "/api/ping?a=1&a=2", "/api/keys/5/c?id=%zz&id=1&code=x&code=y"}) {
    EXPECT_EQ(Do("GET", target).status, 200u) << target;
  }
  EXPECT_EQ(Do("DELETE", "/api/teams/5?password=%zz").status, 400u);  // password is still free
  // Both fields of the message are bound by the path, so nothing is left for the query to change.
  EXPECT_EQ(Do("GET", "/api/keys/5/c?id=9&code=x").body, R"({"id":"5","code":"c"})");
}

TEST_F(GatewayTest, FormPostsAndMethodOverride) {
  const std::pair<std::string, std::string> form{"Content-Type", "application/x-www-form-urlencoded"};
  // No POST route for the path: served by its GET route, the form as its query.
  Answer a = Do("POST", "/api/items/5?tags=q", "name=f&tags=p", {form});
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(probe_->Last(), "GetItem");
  EXPECT_EQ(a.Json().at("name"), "f");
  // The form's values come before those of the URL's query: "p" was in the body, "q" in the
  // target.
  EXPECT_EQ(a.Json().at("tags"), (json::array{"p", "q"}));
  // The content type is matched as a whole: with a charset parameter the request is no form post,
  // so there is no fallback to GET and the path answers 501.
  EXPECT_EQ(Do("POST", "/api/items/5", "name=f", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}})
                .status,
            501u);
  EXPECT_EQ(Do("POST", "/api/nothing", "", {form}).status, 404u);
  // Overridden to POST it is still a form post, and falls back to GET.
  Answer post = Do("POST", "/api/items/5", "name=g", {form, {"X-HTTP-Method-Override", "post"}});
  // The override's value may be in lower case, here and in the DELETE case below.
  EXPECT_EQ(post.status, 200u) << post.body;
  EXPECT_EQ(probe_->Last(), "GetItem");
  EXPECT_EQ(post.Json().at("name"), "g");
  Answer o = Do("POST", "/api/teams/5", "", {form, {"X-HTTP-Method-Override", "delete"}});
  EXPECT_EQ(o.status, 200u) << o.body;
  EXPECT_EQ(probe_->Last(), "DeleteTeam");
  // The header counts only on form posts.
  EXPECT_EQ(Do("POST", "/api/teams/5", "", {{"X-HTTP-Method-Override", "DELETE"}}).status, 501u);
  // The override is honoured, but the path has no route for PATCH.
  EXPECT_EQ(Do("POST", "/api/teams/5", "", {form, {"X-HTTP-Method-Override", "PATCH"}}).status, 501u);
}

TEST_F(GatewayTest, OutgoingMetadata) {
  Answer a = Do("GET", "/api/headers", "",
                {{"Authorization", "Bearer t1"},
                 {"authorization", "Bearer t2"},
                 {"x-PASSWORD", "secret"},
                 {"X-Id", "7"},
                 {"User-Agent", "probe/1"},
                 {"X-Forwarded-For", "203.0.113.5"},
                 {"Grpc-Metadata-Trace-Id", "abc"},
                 {"Grpc-Metadata-Grpc-Status", "0"},
                 {"Grpc-Metadata-Name", "\xd0\xba\xd0\xbe\xd1\x82"},
                 {"Grpc-Metadata-Blob-Bin", "AAE="},
                 {"ResponseType", "json"}});
  // Stops here on failure, since an error record has no "pairs" and the reads below would throw.
  ASSERT_EQ(a.status, 200u) << a.body;
  std::multimap<std::string, std::string> got;
  const json::value seen = a.Json();
  for (const auto& p : seen.at("pairs").as_array()) {
    std::string key(p.at("key").as_string());
    // grpc-status is let through the filter on purpose: the client's Grpc-Metadata-Grpc-Status
    // must not become metadata, and the check for absent keys could not notice it if it were
    // skipped here.
    if (key.rfind("grpc-", 0) == 0 && key != "grpc-status") continue;  // the transport's own
    got.emplace(key, std::string(p.at("value").as_string()));
  }
  // Authorization is sent under two keys, plain and prefixed, with both values each. The
  // Grpc-Metadata- prefix is cut off, leaving trace-id. A name ending in -bin has its value
  // decoded from base64, so AAE= becomes the bytes 0 and 1; the explicit length 2 keeps the zero.
  // The peer's address is appended to the X-Forwarded-For that came in.
  std::multimap<std::string, std::string> want = {
      {"authorization", "Bearer t1"},
      {"authorization", "Bearer t2"},
      {"grpcgateway-authorization", "Bearer t1"},
      {"grpcgateway-authorization", "Bearer t2"},
      {"x-password", "secret"},
      {"grpcgateway-user-agent", "probe/1"},
      {"trace-id", "abc"},
      {"blob-bin", std::string("\x00\x01", 2)},
      {"x-forwarded-host", "example.test:8090"},
      {"x-forwarded-for", "203.0.113.5, 127.0.0.9"},
  };
  // Each wanted pair is searched for among all values of its key, because a key may occur twice
  // and the server may list other pairs as well.
  for (const auto& [k, v] : want) {
    auto range = got.equal_range(k);
    bool found = false;
    for (auto it = range.first; it != range.second; ++it) found = found || it->second == v;
    EXPECT_TRUE(found) << k << ": " << v;
  }
  // x-id and responsetype match no rule, grpc-status is reserved for the transport, and `name` had
  // a value outside ASCII, which plain metadata cannot carry.
  for (const char* absent : {"x-id", "responsetype", "grpc-status", "name", "grpcgateway-x-id"}) {
    EXPECT_EQ(got.count(absent), 0u) << absent;
  }
  EXPECT_EQ(a.Json().at("hasDeadline"), false);

  EXPECT_EQ(Do("GET", "/api/headers", "", {{"X-Forwarded-Host", "front.test"}}).body.find("front.test") !=
                std::string::npos,
            true);
  EXPECT_EQ(Do("GET", "/api/headers", "", {{"Host", "own.test"}}).body.find(R"({"key":"x-forwarded-host","value":"own.test"})") !=
                std::string::npos,
            true);
  // Without a host there is nothing to forward: no empty value either.
  EXPECT_EQ(Do("GET", "/api/headers", "", {{"Host", ""}}).body.find("x-forwarded-host"), std::string::npos);
  // 5S means five seconds and becomes the call's deadline. In 5x the unit is unknown, so the
  // request is refused with 400 and not sent without a deadline.
  EXPECT_EQ(Do("GET", "/api/headers", "", {{"Grpc-Timeout", "5S"}}).Json().at("hasDeadline"), true);
  Answer bad = Do("GET", "/api/headers", "", {{"Grpc-Timeout", "5x"}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.Json().at("message"), "invalid grpc-timeout: 5x");
}

TEST_F(GatewayTest, FailedCallsGiveTheErrorRecordAndTheMappedStatus) {
  Answer a = Do("POST", "/api/fail", R"({"code": 16, "message": "invalid token"})");
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, R"({"code":16,"message":"invalid token","details":[]})");
  // A 401 repeats the status message in WWW-Authenticate; the loop below checks that the other
  // codes leave the header out.
  EXPECT_EQ(a.res[beast_http::field::www_authenticate], "invalid token");
  EXPECT_EQ(a.res[beast_http::field::content_type], "application/json");
  Answer russian = Do("POST", "/api/fail", R"({"code": 16, "message": "нет токена"})");
  EXPECT_EQ(russian.res[beast_http::field::www_authenticate], "нет токена");
  // The JSON parser turns \r\n into a real line break in the message. The header is then left out
  // altogether, while the status stays 401.
  Answer split = Do("POST", "/api/fail", R"({"code": 16, "message": "a\r\nSet-Cookie: x=1"})");
  EXPECT_EQ(split.status, 401u);
  EXPECT_EQ(split.res.count(beast_http::field::www_authenticate), 0u);
  EXPECT_EQ(split.res.count(beast_http::field::set_cookie), 0u);
  // Covers each error code from 1 to 15; 16 is tested above because it alone adds
  // WWW-Authenticate.
  for (auto [code, status] : std::initializer_list<std::pair<int, unsigned>>{
           {1, 499}, {2, 500}, {3, 400}, {4, 504}, {5, 404}, {6, 409}, {7, 403}, {8, 429}, {9, 400},
           {10, 409}, {11, 400}, {12, 501}, {13, 500}, {14, 503}, {15, 500}}) {
    Answer f = Do("POST", "/api/fail", fmt::format(R"({{"code": {}, "message": "Ошибка"}})", code));
    EXPECT_EQ(f.status, status) << code;
    EXPECT_EQ(f.body, fmt::format(R"({{"code":{},"message":"Ошибка","details":[]}})", code));
    EXPECT_EQ(f.res.count(beast_http::field::www_authenticate), 0u) << code;
    // Only "unavailable for now" asks to come back, and to keep nothing meanwhile.
    EXPECT_EQ(f.res[beast_http::field::retry_after], code == 14 ? "1" : "") << code;
    EXPECT_EQ(f.res[beast_http::field::cache_control], code == 14 ? "no-store" : "") << code;
  }
  // 17 lies beyond the codes gRPC defines, and an unknown code counts as a server error.
  EXPECT_EQ(HttpStatusFromCode(17), 500u);
  EXPECT_EQ(HttpStatusFromCode(0), 200u);
}

TEST_F(GatewayTest, RawBodiesAndTheMessageSizeLimits) {
  Answer text = Do("GET", "/api/files/5.txt");
  EXPECT_EQ(text.status, 200u);
  EXPECT_EQ(text.body, "xxxxx");
  EXPECT_EQ(text.res[beast_http::field::content_type], "text/plain");
  Answer untyped = Do("GET", "/api/files/3");
  EXPECT_EQ(untyped.body, "xxx");
  // The header is present but empty: no type is guessed for a body whose type the service left
  // out.
  EXPECT_EQ(untyped.res.count(beast_http::field::content_type), 1u);
  EXPECT_EQ(untyped.res[beast_http::field::content_type], "");
  // A type that would split the header is not written.
  Answer split = Do("GET", "/api/files/2.bad");
  EXPECT_EQ(split.body, "xx");
  EXPECT_EQ(split.res[beast_http::field::content_type], "");
  EXPECT_EQ(split.res.count(beast_http::field::set_cookie), 0u);
  // An answer over 4 MiB is refused by the gateway's client.
  Answer big = Do("GET", "/api/files/big");
  // The client reports a message over its limit as RESOURCE_EXHAUSTED, code 8, which maps to 429.
  EXPECT_EQ(big.status, 429u);
  EXPECT_EQ(big.Json().at("code"), 8);

  // Posts n bytes as base64, the JSON form of a bytes field. Just whole groups of three are
  // encoded, so n should be a multiple of 3 to arrive in full: 4000002 does, while 4194307 arrives
  // as 4194306 bytes, still two over the limit.
  auto upload = [](size_t n) {
    std::string data(n, '\x7f');
    std::string b64;
    b64.reserve(n * 4 / 3 + 4);
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i + 3 <= n; i += 3) {
      // Packs three bytes of 0x7f into 24 bits, which are then cut into four 6-bit indexes: 31,
      // 55, 61 and 63, giving "f39/" for each group.
      uint32_t v = (0x7fu << 16) | (0x7fu << 8) | 0x7fu;
      b64 += k[v >> 18];
      b64 += k[(v >> 12) & 63];
      b64 += k[(v >> 6) & 63];
      b64 += k[v & 63];
    }
    return Do("POST", "/api/files", R"({"name":"f","data":")" + b64 + "\"}");
  };
  Answer under = upload(4000002);
  // The printed body is cut to 200 characters so that a failure does not flood the log.
  EXPECT_EQ(under.status, 200u) << under.body.substr(0, 200);
  EXPECT_EQ(under.Json().at("name"), "4000002");
  // Over 4,194,304 bytes the server refuses the message before the handler runs.
  Answer over = upload(4194304 + 3);
  EXPECT_EQ(over.status, 429u) << over.body.substr(0, 200);
  EXPECT_EQ(over.Json().at("code"), 8);
  EXPECT_EQ(probe_->Last(), "Upload");  // the handler's last call was the small one
  // The asterisk is outside the base64 alphabet, so the request fails while its body is bound.
  Answer not_base64 = Do("POST", "/api/files", R"({"data":"**"})");
  EXPECT_EQ(not_base64.status, 400u);
}

// The canonical form has a capital at the start and after each hyphen and small letters elsewhere;
// a name with a space is no valid header name and stays as it is. In the default rule std::nullopt
// means that the header is not forwarded, which also happens to a bare Grpc-Metadata- with no name
// after it.
TEST(Headers, CanonicalNamesAndTheDefaultRule) {
  for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"x-real-ip", "X-Real-Ip"}, {"USER-AGENT", "User-Agent"}, {"grpc-metadata-a-b", "Grpc-Metadata-A-B"},
           {"bad name", "bad name"}, {"x--y", "X--Y"}}) {
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
  EXPECT_EQ(DefaultHeaderMatcher("User-Agent"), "grpcgateway-User-Agent");
  EXPECT_EQ(DefaultHeaderMatcher("If-Schedule-Tag-Match"), "grpcgateway-If-Schedule-Tag-Match");
  EXPECT_EQ(DefaultHeaderMatcher("Grpc-Metadata-Foo"), "Foo");
  EXPECT_EQ(DefaultHeaderMatcher("X-Password"), std::nullopt);
  EXPECT_EQ(DefaultHeaderMatcher("Grpc-Metadata-"), std::nullopt);
}

// A backend of one's own sees the bound request and its metadata, and what it
// answers is written as the channel's answers are.
class Recorder final : public Backend {
 public:
  // Replies before it returns, on the caller's thread, which Backend allows. The fields can
  // therefore be read without a lock as soon as Handle is back.
  void Send(const Route& route, std::unique_ptr<google::protobuf::Message> request, Metadata metadata,
            http::Reply reply) override {
    method = route.method;
    request_text = request->ShortDebugString();
    entries = std::move(metadata.entries);
    has_deadline = metadata.deadline.has_value();
    // Echoes the bound request with two metadata pairs, one of them binary, so the test can see
    // which becomes a response header.
    reply(MessageResponse(route, *request, {{"served-by", "recorder"}, {"raw-bin", "x"}}));
  }

  // Hold the latest call; each Send overwrites them.
  std::string method, request_text;
  std::vector<std::pair<std::string, std::string>> entries;
  bool has_deadline = false;
};

// Like the fixture's Do but without a promise: the reply writes to a local variable by reference,
// so it suits only a backend that answers before Handle returns, or a request refused at once. No
// Host is added, so the metadata comes from the given headers and the peer alone.
http::Response Serve(const Gateway& g, std::string_view verb, std::string_view target, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request req;
  req.method_string(verb);
  req.target(target);
  req.version(11);
  for (auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  std::optional<http::Response> out;
  g.Handle(std::move(req), http::Peer{"127.0.0.9", 5555}, [&](http::Response res) { out = std::move(res); });
  EXPECT_TRUE(out.has_value()) << "the recorder answers at once";
  return out ? std::move(*out) : http::Response{};
}

TEST(Backend, ReceivesTheBoundCallAndItsMetadata) {
  // An empty matcher selects DefaultHeaderMatcher.
  Gateway g(nullptr);
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(g.Register(td::Item::descriptor()->file()->FindServiceByName("Probe"), recorder).has_value());
  http::Response res = Serve(g, "PUT", "/api/items/5?ignored=1", R"({"name":"n","id":9})",
                             {{"Grpc-Metadata-Foo", "bar"}, {"Grpc-Timeout", "1S"}, {"Host", "h.test"}});
  EXPECT_EQ(recorder->method, "/hollowmark.gateway_testdata.Probe/UpdateItem");
  EXPECT_EQ(recorder->request_text, R"(id: 5 name: "n")");  // the path wins over the body
  using Entry = std::pair<std::string, std::string>;
  // ElementsAre also fixes the order: the client's headers first, then the forwarding entries.
  // Keys are in lower case, and Host is passed on both by the default rule and as
  // x-forwarded-host. Grpc-Timeout is missing here because it became the deadline checked below.
  EXPECT_THAT(recorder->entries, ::testing::ElementsAre(Entry{"foo", "bar"}, Entry{"grpcgateway-host", "h.test"},
                                                        Entry{"x-forwarded-host", "h.test"},
                                                        Entry{"x-forwarded-for", "127.0.0.9"}));
  EXPECT_TRUE(recorder->has_deadline);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res["Grpc-Metadata-served-by"], "recorder");
  // Keys ending in -bin hold raw bytes and are not written as HTTP headers.
  EXPECT_EQ(res.count("Grpc-Metadata-raw-bin"), 0u);
  EXPECT_THAT(res.body(), HasSubstr(R"("id":5,"code":"","name":"n")"));
}

// A service with one binding it cannot serve adds none of its routes.
TEST(Register, AddsAllOfAServiceOrNothing) {
  google::protobuf::FileDescriptorProto file;
  file.set_name("half_route.proto");
  file.set_package("hollowmark.gateway_half");
  file.set_syntax("proto3");
  file.add_message_type()->set_name("Req");
  auto* svc = file.add_service();
  svc->set_name("Half");
  // The route that can be served comes first, so if routes were added one at a time, /api/ok would
  // already be there when the second one fails.
  for (const char* path : {"/api/ok", "/api/**"}) {
    auto* m = svc->add_method();
    m->set_name(path[5] == 'o' ? "Ok" : "Bad");
    m->set_input_type(".hollowmark.gateway_half.Req");
    m->set_output_type(".hollowmark.gateway_half.Req");
    m->mutable_options()->MutableExtension(google::api::http)->set_get(path);
  }
  // Declared before the gateway so that it is destroyed after it: the pool owns the descriptors
  // that registered routes refer to.
  google::protobuf::DescriptorPool pool(google::protobuf::DescriptorPool::generated_pool());
  const auto* fd = pool.BuildFile(file);
  ASSERT_NE(fd, nullptr);
  Gateway g(nullptr);
  auto registered = g.Register(fd->service(0), std::make_shared<Recorder>());
  ASSERT_FALSE(registered.has_value());
  // The error names the method in full, so a start-up failure can be traced to its option.
  EXPECT_THAT(registered.error().Message(), HasSubstr("hollowmark.gateway_half.Half.Bad"));
  // 404 and not 200 shows that the good route was dropped together with the bad one.
  EXPECT_EQ(Serve(g, "GET", "/api/ok", "").result_int(), 404u);
}

// Routes the gateway cannot serve are refused when they are registered.
TEST(Register, RefusesTemplatesItCannotServe) {
  // Each template breaks a different rule: a pattern inside a variable, a verb after a colon, a **
  // wildcard, no leading slash, a variable naming no field, and a variable naming a message field,
  // which one segment cannot fill.
  for (const char* path : {"/api/{name=files/*}", "/api/x:run", "/api/**", "api/x", "/api/{nope}", "/api/{inner}"}) {
    google::protobuf::FileDescriptorProto file;
    file.set_name("bad_route.proto");
    file.set_package("hollowmark.gateway_bad");
    file.set_syntax("proto3");
    auto* req = file.add_message_type();
    req->set_name("Req");
    auto* name = req->add_field();
    name->set_name("name");
    name->set_number(1);
    name->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    name->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    // The type refers to itself, which gives the /api/{inner} case a message field without
    // declaring a second type.
    auto* inner = req->add_field();
    inner->set_name("inner");
    inner->set_number(2);
    inner->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
    inner->set_type_name(".hollowmark.gateway_bad.Req");
    inner->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    auto* svc = file.add_service();
    svc->set_name("Bad");
    auto* m = svc->add_method();
    m->set_name("Bad");
    m->set_input_type(".hollowmark.gateway_bad.Req");
    m->set_output_type(".hollowmark.gateway_bad.Req");
    m->mutable_options()->MutableExtension(google::api::http)->set_get(path);
    // A new pool for each template, because the same file name is built again with different
    // content and one pool would refuse it.
    google::protobuf::DescriptorPool pool(google::protobuf::DescriptorPool::generated_pool());
    const auto* fd = pool.BuildFile(file);
    ASSERT_NE(fd, nullptr) << path;
    Gateway g(nullptr);
    // Nothing has to listen at this address: a channel connects when it is first used, and
    // registering sends no call.
    auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    EXPECT_FALSE(g.Register(fd->service(0), channel).has_value()) << path;
  }
}

}  // namespace
}  // namespace hollowmark::platform::gateway
