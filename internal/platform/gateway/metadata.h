#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error/error.h"
#include "internal/platform/http/http.h"

// What of an HTTP request travels with its call as metadata: the header rule,
// Authorization, x-forwarded-host and x-forwarded-for, and the deadline of
// Grpc-Timeout. Pure functions of the request; no transport here.
namespace hollowmark::platform::gateway {

// Decides under which metadata key the values of an HTTP header travel, given
// the header's canonical name ("X-Real-Ip"); nullopt drops the header. Keys
// are lower-cased afterwards. Called on many threads at once.
using HeaderMatcher = std::function<std::optional<std::string>(std::string_view name)>;

// "Grpc-Metadata-Foo" gives "Foo"; a permanent request header (Accept,
// Authorization, User-Agent, ...) gives "grpcgateway-" and its name; every
// other header is dropped.
std::optional<std::string> DefaultHeaderMatcher(std::string_view name);

// Words capitalised, joined by "-": "x-real-ip" gives "X-Real-Ip". A name with
// characters outside the HTTP token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The metadata of one call, in the order it is to be sent.
struct Metadata {
  std::vector<std::pair<std::string, std::string>> entries;  // lower-case keys; "-bin" values decoded
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Set once the client has gone (http::Peer::gone); null when nobody watches.
  std::shared_ptr<const std::atomic<bool>> client_gone;
};

// The metadata that `req` from `peer` gives under `matcher`. Keys the
// transport owns (grpc-*, content-type, host, ...) and values that are not
// printable ASCII are dropped. Fails on a "-bin" value that is not base64 and
// on a malformed Grpc-Timeout.
Result<Metadata> ReadMetadata(const http::Request& req, const http::Peer& peer, const HeaderMatcher& matcher);

// Whether every byte is printable ASCII, as metadata values must be.
bool PrintableAscii(std::string_view v);

}  // namespace hollowmark::platform::gateway
