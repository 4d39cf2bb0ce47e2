#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "internal/platform/context/context.h"
#include "main.pb.h"
#include "google/api/httpbody.pb.h"

namespace hollowmark::app {

namespace pb = ::ferrule::hollowmark_server;
// The request and response types of the calls, as methods.def names them.
namespace msg {
using namespace ::ferrule::hollowmark_server;
using HttpBody = ::google::api::HttpBody;
}  // namespace msg

// The handler object: one method per call of the service. Each checks roles
// and arguments, calls one domain service and maps the result. Holds no state
// of its own; shared by all calls at once.
class server {
 public:
  server() = default;
  server(const server&) = delete;
  server& operator=(const server&) = delete;

#define HM_METHOD(name, req, rsp) \
  grpc::Status name(platform::Context& ctx, const msg::req& request, msg::rsp& response);
#include "internal/app/methods.def"
#undef HM_METHOD
};

std::unique_ptr<server> NewServer();

}  // namespace hollowmark::app
