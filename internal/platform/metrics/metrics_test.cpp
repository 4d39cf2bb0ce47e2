/*
 * Checks the metrics text by looking up single sample lines in it, and the endpoint by sending
 * real HTTP requests over loopback. The Calls tests use their own local Calls objects and pass
 * them to Text, so they share no counts with each other or with the process-wide one. Sample is
 * the common lookup for the text tests, which put a line break in front of the text because Sample
 * matches from the start of a line.
 */
#include "internal/platform/metrics/metrics.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <regex>

namespace hollowmark::platform::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::chrono_literals;

// The value of the one sample line `series` (name and labels as written), or -1.
double Sample(const std::string& text, const std::string& series) {
  // The leading line break and trailing space make the match cover a whole series, not part of a
  // longer name or a HELP line. The value starts series.size() + 2 after the match: for "\nhm_x 3"
  // that is 0 + 4 + 2 = 6, the "3".
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// The three Ping latencies fall in the first, third and +Inf buckets, so the cumulative counts
// step from 1 to 2 to 3. Their sum is 0.0003 + 0.002 + 20 = 20.0023 seconds.
TEST(Calls, CountsByCodeAndBucketsLatencies) {
  Calls calls;
  const std::string ping = "/ferrule.hollowmark_server.HollowmarkServer/Ping";
  calls.Observe(ping, 0, 300us);
  calls.Observe(ping, 0, 2ms);
  calls.Observe(ping, 0, 20s);
  calls.Observe("/ferrule.hollowmark_server.HollowmarkServer/GetGames", 16, 1ms);
  calls.Observe("/ferrule.hollowmark_server.HollowmarkServer/GetGames", 99, 1ms);  // no such code
  std::string text = "\n" + Text(&calls, {});

  const std::string p = R"(grpc_service="ferrule.hollowmark_server.HollowmarkServer",grpc_method="Ping",grpc_type="unary")";
  const std::string g = R"(grpc_service="ferrule.hollowmark_server.HollowmarkServer",grpc_method="GetGames",grpc_type="unary")";
  struct Case {
    std::string series;
    double want;
  };
  // The 0.001 row expects 1 though no call fell in that bucket, which shows that the buckets are
  // written as running totals.
  const Case cases[] = {
      {"grpc_server_handled_total{" + p + R"(,grpc_code="OK"})", 3},
      {"grpc_server_handled_total{" + g + R"(,grpc_code="Unauthenticated"})", 1},
      {"grpc_server_handled_total{" + g + R"(,grpc_code="Unknown"})", 1},
      {"grpc_server_handling_seconds_bucket{" + p + R"(,le="0.0005"})", 1},
      {"grpc_server_handling_seconds_bucket{" + p + R"(,le="0.001"})", 1},
      {"grpc_server_handling_seconds_bucket{" + p + R"(,le="0.0025"})", 2},
      {"grpc_server_handling_seconds_bucket{" + p + R"(,le="10"})", 2},
      {"grpc_server_handling_seconds_bucket{" + p + R"(,le="+Inf"})", 3},
      {"grpc_server_handling_seconds_count{" + p + "}", 3},
      {"grpc_server_handling_seconds_sum{" + p + "}", 20.0023},
      {"grpc_server_handling_seconds_count{" + g + "}", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_DOUBLE_EQ(Sample(text, c.series), c.want) << text;
  }
  // Codes never seen are not written.
  EXPECT_EQ(text.find(p + R"(,grpc_code="Unauthenticated")"), std::string::npos);
  // Each family once, with its type, before its samples.
  EXPECT_EQ(text.find("# TYPE grpc_server_handled_total counter\n"),
            text.rfind("# TYPE grpc_server_handled_total counter\n"));
  EXPECT_LT(text.find("# TYPE grpc_server_handling_seconds histogram\n"), text.find("grpc_server_handling_seconds_bucket"));
}

// The threads start together on two new methods, so they compete to create the slots as well as to
// count. Four of the eight threads use each method, and 4 * 10000 gives 40000.
TEST(Calls, ManyThreadsLoseNoCount) {
  Calls calls;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&calls, t] {
      for (int i = 0; i < 10000; ++i) calls.Observe("/s/M" + std::to_string(t % 2), 0, 1ms);
    });
  }
  // Joining first makes all the relaxed additions visible to the read that follows.
  for (auto& t : threads) t.join();
  std::string text = "\n" + Text(&calls, {});
  EXPECT_EQ(Sample(text, R"(grpc_server_handling_seconds_count{grpc_service="s",grpc_method="M0",grpc_type="unary"})"), 40000);
  EXPECT_EQ(Sample(text, R"(grpc_server_handling_seconds_count{grpc_service="s",grpc_method="M1",grpc_type="unary"})"), 40000);
}

