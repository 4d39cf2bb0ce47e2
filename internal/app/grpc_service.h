#pragma once

#include <memory>
#include <string>

#include "internal/app/dispatch.h"
#include "internal/platform/grpcserver/grpcserver.h"
#include "internal/platform/executor/pool.h"

namespace hollowmark::app {

// The gRPC side of the server: one unary method of the transport per row of
// methods.def, each call through the dispatcher, where its row's placement
// says: Instant on the I/O thread that read it, Database on a fiber of that
// thread's loop, Blocking on the worker pool, so a handler that blocks holds
// no connection's thread. Borrows the
// dispatcher and the pool, which must outlive the server it is registered with.
class GrpcService {
 public:
  GrpcService(const Dispatcher& dispatcher, platform::executor::Pool& workers)
      : dispatcher_(dispatcher), workers_(workers) {}
  GrpcService(const GrpcService&) = delete;
  GrpcService& operator=(const GrpcService&) = delete;

  // Before the server listens; the service must outlive the server.
  void Register(platform::grpcserver::Server& server);

 private:
  void Handle(const Method& method, std::shared_ptr<platform::grpcserver::ServerCall> call, std::string request);
  void Run(const Method& method, platform::grpcserver::ServerCall& call, const std::string& request) const;

  const Dispatcher& dispatcher_;
  platform::executor::Pool& workers_;
};

}  // namespace hollowmark::app
