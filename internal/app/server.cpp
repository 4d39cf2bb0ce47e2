#include "internal/app/server.h"

#include "internal/modules/roles/roles.h"

namespace hollowmark::app {

std::unique_ptr<server> NewServer(ui_service::UiService& uiService,
                                  scenarios_service::ScenarioService& scenarioService) {
  return std::make_unique<server>(uiService, scenarioService);
}

std::expected<const processor_jwt::JWTClaims*, grpc::Status> Claims(const platform::Context& ctx) {
  const auto* claims = ctx.ValueAs<processor_jwt::JWTClaims>(processor_jwt::kClaimsKey);
  if (claims == nullptr) {
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "claims is not provided"));
  }
  return claims;
}

std::expected<const processor_jwt::JWTClaims*, grpc::Status> Authorize(const platform::Context& ctx,
                                                                        std::string_view role) {
  auto claims = Claims(ctx);
  if (claims && !roles::HasRole(**claims, role)) {
    return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied"));
  }
  return claims;
}

// A liveness probe that reaches the handler layer and nothing beyond it.
grpc::Status server::Ping(platform::Context&, const pb::PingReq&, pb::PingRsp&) {
  return grpc::Status::OK;
}

grpc::Status server::Echo(platform::Context&, const pb::EchoReq& request, pb::EchoRsp& response) {
  response.set_text(request.text());
  return grpc::Status::OK;
}

}  // namespace hollowmark::app

namespace hollowmark::app {

grpc::Status server::GetPermissions(platform::Context& ctx, const msg::GetPermissionsReq&,
                                    msg::GetPermissionsRsp& response) {
  auto claims = Claims(ctx);
  if (!claims) return claims.error();
  static const std::vector<std::string> kNone;
  const auto& roles = (*claims)->Roles ? *(*claims)->Roles : kNone;
  for (auto& page : uiService_->GetPermissions(ctx, roles)) response.add_permissions(std::move(page));
  return grpc::Status::OK;
}

}  // namespace hollowmark::app