// With no Calls given, the text must hold no grpc_server family at all, not even a header.
TEST(Text, GaugesAndProcessFigures) {
  std::string text = "\n" + Text(nullptr, {{"hm_pool_in_use", "Connections in use.", [] { return 3.0; }}});
  EXPECT_EQ(Sample(text, "hm_pool_in_use"), 3);
  EXPECT_NE(text.find("# TYPE hm_pool_in_use gauge\n"), std::string::npos);
  EXPECT_EQ(text.find("grpc_server"), std::string::npos);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0);
  // Expects at least three descriptors, as with standard input, output and error open.
  EXPECT_GT(Sample(text, "process_open_fds"), 2);
  double start = Sample(text, "process_start_time_seconds");
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time behind this figure has whole-second precision, hence the second of slack; the
  // lower limit assumes that the test process started less than an hour ago.
  EXPECT_LT(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

// Sends one blocking request on a connection of its own. The Asio and Beast calls used here throw
// on failure, so a refused connection fails the test.
bhttp::response<bhttp::string_body> Get(uint16_t port, bhttp::verb verb, const std::string& target) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // 11 is Beast's way of writing HTTP/1.1, which requires the Host field set below.
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "localhost");
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  return res;
}

TEST(Endpoint, ServesMetricsOnlyAndSaysWhyItCannotStart) {
  // Port 0 lets the system pick a free port, which Port() then reports, so parallel test runs do
  // not collide.
  auto endpoint = Endpoint::Start("127.0.0.1:0", {{"hm_answer", "The answer.", [] { return 42.0; }}});
  ASSERT_TRUE(endpoint) << endpoint.error().Message();
  uint16_t port = (*endpoint)->Port();
  auto res = Get(port, bhttp::verb::get, "/metrics");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(res.body().find("\nhm_answer 42\n"), std::string::npos) << res.body();
  EXPECT_EQ(Get(port, bhttp::verb::get, "/").result_int(), 404);
  EXPECT_EQ(Get(port, bhttp::verb::post, "/metrics").result_int(), 405);

  struct Case {
    std::string address, error;
  };
  // The last row reuses the port of the endpoint started above, which therefore has to be still
  // running. The other rows fail while the address is parsed, before any socket is opened.
  const Case cases[] = {
      {"9090", "METRICS_ADDR: want host:port: 9090"},
      {"127.0.0.1:", "METRICS_ADDR: bad port: 127.0.0.1:"},
      {"127.0.0.1:http", "METRICS_ADDR: bad port: 127.0.0.1:http"},
      {"127.0.0.1:70000", "METRICS_ADDR: bad port: 127.0.0.1:70000"},
      {"127.0.0.1:" + std::to_string(port),
       "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto failed = Endpoint::Start(c.address, {});
    ASSERT_FALSE(failed);
    // Address errors repeat the input as it was given, while the bind error names the address it
    // tried to listen on.
    EXPECT_EQ(failed.error().Message(), c.error);
  }
  (*endpoint)->Stop();
  (*endpoint)->Stop();
}

}  // namespace
}  // namespace hollowmark::platform::metrics
