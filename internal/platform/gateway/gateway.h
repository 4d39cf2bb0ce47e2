#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <grpcpp/channel.h>

#include "internal/platform/error/error.h"
#include "internal/platform/http/http.h"

// REST gateway driven by service descriptors: every method's google.api.http
// option becomes a route; a request is matched, turned into the request
// message and outgoing metadata, and sent to the gRPC channel with a
// completion callback. The answer is written when the callback fires, so no
// I/O thread waits on a call. Nothing about a call is known here beyond what
// its descriptor says.
namespace hollowmark::platform::gateway {

// Decides under which metadata key the values of an HTTP header travel, given
// the header's canonical name ("X-Real-Ip"); nullopt drops the header. Keys
// are lower-cased afterwards.
using HeaderMatcher = std::function<std::optional<std::string>(std::string_view name)>;

// "Grpc-Metadata-Foo" gives "Foo"; a permanent request header (Accept,
// Authorization, User-Agent, ...) gives "grpcgateway-" and its name; every
// other header is dropped.
std::optional<std::string> DefaultHeaderMatcher(std::string_view name);

// Words capitalised, joined by "-": "x-real-ip" gives "X-Real-Ip". A name with
// characters outside the HTTP token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The HTTP status for a gRPC status code (NOT_FOUND 404, UNAUTHENTICATED 401, ...).
unsigned HttpStatusFromCode(int code);

// Routes registered once at start-up and read-only afterwards: Handle may run
// on many threads at once. Channels and descriptors must outlive the gateway.
class Gateway {
 public:
  explicit Gateway(HeaderMatcher header_matcher);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Adds a route for every binding of every method of `service` that carries
  // the google.api.http option, in declaration order, calling `channel`.
  // Fails on a path template or body rule it cannot serve.
  Result<void> Register(const google::protobuf::ServiceDescriptor* service,
                        std::shared_ptr<grpc::Channel> channel);

  // Serves one request whose target is the full path ("/api/...?...").
  void Handle(http::Request&& req, const http::Peer& peer, http::Reply reply) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollowmark::platform::gateway
