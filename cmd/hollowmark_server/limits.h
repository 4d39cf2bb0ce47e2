#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/error/error.h"
#include "internal/platform/http/http.h"

// What the process allows its outside clients: descriptors, memory, and the
// HTTP server's limits from the settings.
namespace hollowmark::limits {

// Descriptors never given to HTTP connections: a quarter of the limit, at
// least this many. They keep the gRPC port (whose listener stops for good on
// a failed accept), its clients, the gateway's own channel, the pool, the
// object store, mail and the runtime's own files.
inline constexpr uint64_t kMinReserve = 64;
// Above this many connections one scales out rather than up.
inline constexpr uint64_t kMaxConnections = 10000;

// The HTTP server's limits from HTTP_MAX_CONNECTIONS (a count; default the
// smaller of 10000 and what the reserve leaves of `descriptor_limit`),
// HTTP_HEADER_TIMEOUT (a duration; default 30s), HTTP_IDLE_TIMEOUT (default
// 120s) and HTTP_BODY_BUDGET (bytes, optionally with KiB, MiB or GiB; default
// 256MiB); an empty setting takes its default. Fails with "NAME: reason" for a
// value that is not positive, not readable, or (connections) over the room.
platform::Result<platform::http::Options> HttpLimits(const std::function<std::string(const char*)>& env,
                                           uint64_t descriptor_limit);

// Start-up, before anything opens a descriptor: raises the soft descriptor
// limit to the hard one, has large allocations returned to the system when
// they are freed, and gives the HTTP server's limits as HttpLimits does.
platform::Result<platform::http::Options> Apply(const std::function<std::string(const char*)>& env);

}  // namespace hollowmark::limits
