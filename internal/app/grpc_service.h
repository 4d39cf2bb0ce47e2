#pragma once

#include <memory>

#include "internal/app/server.h"
#include "internal/platform/rpc/interceptor.h"
#include "main.grpc.pb.h"

namespace hollowmark::app {

// The generated service, implemented by handing every call to the handler
// object through the interceptor. Borrows the handler object, which must
// outlive it. Safe for concurrent calls.
std::unique_ptr<pb::HollowmarkServer::Service> NewGrpcService(
    server& handlers, platform::rpc::UnaryInterceptor interceptor);

}  // namespace hollowmark::app
