/*
 * Checks how both ports' limits follow from a descriptor count and from settings given as text.
 * Each test passes HttpLimits or GrpcLimits a lookup built by Settings and a made-up descriptor
 * limit, so the expectations need nothing from the process environment; only the thread counts
 * depend on the machine. Empty lookups pin the defaults, filled ones the parsing, and tables of
 * bad values the exact error text. One gRPC test also adds up both servers' caps, since they draw
 * on the same descriptors.
 */
#include "cmd/hollowmark_server/limits.h"

#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace hollowmark::limits {
namespace {

using namespace std::chrono_literals;

// The map moves into the returned lambda, which therefore owns its values and can outlive this
// call. A name not in the map reads as an empty string, as an unset variable does through main's
// Env, and so takes its default; a misspelled name in a test would silently do the same.
std::function<std::string(const char*)> Settings(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
}

TEST(HttpLimits, DefaultsKeepAReserveOfDescriptors) {
  struct Case {
    uint64_t descriptors;
    std::size_t connections;
  };
  // For 1024 the reserve is a quarter, 256, which leaves 768. For 256 the quarter equals the
  // minimum of 64. For 100 and 64 the full minimum would leave 36 and 0, yet half is expected: the
  // reserve never takes more than half of a small table. For 20000 the room is 15000, so the cap
  // of 10000 decides.
  for (auto [descriptors, connections] : {Case{1024, 768}, Case{256, 192}, Case{100, 50}, Case{20000, 10000},
                                          Case{1u << 20, 10000}, Case{64, 32}}) {
    SCOPED_TRACE(descriptors);
    auto o = HttpLimits(Settings({}), descriptors);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->max_connections, connections);
    EXPECT_EQ(o->header_timeout, 30s);
    EXPECT_EQ(o->idle_timeout, 120s);
    EXPECT_EQ(o->body_budget, 256u << 20);
    EXPECT_EQ(o->body_limit, 16u << 20);
  }
  // Each thread holds descriptors of its own: a small table gets one.
  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // A reserve of 64 gives one thread and a reserve of 256 at most four; with a huge table the
  // cores decide. The floor of two above covers hardware_concurrency returning 0 when the count is
  // unknown.
  for (auto [descriptors, threads] : {std::pair{256ull, 1}, {1024ull, std::min(4, cores)}, {1ull << 20, cores}}) {
    SCOPED_TRACE(descriptors);
    EXPECT_EQ(HttpLimits(Settings({}), descriptors)->threads, threads);
  }
}

TEST(HttpLimits, SettingsAreReadAndBadOnesRefused) {
  auto o = HttpLimits(Settings({{"HTTP_MAX_CONNECTIONS", "500"},
                                {"HTTP_HEADER_TIMEOUT", "1m30s"},
                                {"HTTP_IDLE_TIMEOUT", "250ms"},
                                {"HTTP_BODY_BUDGET", "64MiB"}}),
                       1024);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->max_connections, 500u);
  EXPECT_EQ(o->header_timeout, 90s);
  EXPECT_EQ(o->idle_timeout, 250ms);
  EXPECT_EQ(o->body_budget, 64u << 20);
  // A bare number counts bytes, and the suffixes are powers of 1024, so 2KiB is 2048.
  for (auto [value, budget] : {std::pair{"1000", 1000ull}, {"2KiB", 2048ull}, {"1GiB", 1ull << 30}}) {
    auto b = HttpLimits(Settings({{"HTTP_BODY_BUDGET", value}}), 1024);
    ASSERT_TRUE(b) << value;
    EXPECT_EQ(b->body_budget, budget);
  }

  struct Bad {
    const char* name;
    const char* value;
    const char* message;
  };
  // 769 is one more than the 768 that 1024 descriptors leave. A duration needs its unit, and zero
  // gets the same message as unreadable text. 99999999999 fits in 64 bits, but multiplied by 2^30
  // it does not, so the overflow has to be refused rather than wrapped into some smaller budget.
  const Bad bad[] = {
      {"HTTP_MAX_CONNECTIONS", "0", "HTTP_MAX_CONNECTIONS: invalid value \"0\""},
      {"HTTP_MAX_CONNECTIONS", "-5", "HTTP_MAX_CONNECTIONS: invalid value \"-5\""},
      {"HTTP_MAX_CONNECTIONS", "10k", "HTTP_MAX_CONNECTIONS: invalid value \"10k\""},
      {"HTTP_MAX_CONNECTIONS", "769", "HTTP_MAX_CONNECTIONS: 769 leaves too few of 1024 descriptors; at most 768"},
      {"HTTP_HEADER_TIMEOUT", "30", "HTTP_HEADER_TIMEOUT: invalid duration \"30\""},
      {"HTTP_HEADER_TIMEOUT", "0s", "HTTP_HEADER_TIMEOUT: invalid duration \"0s\""},
      {"HTTP_IDLE_TIMEOUT", "-1m", "HTTP_IDLE_TIMEOUT: invalid duration \"-1m\""},
      {"HTTP_BODY_BUDGET", "256MB", "HTTP_BODY_BUDGET: invalid value \"256MB\""},
      {"HTTP_BODY_BUDGET", "MiB", "HTTP_BODY_BUDGET: invalid value \"MiB\""},
      {"HTTP_BODY_BUDGET", "99999999999GiB", "HTTP_BODY_BUDGET: invalid value \"99999999999GiB\""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.name) + "=" + b.value);
    auto r = HttpLimits(Settings({{b.name, b.value}}), 1024);
    // Has to stop the test here, since error() is only meaningful on a failed result; the trace
    // names the row that ended it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

