#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "internal/app/call.h"
#include "internal/app/server.h"
#include "internal/platform/context/context.h"
#include "internal/platform/rpc/interceptor.h"

// The one path of a call, whatever carried it (gRPC or the REST gateway):
// the row of methods.def, the interceptor, the row's access, the handler.
namespace hollowmark::app {

// Calls over either transport refuse messages larger than this, as gRPC's
// default receive limit does.
inline constexpr size_t kMaxMessageBytes = 4194304;

// One row of methods.def, ready to run.
struct Method {
  std::string_view name;
  std::string full_method;  // "/ferrule.hollowmark_server.HollowmarkServer/Name"
  Access access;
  // Where both transports run the call (methods.def says why).
  Placement placement;
  // Default instances of the row's generated types.
  const google::protobuf::Message* request;
  const google::protobuf::Message* response;
  // Calls the row's handler; `request` and `response` are of the row's types.
  grpc::Status (*handle)(server& handlers, platform::Context& ctx, const Call& call,
                         const google::protobuf::Message& request, google::protobuf::Message& response);
};

// Every row, in declaration order.
std::span<const Method> Methods();
// The row of "/package.Service/Name", or nullptr.
const Method* FindMethod(std::string_view full_method);

// RESOURCE_EXHAUSTED "Received message larger than max (N vs. 4194304)", as
// gRPC words it, for a message of `size` bytes over the limit; OK otherwise.
grpc::Status CheckMessageSize(size_t size);

// Runs calls: the interceptor with the call's context and metadata, then the
// row's access, then the handler. Borrows the handler object, which must
// outlive it. Safe for concurrent calls; blocks as long as the handler does,
// so transports call it on a thread that may block, or on a fiber for the
// Database rows, whose waits yield.
class Dispatcher {
 public:
  Dispatcher(server& handlers, platform::rpc::UnaryInterceptor interceptor)
      : handlers_(handlers), interceptor_(std::move(interceptor)) {}

  // `ctx` carries the transport's deadline and cancellation; `metadata` has
  // lower-case keys and lives through the call.
  grpc::Status Dispatch(const Method& method, platform::Context& ctx, const Metadata& metadata,
                        const google::protobuf::Message& request, google::protobuf::Message& response) const;

 private:
  grpc::Status Run(const Method& method, platform::Context& ctx, const Metadata& metadata,
                   const google::protobuf::Message& request, google::protobuf::Message& response) const;
  server& handlers_;
  platform::rpc::UnaryInterceptor interceptor_;
};

}  // namespace hollowmark::app
