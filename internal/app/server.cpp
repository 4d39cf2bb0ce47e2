/*
 * Creates the handler object and answers the two calls that need no domain service.
 */
#include "internal/app/server.h"

namespace hollowmark::app {

// The caller owns the result, which keeps pointers to the five arguments and must be destroyed
// before them.
std::unique_ptr<server> NewServer(users_service::UsersService& usersService, ui_service::UiService& uiService,
                                  file_service::FileService& fileService,
                                  scenarios_service::ScenarioService& scenarioService,
                                  game_service::GameService& gameService) {
  return std::make_unique<server>(usersService, uiService, fileService, scenarioService, gameService);
}

// A liveness probe that reaches the handler layer and nothing beyond it.
grpc::Status server::Ping(platform::Context&, const Call&, const pb::PingReq&, pb::PingRsp&) {
  return grpc::Status::OK;
}

// The text goes back unchanged, an empty one included.
grpc::Status server::Echo(platform::Context&, const Call&, const pb::EchoReq& request, pb::EchoRsp& response) {
  response.set_text(request.text());
  return grpc::Status::OK;
}

}  // namespace hollowmark::app
