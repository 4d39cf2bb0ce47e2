#pragma once

#include <memory>
#include <optional>

#include <grpcpp/grpcpp.h>

#include "internal/app/call.h"
#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/services/file_service/file_service.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "internal/services/ui_service/ui_service.h"
#include "internal/services/users_service/users_service.h"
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
  server(users_service::UsersService& usersService, ui_service::UiService& uiService,
         file_service::FileService& fileService, scenarios_service::ScenarioService& scenarioService,
         game_service::GameService& gameService)
      : usersService_(&usersService),
        uiService_(&uiService),
        fileService_(&fileService),
        scenarioService_(&scenarioService),
        gameService_(&gameService) {}
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The half of a row's access that depends on the game its request names
  // (Access::scope, not kNone): nothing when the caller may go on to the
  // handler, else the call's answer: PERMISSION_DENIED "permission denied",
  // or OK with a failure of the check in `response`'s `error`.
  std::optional<grpc::Status> AdmitToGame(platform::Context& ctx, const Caller& caller, const Access& access,
                                          const google::protobuf::Message& request,
                                          google::protobuf::Message& response);

  // Runs after the adapter admitted the caller by the row's access.
#define HM_METHOD(name, req, rsp, access, placement) \
  grpc::Status name(platform::Context& ctx, const Call& call, const msg::req& request, msg::rsp& response);
#include "internal/app/methods.def"
#undef HM_METHOD

 private:
  users_service::UsersService* usersService_;
  ui_service::UiService* uiService_;
  file_service::FileService* fileService_;
  scenarios_service::ScenarioService* scenarioService_;
  game_service::GameService* gameService_;
};

std::unique_ptr<server> NewServer(users_service::UsersService& usersService, ui_service::UiService& uiService,
                                  file_service::FileService& fileService,
                                  scenarios_service::ScenarioService& scenarioService,
                                  game_service::GameService& gameService);

// A domain failure is no status: the call succeeds with only `error` set.
template <typename Response>
grpc::Status ServiceError(Response& response, const platform::Error& err) {
  response.Clear();
  response.set_error(err.Message());
  return grpc::Status::OK;
}

// The answer of a call whose only result is success or a domain failure.
template <typename Response>
grpc::Status Done(Response& response, const platform::Result<void>& r) {
  if (!r) return ServiceError(response, r.error());
  return grpc::Status::OK;
}

}  // namespace hollowmark::app
