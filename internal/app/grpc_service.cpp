#include "internal/app/grpc_service.h"

#include <chrono>

#include "internal/app/call.h"
#include "internal/platform/metrics/metrics.h"

namespace hollowmark::app {
namespace {

class GrpcService final : public pb::HollowmarkServer::Service {
 public:
  GrpcService(server& handlers, platform::rpc::UnaryInterceptor interceptor)
      : handlers_(handlers), interceptor_(std::move(interceptor)) {}

#define HM_METHOD(name, req, rsp, access)                                                      \
  grpc::Status name(grpc::ServerContext* sc, const msg::req* request, msg::rsp* response) override { \
    static const std::string kMethod = FullMethod(#name);                                        \
    return Dispatch(sc, kMethod, [&](platform::Context& ctx) -> grpc::Status {                  \
      auto caller = Admit(ctx, access);                                                          \
      if (!caller) return caller.error();                                                        \
      return handlers_.name(ctx, Call{*caller, &sc->client_metadata()}, *request, *response);     \
    });                                                                                          \
  }
#include "internal/app/methods.def"
#undef HM_METHOD

 private:
  grpc::Status Dispatch(grpc::ServerContext* sc, std::string_view method,
                        const platform::rpc::Handler& handler) {
    return platform::metrics::Timed(method, [&] { return Run(sc, method, handler); });
  }
  grpc::Status Run(grpc::ServerContext* sc, std::string_view method, const platform::rpc::Handler& handler) {
    platform::Context ctx = platform::Context::Background().WithCancel([sc] { return sc->IsCancelled(); });
    auto deadline = sc->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) ctx = ctx.WithDeadline(deadline);
    if (!interceptor_) return handler(ctx);
    platform::rpc::CallInfo info{method, &sc->client_metadata()};
    return interceptor_(ctx, info, handler);
  }

  server& handlers_;
  platform::rpc::UnaryInterceptor interceptor_;
};

}  // namespace

std::unique_ptr<pb::HollowmarkServer::Service> NewGrpcService(
    server& handlers, platform::rpc::UnaryInterceptor interceptor) {
  return std::make_unique<GrpcService>(handlers, std::move(interceptor));
}

}  // namespace hollowmark::app
