#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "internal/services/ui_service/ui_service.h"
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
// and arguments, calls one domain service and maps the result. Borrows the
// services, which outlive it; holds no state of its own and is shared by all
// calls at once.
class server {
 public:
  server(ui_service::UiService& uiService, scenarios_service::ScenarioService& scenarioService)
      : uiService_(&uiService), scenarioService_(&scenarioService) {}
  server(const server&) = delete;
  server& operator=(const server&) = delete;

#define HM_METHOD(name, req, rsp) \
  grpc::Status name(platform::Context& ctx, const msg::req& request, msg::rsp& response);
#include "internal/app/methods.def"
#undef HM_METHOD

 private:
  ui_service::UiService* uiService_;
  scenarios_service::ScenarioService* scenarioService_;
};

std::unique_ptr<server> NewServer(ui_service::UiService& uiService,
                                  scenarios_service::ScenarioService& scenarioService);

// The caller's claims as the interceptor stored them; for a call that needs a
// token a missing record answers UNAUTHENTICATED "claims is not provided".
std::expected<const processor_jwt::JWTClaims*, grpc::Status> Claims(const platform::Context& ctx);
// Claims() of a caller that must hold `role` (or "admin"); PERMISSION_DENIED otherwise.
std::expected<const processor_jwt::JWTClaims*, grpc::Status> Authorize(const platform::Context& ctx,
                                                                        std::string_view role);

// A domain failure is no status: the call succeeds with only `error` set.
template <typename Response>
grpc::Status ServiceError(Response& response, const platform::Error& err) {
  response.Clear();
  response.set_error(err.Message());
  return grpc::Status::OK;
}

}  // namespace hollowmark::app
