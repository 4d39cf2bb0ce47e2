#include "cmd/hollowmark_server/limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "internal/platform/duration/duration.h"

namespace hollowmark::limits {
namespace {

// Bodies and the messages made of them are far above this; smaller blocks
// stay in the heap, where reuse is cheap.
constexpr int kMmapThreshold = 256 << 10;
constexpr int kTrimThreshold = 4 << 20;

// A positive count of `unit`s from decimal digits only.
std::optional<uint64_t> count(std::string_view digits, uint64_t unit) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0 || n > UINT64_MAX / unit) {
    return std::nullopt;
  }
  return n * unit;
}

platform::Result<uint64_t> positive(std::string_view name, std::string_view text) {
  if (auto n = count(text, 1)) return *n;
  return platform::Fail(fmt::format("{}: invalid value \"{}\"", name, text));
}

platform::Result<uint64_t> bytes(std::string_view name, std::string_view text) {
  std::string_view digits = text;
  uint64_t unit = 1;
  for (auto [suffix, size] : {std::pair{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}}) {
    if (text.ends_with(suffix)) {
      digits = text.substr(0, text.size() - 3);
      unit = size;
    }
  }
  if (auto n = count(digits, unit)) return *n;
  return platform::Fail(fmt::format("{}: invalid value \"{}\"", name, text));
}

// A positive duration, or with `zeroOk` also 0 (a setting's "never").
platform::Result<std::chrono::nanoseconds> duration(std::string_view name, std::string_view text,
                                                    bool zeroOk = false) {
  auto d = platform::ParseDuration(text);
  if (!d || d->count() < (zeroOk ? 0 : 1)) return platform::Fail(fmt::format("{}: invalid duration \"{}\"", name, text));
  return *d;
}

uint64_t reserve(uint64_t descriptor_limit) { return std::max(descriptor_limit / 4, kMinReserve); }

}  // namespace

platform::Result<platform::http::Options> HttpLimits(const std::function<std::string(const char*)>& env,
                                           uint64_t descriptor_limit) {
  platform::http::Options o;
  const uint64_t reserve = limits::reserve(descriptor_limit);
  const uint64_t room = descriptor_limit > 2 * reserve ? descriptor_limit - reserve : descriptor_limit / 2;
  o.max_connections = std::max<uint64_t>(1, std::min(kMaxConnections, room));
  // One thread per core, each with three descriptors of its own (epoll, its
  // wake-up and its timer), as long as they take a small share of the reserve.
  o.threads = static_cast<int>(
      std::clamp<uint64_t>(reserve / 64, 1, static_cast<uint64_t>(platform::http::DefaultThreads())));
  if (std::string v = env("HTTP_MAX_CONNECTIONS"); !v.empty()) {
    HM_ASSIGN_OR_RETURN(o.max_connections, positive("HTTP_MAX_CONNECTIONS", v));
    if (o.max_connections > room) {
      return platform::Fail(fmt::format("HTTP_MAX_CONNECTIONS: {} leaves too few of {} descriptors; at most {}",
                                        v, descriptor_limit, room));
    }
  }
  if (std::string v = env("HTTP_HEADER_TIMEOUT"); !v.empty()) {
    HM_ASSIGN_OR_RETURN(o.header_timeout, duration("HTTP_HEADER_TIMEOUT", v));
  }
  if (std::string v = env("HTTP_IDLE_TIMEOUT"); !v.empty()) {
    HM_ASSIGN_OR_RETURN(o.idle_timeout, duration("HTTP_IDLE_TIMEOUT", v));
  }
  if (std::string v = env("HTTP_BODY_BUDGET"); !v.empty()) {
    HM_ASSIGN_OR_RETURN(o.body_budget, bytes("HTTP_BODY_BUDGET", v));
  }
  return o;
}

platform::Result<platform::grpcserver::Options> GrpcLimits(const std::function<std::string(const char*)>& env,
                                                           uint64_t descriptor_limit) {
  platform::grpcserver::Options o;
  // Below a limit of 2 * kMinReserve HTTP takes half of it: the reserve is what is left.
  const uint64_t kept = std::min(reserve(descriptor_limit), descriptor_limit - descriptor_limit / 2);
  const uint64_t room = std::max<uint64_t>(1, kept / 2);
  o.max_connections = std::min(kMaxConnections, room);
  if (std::string v = env("GRPC_MAX_CONNECTIONS"); !v.empty()) {
    HM_ASSIGN_OR_RETURN(o.max_connections, positive("GRPC_MAX_CONNECTIONS", v));
    if (o.max_connections > room) {
      return platform::Fail(fmt::format("GRPC_MAX_CONNECTIONS: {} leaves too few of {} descriptors; at most {}",
                                        v, descriptor_limit, room));
    }
  }
  auto millis = [](std::chrono::nanoseconds d) { return std::chrono::ceil<std::chrono::milliseconds>(d); };
  if (std::string v = env("GRPC_IDLE_TIMEOUT"); !v.empty()) {
    HM_ASSIGN_OR_RETURN(auto d, duration("GRPC_IDLE_TIMEOUT", v, true));
    o.idle_timeout = millis(d);
  }
  if (std::string v = env("GRPC_SEND_BUDGET"); !v.empty()) {
    HM_ASSIGN_OR_RETURN(o.send_budget, bytes("GRPC_SEND_BUDGET", v));
  }
  if (std::string v = env("GRPC_WINDOW_TIMEOUT"); !v.empty()) {
    HM_ASSIGN_OR_RETURN(auto d, duration("GRPC_WINDOW_TIMEOUT", v));
    o.window_timeout = millis(d);
  }
  return o;
}

platform::Result<Limits> Apply(const std::function<std::string(const char*)>& env) {
  rlimit fds{};
  if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    rlimit raised = fds;
    raised.rlim_cur = fds.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) fds = raised;  // an unbounded hard limit may be refused
  }
  // A fixed threshold also stops glibc from raising it after each large free,
  // which would keep the next large bodies in the heap for good.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // A call's small memory goes back to malloc, not to the kernel: trimming each
  // thread's heap after every call (madvise, then a TLB flush on every core
  // the process runs on) cost thousands of system calls a second under load.
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  const uint64_t limit = fds.rlim_cur == RLIM_INFINITY ? UINT64_MAX / 2 : static_cast<uint64_t>(fds.rlim_cur);
  auto http = HttpLimits(env, limit);
  if (!http) return platform::Fail("Invalid HTTP settings: " + http.error().Message());
  auto grpc = GrpcLimits(env, limit);
  if (!grpc) return platform::Fail("Invalid gRPC settings: " + grpc.error().Message());
  return Limits{*http, *grpc};
}

}  // namespace hollowmark::limits
