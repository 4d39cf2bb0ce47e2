#pragma once

#include <memory>

#include <google/protobuf/descriptor.h>
#include <grpcpp/channel.h>

#include "internal/platform/error/error.h"
#include "internal/platform/gateway/backend.h"
#include "internal/platform/gateway/metadata.h"
#include "internal/platform/gateway/response.h"
#include "internal/platform/http/http.h"

// REST gateway driven by service descriptors: every method's google.api.http
// option becomes a route; a request is matched (routes.h), turned into the
// request message and outgoing metadata (binding.h, metadata.h), and handed
// to a backend (backend.h) that sends the call and answers when it is done
// (response.h), so no I/O thread waits on a call. Nothing about a call is
// known here beyond what its descriptor says.
namespace hollowmark::platform::gateway {

// Ownership: the gateway owns its routes and shares the backends (channels)
// it is given; the service descriptors, and the pools that own them, must
// outlive it. A call in flight refers to its route until it has replied, so
// the gateway must outlive every call it started: destroy it only once every
// Reply it was handed has run.
//
// Threads: Register runs at start-up, before the first Handle, and never
// beside anything else; afterwards the routes are read-only and Handle may run
// on many threads at once.
class Gateway {
 public:
  // `header_matcher` (DefaultHeaderMatcher when empty) is kept and called on
  // the threads that run Handle.
  explicit Gateway(HeaderMatcher header_matcher);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Adds a route for every binding of every unary method of `service` that
  // carries the google.api.http option, in declaration order, calling
  // `channel`. Fails on a path template or body rule it cannot serve; then
  // none of the service's routes is added.
  Result<void> Register(const google::protobuf::ServiceDescriptor* service,
                        std::shared_ptr<grpc::Channel> channel);
  // The same with calls sent to `backend`.
  Result<void> Register(const google::protobuf::ServiceDescriptor* service, std::shared_ptr<Backend> backend);

  // Serves one request whose target is the full path ("/api/...?..."). Runs
  // `reply` exactly once: at once for a request refused before its call,
  // else from the backend when the call is done.
  void Handle(http::Request&& req, const http::Peer& peer, http::Reply reply) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollowmark::platform::gateway
