/*
 * Checks the HTTP front in process: each handler is called directly with a built request and a
 * reply callback, without a socket. Stub handlers that answer with their own name show which route
 * the router picked, and the CORS wrapper is put around a router whose API stub counts its calls.
 * Small constant bundles feed the docs and app handlers, so that file lookup, compression and
 * caching can be compared with known bodies. The last test goes through a real gRPC server on a
 * loopback port, to see which request headers survive the gateway as metadata.
 */
#include "cmd/hollowmark_server/front.h"

#include <array>
#include <future>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "gateway_testdata.grpc.pb.h"
#include "internal/platform/gateway/gateway.h"

namespace hollowmark::front {
namespace {

namespace http = platform::http;
namespace beast_http = http::beast_http;

// Runs `h` on a request and returns its (synchronous) answer.
http::Response Serve(const http::Handler& h, std::string_view verb, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request req;
  // Set as text, not as an enum value, so that a test can send a verb Beast does not know (BREW)
  // or one in the wrong case (options).
  req.method_string(verb);
  req.target(target);
  // Setting a field replaces an earlier one of the same name, so a name repeated in `headers`
  // keeps its last value.
  for (auto& [k, v] : headers) req.set(k, v);
  std::optional<http::Response> got;
  // The callback writes to a local by reference: the handler must reply before it returns, which
  // holds for handlers that answer synchronously.
  h(std::move(req), http::Peer{"127.0.0.1", 1}, [&](http::Response res) { got = std::move(res); });
  EXPECT_TRUE(got.has_value()) << verb << " " << target;
  // The check above does not end the test, so a handler that never replied yields an empty
  // response here instead of a read of an empty optional.
  return got.value_or(http::Response{});
}

// A handler that answers 200 with its name as the body.
http::Handler Named(std::string name) {
  // The name is captured by copy, so the handler outlives the argument and can answer any number
  // of requests.
  return [name](http::Request&&, const http::Peer&, http::Reply reply) {
    http::Response res{beast_http::status::ok, 11};
    res.body() = name;
    reply(std::move(res));
  };
}

// Looking up an absent field gives an empty string, so a missing header fails here as a mismatch.
void ExpectCors(const http::Response& res) {
  EXPECT_EQ(res["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(res["Access-Control-Allow-Methods"], "GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(res["Access-Control-Allow-Headers"],
            "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization, ResponseType, X-Id, X-Password");
}

TEST(Front, RouterPrefixesRedirectsAndPlainNotFound) {
  http::Handler router = NewRouter(Named("docs"), Named("swagger"), Named("api"), Named("app"));
  struct Case {
    const char* verb;
    const char* target;
    unsigned status;
    const char* body_or_location;
  };
  // A prefix matches only with its slash: /app/games/3 reaches the app, /app is redirected and
  // /appx is not found. The OpenAPI document is an exact path, so a further slash misses it, while
  // a query does not count. A redirect carries the query along: /docs?a=b goes to /docs/?a=b.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/docs/", 200, "docs"},
           {"GET", "/docs/swagger-ui.css", 200, "docs"},
           {"POST", "/swagger/doc.json", 200, "swagger"},
           {"GET", "/swagger/doc.json?x=1", 200, "swagger"},
           {"GET", "/api/", 200, "api"},
           {"DELETE", "/api/teams/5", 200, "api"},
           {"GET", "/docs", 301, "/docs/"},
           {"GET", "/docs?a=b", 301, "/docs/?a=b"},
           {"POST", "/api", 301, "/api/"},
           {"GET", "/app/", 200, "app"},
           {"GET", "/app/games/3", 200, "app"},
           {"GET", "/app", 301, "/app/"},
           {"GET", "/", 302, "/app/"},
           {"GET", "/nowhere", 404, "404 page not found\n"},
           {"GET", "/appx", 404, "404 page not found\n"},
           {"GET", "//", 404, "404 page not found\n"},
           {"GET", "/apix", 404, "404 page not found\n"},
           {"GET", "/swagger/doc.json/", 404, "404 page not found\n"},
           {"GET", "/swagger/", 404, "404 page not found\n"},
       }) {
    http::Response res = Serve(router, c.verb, c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    // The last column is read as the Location for a redirect and as the body for everything else.
    if (c.status == 301 || c.status == 302) {
      EXPECT_EQ(res[beast_http::field::location], c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(res.body(), c.body_or_location) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(res[beast_http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

TEST(Front, RedirectBodyEscapesTheQuery) {
  http::Response res = Serve(NewRouter(Named("docs"), Named("swagger"), Named("api"), Named("app")), "GET",
                             "/docs?q=\"><script>x()</script>&r='");
  // The header repeats the query as it came, since it is not HTML; only the body below is escaped,
  // so that a quote cannot end the link's attribute.
  EXPECT_EQ(res[beast_http::field::location], "/docs/?q=\"><script>x()</script>&r='");
  EXPECT_EQ(res.body(), "<a href=\"/docs/?q=&#34;&gt;&lt;script&gt;x()&lt;/script&gt;&amp;r=&#39;\">Moved Permanently</a>.\n\n");
}

TEST(Front, CorsOnEveryAnswerAndOptionsAnsweredEverywhere) {
  int routed = 0;
  http::Handler router = NewRouter(
      Named("docs"), Named("swagger"),
      [&](http::Request&&, const http::Peer&, http::Reply reply) {
        // Counts the requests that get past the CORS wrapper to the API, which is how the test
        // tells an answer by the wrapper from one by the router.
        ++routed;
        http::Response res{beast_http::status::unauthorized, 11};
        // A value that conflicts with the wrapper's, so that the check further down proves
        // replacement and not just addition.
        res.set("Access-Control-Allow-Origin", "https://elsewhere.test");
        reply(std::move(res));
      },
      Named("app"));
  http::Handler front = Cors(router);
  for (const char* target : {"/api/games", "/nowhere", "/docs/", "/swagger/doc.json"}) {
    http::Response res = Serve(front, "OPTIONS", target);
    EXPECT_EQ(res.result_int(), 200) << target;
    EXPECT_EQ(res.body(), "") << target;
    ExpectCors(res);
    // The three CORS fields are the whole header: an OPTIONS answer carries no content type or
    // other field from a route.
    EXPECT_EQ(std::distance(res.begin(), res.end()), 3) << target;
  }
  // /api/games was among the targets, so zero here means that OPTIONS was answered before routing.
  EXPECT_EQ(routed, 0);
  http::Response missing = Serve(front, "GET", "/nowhere");
  EXPECT_EQ(missing.result_int(), 404);
  ExpectCors(missing);
  http::Response api = Serve(front, "GET", "/api/x");
  EXPECT_EQ(api.result_int(), 401);
  ExpectCors(api);  // replaces whatever was set before
  EXPECT_EQ(routed, 1);
  // Only the exact verb counts.
  EXPECT_EQ(Serve(front, "options", "/api/x").result_int(), 401);
}

TEST(Front, DocsFilesWithGzipWhenAccepted) {
  // The last field of each entry is its gzip form. The picture has an empty one, which stands for
  // a file that exists only uncompressed.
  static constexpr std::array<platform::embed::File, 2> kFiles = {{
      {"index.html", "text/html; charset=utf-8", "<title>API</title>", "GZ-INDEX"},
      {"logo.png", "image/png", "PNG", ""},
  }};
  static constexpr platform::embed::Bundle kBundle{kFiles};
  http::Handler docs = DocsHandler(kBundle);
  http::Response index = Serve(docs, "GET", "/docs/");
  EXPECT_EQ(index.body(), "<title>API</title>");
  EXPECT_EQ(index[beast_http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(index.count(beast_http::field::content_encoding), 0u);
  // Three things at once: the page is found under its own name as well as under the bare prefix,
  // the query plays no part in the lookup, and gzip is used though it is neither first in the list
  // nor at full weight.
  http::Response gz = Serve(docs, "GET", "/docs/index.html?v=1", {{"Accept-Encoding", "br, gzip;q=0.8"}});
  EXPECT_EQ(gz.body(), "GZ-INDEX");
  EXPECT_EQ(gz[beast_http::field::content_encoding], "gzip");
  // Without this, a shared cache could hand the compressed body to a client that never asked for
  // it.
  EXPECT_EQ(gz[beast_http::field::vary], "Accept-Encoding");
  // A weight of zero is a refusal, so the name alone in the header must not switch compression on.
  EXPECT_EQ(Serve(docs, "GET", "/docs/", {{"Accept-Encoding", "gzip;q=0"}}).body(), "<title>API</title>");
  http::Response png = Serve(docs, "GET", "/docs/logo.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.body(), "PNG");
  // Accepting gzip changes nothing for a file without a gzip form; a Content-Encoding here would
  // make the client try to unpack plain bytes.
  EXPECT_EQ(png.count(beast_http::field::content_encoding), 0u);
  EXPECT_EQ(Serve(docs, "GET", "/docs/nothing.js").result_int(), 404);
}

TEST(Front, AppServesHashedFilesForAYearAndItsPagesUncached) {
  static constexpr std::array<platform::embed::File, 3> kFiles = {{
      {"icon-0badf00d.svg", "image/svg+xml", "<svg/>", ""},
      {"index.html", "text/html; charset=utf-8", "<title>Hollowmark</title>", "GZ-INDEX"},
      {"main-AB12CD34.js", "text/javascript; charset=utf-8", "js()", "GZ-JS"},
  }};
  static constexpr platform::embed::Bundle kBundle{kFiles};
  http::Handler app = AppHandler(kBundle, "http://localhost:8090/api/files/");
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
    const char* cache_control;
  };
  // Paths such as /app/play name no file and get the index page, so a reload inside the app works.
  // That page is not stored, because it names the hashed files of the current build; those may be
  // kept for 31536000 seconds, which is 365 days, as new content gets a new name.
  for (const Case& c : std::initializer_list<Case>{
           {"/app/", 200, "<title>Hollowmark</title>", "no-store"},
           {"/app/play", 200, "<title>Hollowmark</title>", "no-store"},
           {"/app/games/12/cards?x=1", 200, "<title>Hollowmark</title>", "no-store"},
           {"/app/index.html", 200, "<title>Hollowmark</title>", "no-store"},
           {"/app/main-AB12CD34.js", 200, "js()", "public, max-age=31536000, immutable"},
           {"/app/icon-0badf00d.svg", 200, "<svg/>", "public, max-age=31536000, immutable"},
           // An old build's file is gone, not a page.
           {"/app/main-00000000.js", 404, "404 page not found\n", ""},
           {"/app/games/main-AB12CD34.js", 404, "404 page not found\n", ""},
       }) {
    http::Response res = Serve(app, "GET", c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    // For the 404 rows the expected empty string means that the header is absent, so a missing
    // file is not given a lifetime.
    EXPECT_EQ(res[beast_http::field::cache_control], c.cache_control) << c.target;
    // Compared for the 404 rows too: the policy and the nosniff header belong to every answer in
    // the table, not just to the pages.
    EXPECT_EQ(res["Content-Security-Policy"],
              "default-src 'self'; img-src 'self' http://localhost:8090; object-src 'none'; base-uri 'none'; "
              "form-action 'self'; frame-ancestors 'none'")
        << c.target;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.target;
  }
  http::Response gz = Serve(app, "GET", "/app/main-AB12CD34.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.body(), "GZ-JS");
  EXPECT_EQ(gz[beast_http::field::content_encoding], "gzip");
  // The fallback page is negotiated like a file asked for by name.
  EXPECT_EQ(Serve(app, "GET", "/app/play", {{"Accept-Encoding", "gzip"}}).body(), "GZ-INDEX");
}

TEST(Front, AppPolicyAdmitsThePicturesOriginOnlyWhenItIsAnAddress) {
  // An http or https scheme in either case with a host is admitted, and the origin is repeated as
  // written, port and bracketed IPv6 address included. A bare path, an empty text, another scheme
  // or a missing host leaves just 'self'.
  for (auto [prefix, images] : std::initializer_list<std::pair<const char*, const char*>>{
           {"https://files.example.org/pictures/", "'self' https://files.example.org"},
           {"HTTP://[::1]:9000", "'self' HTTP://[::1]:9000"},
           {"/api/files/", "'self'"},
           {"", "'self'"},
           {"ftp://files.example.org/", "'self'"},
           {"https://", "'self'"},
           // Nothing from the setting may add a directive of its own.
           {"https://a.example;script-src *", "'self'"},
           {"https://a.example 'unsafe-inline'/", "'self'"},
       }) {
    EXPECT_EQ(AppContentSecurityPolicy(prefix),
              std::string("default-src 'self'; img-src ") + images +
                  "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
        << prefix;
  }
}

TEST(Front, AcceptEncoding) {
  // Names match in any case and x-gzip counts as gzip. An entry that names gzip outranks the
  // wildcard in either order: "gzip;q=0, *" is a refusal although * would allow it, and "*;q=0,
  // gzip" is an acceptance.
  for (auto [value, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"gzip", true}, {"deflate, GZIP", true}, {"*", true}, {"x-gzip;q=1", true}, {"br", false},
           {"", false}, {"gzip;q=0", false}, {"gzip;q=0.0, br", false}, {"identity, *;q=0.1", true},
           {"gzip;q=0, *", false}, {"*;q=0, gzip", true}, {"*, x-gzip;q=0", false}}) {
    EXPECT_EQ(AcceptsGzip(value), want) << value;
  }
}

TEST(Front, OpenApiDocumentForEveryVerb) {
  http::Handler doc = OpenApiHandler(R"({"swagger": "2.0"})");
  // BREW is no registered verb; it shows that the document is served without a look at the method.
  for (const char* verb : {"GET", "POST", "DELETE", "BREW"}) {
    http::Response res = Serve(doc, verb, "/swagger/doc.json");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[beast_http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), R"({"swagger": "2.0"})");
  }
}

TEST(Front, HeaderRule) {
  // The rule has four outcomes: a chosen header passes under its lower-case name, Grpc-Metadata-
  // is cut off, some others get the grpcgateway- prefix, and nullopt drops the header.
  for (auto [name, want] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
           {"X-Real-Ip", "x-real-ip"},
           {"X-Password", "x-password"},
           {"X-PASSWORD", "x-password"},
           {"User-Agent", "grpcgateway-User-Agent"},
           {"Authorization", "grpcgateway-Authorization"},
           {"Grpc-Metadata-Trace", "Trace"},
           {"X-Id", std::nullopt},
           {"Responsetype", std::nullopt},
           {"X-Forwarded-For", std::nullopt},
       }) {
    EXPECT_EQ(HeaderRule(name), want) << name;
  }
}

// Reports the metadata that reached it.
class MetadataProbe final : public gateway_testdata::Probe::Service {
  grpc::Status Headers(grpc::ServerContext* ctx, const gateway_testdata::Empty*,
                       gateway_testdata::Metadata* rsp) override {
    for (const auto& [k, v] : ctx->client_metadata()) {
      auto* p = rsp->add_pairs();
      // gRPC hands out keys and values as views with a length and no promised terminator, so they
      // are copied by size.
      p->set_key(std::string(k.data(), k.size()));
      p->set_value(std::string(v.data(), v.size()));
    }
    return grpc::Status::OK;
  }
};

TEST(Front, HeaderRuleOverTheGatewayKeepsOnlyTheChosenHeaders) {
  MetadataProbe probe;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free one; `port` is filled in when the server starts and stays 0
  // if binding failed.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&probe);
  auto server = b.BuildAndStart();
  ASSERT_NE(port, 0);
  platform::gateway::Gateway gw(HeaderRule);
  ASSERT_TRUE(gw.Register(gateway_testdata::Empty::descriptor()->file()->FindServiceByName("Probe"),
                          grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))
                  .has_value());
  for (const char* spelling : {"X-Password", "x-password", "X-PASSWORD", "x-PaSsWoRd"}) {
    http::Request req{beast_http::verb::get, "/api/headers", 11};
    req.set(spelling, "secret");
    req.set("X-Id", "42");
    req.set("ResponseType", "json");
    req.set("x-real-ip", "192.0.2.7");
    req.set("User-Agent", "browser/1");
    std::promise<http::Response> done;
    gw.Handle(std::move(req), http::Peer{"127.0.0.1", 1}, [&](http::Response res) { done.set_value(std::move(res)); });
    // Taking the future after the call loses nothing: the promise keeps a result that was set
    // earlier.
    auto f = done.get_future();
    // The reply may come from another thread, so the wait is bounded: a lost reply fails the test
    // instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string body = f.get().body();
    std::map<std::string, std::string> got;
    for (std::string_view key : {"x-password", "x-real-ip", "grpcgateway-user-agent", "x-id", "responsetype",
                                 "grpcgateway-x-id", "grpcgateway-responsetype"}) {
      // The key is searched with its quotes, so that x-id is not found inside grpcgateway-x-id.
      std::string quoted = "\"key\":\"" + std::string(key) + "\"";
      got[std::string(key)] = body.find(quoted) != std::string::npos ? "yes" : "no";
    }
    EXPECT_EQ(got["x-password"], "yes") << spelling << ": " << body;
    EXPECT_NE(body.find(R"({"key":"x-password","value":"secret"})"), std::string::npos) << body;
    EXPECT_EQ(got["x-real-ip"], "yes") << body;
    // The rule returns grpcgateway-User-Agent, but metadata keys travel in lower case.
    EXPECT_EQ(got["grpcgateway-user-agent"], "yes") << body;
    // Both forms are looked for, since a header dropped under its own name could still slip
    // through with the prefix.
    for (const char* absent : {"x-id", "responsetype", "grpcgateway-x-id", "grpcgateway-responsetype"}) {
      EXPECT_EQ(got[absent], "no") << absent << ": " << body;
    }
  }
  server->Shutdown();
}

}  // namespace
}  // namespace hollowmark::front
