#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/error/error.h"
#include "internal/platform/grpcserver/grpcserver.h"
#include "internal/platform/http/http.h"

// What the process allows its outside clients: descriptors, memory, and the
// limits of both ports from the settings.
namespace hollowmark::limits {

// Descriptors never given to HTTP connections: a quarter of the limit, at
// least this many. Half of them at most go to gRPC connections; the rest keep
// the listening sockets, the pool, the object store, mail and the runtime's
// own files.
inline constexpr uint64_t kMinReserve = 64;
// Above this many connections one scales out rather than up.
inline constexpr uint64_t kMaxConnections = 10000;

// The HTTP server's limits from HTTP_MAX_CONNECTIONS (a count; default the
// smaller of 10000 and what the reserve leaves of `descriptor_limit`),
// HTTP_HEADER_TIMEOUT (a duration; default 30s), HTTP_IDLE_TIMEOUT (default
// 120s) and HTTP_BODY_BUDGET (bytes, optionally with KiB, MiB or GiB; default
// 256MiB); an empty setting takes its default. Its threads are one per core
// where the reserve has room for their descriptors, fewer below. Fails with
// "NAME: reason" for a value that is not positive, not readable, or
// (connections) over the room.
platform::Result<platform::http::Options> HttpLimits(const std::function<std::string(const char*)>& env,
                                           uint64_t descriptor_limit);

// The gRPC server's limits: the cap on connections open at once from
// GRPC_MAX_CONNECTIONS (a count; default the smaller of 10000 and half the
// reserve of `descriptor_limit`, which HTTP never takes), GRPC_IDLE_TIMEOUT
// (a duration, 0 for never; default 5m), GRPC_SEND_BUDGET (bytes, optionally
// with KiB, MiB or GiB; default 32MiB) and GRPC_WINDOW_TIMEOUT (a duration;
// default 30s); an empty setting takes its default, and the rest of the
// options are grpcserver's defaults. Fails with "NAME: reason" for a value
// that is not readable, not positive (a zero idle timeout aside), or
// (connections) over that half.
platform::Result<platform::grpcserver::Options> GrpcLimits(const std::function<std::string(const char*)>& env,
                                                           uint64_t descriptor_limit);

struct Limits {
  platform::http::Options http;
  platform::grpcserver::Options grpc;
};

// Start-up, before anything opens a descriptor: raises the soft descriptor
// limit to the hard one, has large allocations returned to the system when
// they are freed, and gives both ports' limits as HttpLimits and GrpcLimits
// do ("Invalid HTTP settings: ..." or "Invalid gRPC
// settings: ..." when one is refused).
platform::Result<Limits> Apply(const std::function<std::string(const char*)>& env);

}  // namespace hollowmark::limits