// gRPC connections take at most half of what HTTP leaves, so that both ports
// full at once still leave descriptors for the pool, the store and mail.
TEST(GrpcLimits, ConnectionsDefaultToHalfTheReserveAndRefuseMore) {
  struct Case {
    uint64_t descriptors;
    std::size_t connections;
  };
  // Half of each reserve: 256 gives 128 for 1024, and 50 gives 25 for 100. For 1048576 half the
  // reserve is 131072, so the cap of 10000 applies.
  for (auto [descriptors, connections] : {Case{1024, 128}, Case{256, 32}, Case{100, 25}, Case{64, 16},
                                          Case{20000, 2500}, Case{1u << 20, 10000}}) {
    SCOPED_TRACE(descriptors);
    auto grpc = GrpcLimits(Settings({}), descriptors);
    ASSERT_TRUE(grpc) << grpc.error().Message();
    EXPECT_EQ(grpc->max_connections, connections);
    auto http = HttpLimits(Settings({}), descriptors);
    ASSERT_TRUE(http);
    // The gRPC share is counted twice, once for its connections and once for everything else. For
    // 1024 that is 768 + 128 + 128, exactly the whole table.
    EXPECT_LE(http->max_connections + grpc->max_connections + connections, descriptors)
        << "as much again stays for the rest";
  }

  auto set = GrpcLimits(Settings({{"GRPC_MAX_CONNECTIONS", "100"}}), 1024);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->max_connections, 100u);
}

TEST(GrpcLimits, SettingsAreReadAndBadOnesRefused) {
  using namespace std::chrono_literals;
  auto defaults = GrpcLimits(Settings({}), 1024);
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ(defaults->idle_timeout, 5min);
  EXPECT_EQ(defaults->send_budget, 32u << 20);
  EXPECT_EQ(defaults->window_timeout, 30s);

  auto o = GrpcLimits(Settings({{"GRPC_IDLE_TIMEOUT", "90s"}, {"GRPC_SEND_BUDGET", "8MiB"},
                                {"GRPC_WINDOW_TIMEOUT", "1m30s"}}),
                      1024);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->idle_timeout, 90s);
  EXPECT_EQ(o->send_budget, 8u << 20);
  EXPECT_EQ(o->window_timeout, 90s);
  // Zero is accepted without a unit, while the bare 5 in the table below is refused.
  auto never = GrpcLimits(Settings({{"GRPC_IDLE_TIMEOUT", "0"}}), 1024);
  ASSERT_TRUE(never) << never.error().Message();
  EXPECT_EQ(never->idle_timeout.count(), 0);

  struct Bad {
    const char* name;
    const char* value;
    const char* message;
  };
  // The first element names Bad so that the braced rows after it convert to it. 129 is one over
  // half of the 256 reserve, and a zero window timeout is refused although a zero idle timeout is
  // not.
  for (const Bad& b : {
           Bad{"GRPC_MAX_CONNECTIONS", "0", "GRPC_MAX_CONNECTIONS: invalid value \"0\""},
           {"GRPC_MAX_CONNECTIONS", "many", "GRPC_MAX_CONNECTIONS: invalid value \"many\""},
           {"GRPC_MAX_CONNECTIONS", "129", "GRPC_MAX_CONNECTIONS: 129 leaves too few of 1024 descriptors; at most 128"},
           {"GRPC_IDLE_TIMEOUT", "-1s", "GRPC_IDLE_TIMEOUT: invalid duration \"-1s\""},
           {"GRPC_IDLE_TIMEOUT", "5", "GRPC_IDLE_TIMEOUT: invalid duration \"5\""},
           {"GRPC_SEND_BUDGET", "0", "GRPC_SEND_BUDGET: invalid value \"0\""},
           {"GRPC_SEND_BUDGET", "1TiB", "GRPC_SEND_BUDGET: invalid value \"1TiB\""},
           {"GRPC_WINDOW_TIMEOUT", "0s", "GRPC_WINDOW_TIMEOUT: invalid duration \"0s\""},
       }) {
    SCOPED_TRACE(b.value);
    auto r = GrpcLimits(Settings({{b.name, b.value}}), 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

}  // namespace
}  // namespace hollowmark::limits
