#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/error/error.h"

// Figures for an operator in Prometheus's text format: calls by name and
// status code with their latencies, gauges read when scraped, and the
// process's own figures. Labels hold call names only, never what a caller sent.
// The text is written here: prometheus-cpp has no Debian 12 package.
namespace hollowmark::platform::metrics {

// Upper bounds of the latency buckets, in seconds.
inline constexpr std::array<double, 14> kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,   5,     10};

// Counts and latencies of the calls a server answered, by full method name
// ("/package.Service/Method") and gRPC status code. Thread-safe; observing a
// known method takes a shared lock and a few relaxed atomic adds.
class Calls {
 public:
  Calls();
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // `code` is a gRPC status code (0..16); others count as UNKNOWN.
  void Observe(std::string_view method, int code, std::chrono::nanoseconds took);
  // grpc_server_handled_total and grpc_server_handling_seconds, methods in order.
  void Write(std::string& out) const;

 private:
  struct Slot;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  Slot& For(std::string_view method);

  mutable std::shared_mutex mu_;  // guards the map; the slots' figures are atomics
  std::unordered_map<std::string, std::unique_ptr<Slot>, Hash, std::equal_to<>> slots_;
};

// The process's Calls, which the gRPC adapter reports to; nullptr until
// EnableCalls(), so that a server without metrics pays one load per call.
Calls* ProcessCalls();
// Turns the process's Calls on; call at start-up, before serving. Idempotent.
Calls& EnableCalls();

// Runs `call` (returning a grpc::Status or anything with error_code()) and
// reports it to the process's Calls, when they are on.
template <class F>
auto Timed(std::string_view method, F&& call) {
  Calls* calls = ProcessCalls();
  if (calls == nullptr) return call();
  auto start = std::chrono::steady_clock::now();
  auto status = call();
  calls->Observe(method, static_cast<int>(status.error_code()), std::chrono::steady_clock::now() - start);
  return status;
}

// A figure read at each scrape: a fixed name and help text, and how to read it.
struct Gauge {
  std::string name;
  std::string help;
  std::function<double()> read;
  bool counter = false;  // a total that only grows (TYPE counter)
};

// The whole text of a scrape: the calls (when given), the gauges, and the
// process figures (CPU seconds, resident and virtual memory, open and maximum
// descriptors, start time).
std::string Text(const Calls* calls, const std::vector<Gauge>& gauges);

// GET /metrics on an address of its own, on a thread of its own. Nothing else
// is served there (404; other methods on /metrics get 405).
class Endpoint {
 public:
  // `address` is "host:port" ("127.0.0.1:9090", "[::1]:9090"), or ":port" for
  // every interface. Fails when it is malformed ("METRICS_ADDR: ...") or cannot
  // be bound ("listen tcp ..."). The gauges are read on the endpoint's thread
  // until Stop().
  static Result<std::unique_ptr<Endpoint>> Start(std::string_view address, std::vector<Gauge> gauges);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  uint16_t Port() const;
  // Stops serving and waits for the endpoint's thread; no gauge is read after.
  void Stop();

 private:
  struct Impl;
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollowmark::platform::metrics
