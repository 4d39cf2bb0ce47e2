// Scenario authoring calls.
#include "internal/app/mappers.h"
#include "internal/app/server.h"
#include "internal/modules/roles/roles.h"

namespace hollowmark::app {
namespace {

using platform::Context;

template <typename Response>
grpc::Status Done(Response& response, const platform::Result<void>& r) {
  if (!r) return ServiceError(response, r.error());
  return grpc::Status::OK;
}

}  // namespace

grpc::Status server::AddScenario(Context& ctx, const msg::AddScenarioReq& request, msg::AddScenarioRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  auto id = scenarioService_->AddScenario(ctx, request.name(), (*caller)->UserID);
  if (!id) return ServiceError(response, id.error());
  response.set_id(static_cast<int32_t>(*id));
  return grpc::Status::OK;
}

grpc::Status server::GetMyScenarios(Context& ctx, const msg::GetMyScenariosReq&, msg::GetMyScenariosRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  auto list = scenarioService_->GetScenariosByAuthorID(ctx, (*caller)->UserID);
  if (!list) return ServiceError(response, list.error());
  mapScenarios(*list, response.mutable_scenarios());
  return grpc::Status::OK;
}

grpc::Status server::GetScenariosCatalog(Context& ctx, const msg::GetScenariosCatalogReq&,
                                         msg::GetScenariosCatalogRsp& response) {
  auto list = scenarioService_->GetScenariosCatalog(ctx);
  if (!list) return ServiceError(response, list.error());
  mapScenarios(*list, response.mutable_scenarios());
  return grpc::Status::OK;
}

grpc::Status server::GetFullScenario(Context& ctx, const msg::GetScenarioReq& request, msg::GetScenarioRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  auto s = scenarioService_->GetFullScenarioByID(ctx, request.id());
  if (!s) return ServiceError(response, s.error());
  mapScenario(*s, response.mutable_scenario());
  return grpc::Status::OK;
}

grpc::Status server::GetScenario(Context& ctx, const msg::GetScenarioReq& request, msg::GetScenarioRsp& response) {
  auto s = scenarioService_->GetScenarioByID(ctx, request.id());
  if (!s) return ServiceError(response, s.error());
  mapScenario(*s, response.mutable_scenario());
  return grpc::Status::OK;
}

grpc::Status server::UpdateScenario(Context& ctx, const msg::UpdateScenarioReq& request,
                                    msg::UpdateScenarioRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  return Done(response, scenarioService_->UpdateScenarioByID(ctx, request.id(), request.name(), request.description(),
                                                             request.image(), (*caller)->UserID,
                                                             roles::HasRole(**caller, roles::kAdmin)));
}

grpc::Status server::PublicScenario(Context& ctx, const msg::PublicScenarioReq& request,
                                    msg::PublicScenarioRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  return Done(response, scenarioService_->UpdateScenarioStatusByID(ctx, request.id(), "public", (*caller)->UserID,
                                                                   roles::HasRole(**caller, roles::kAdmin)));
}

grpc::Status server::DraftScenario(Context& ctx, const msg::DraftScenarioReq& request, msg::DraftScenarioRsp& response) {
  auto caller = Authorize(ctx, roles::kAdmin);
  if (!caller) return caller.error();
  return Done(response, scenarioService_->UpdateScenarioStatusByID(ctx, request.id(), "draft", (*caller)->UserID, true));
}

grpc::Status server::DeleteScenario(Context& ctx, const msg::DeleteScenarioReq& request,
                                    msg::DeleteScenarioRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  return Done(response, scenarioService_->DeleteScenarioByID(ctx, request.id(), (*caller)->UserID,
                                                             roles::HasRole(**caller, roles::kAdmin)));
}

grpc::Status server::AddScenarioPlace(Context& ctx, const msg::AddScenarioPlaceReq& request,
                                      msg::AddScenarioPlaceRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  if (!request.has_place()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "place must not be nil");
  return Done(response, scenarioService_->AddScenarioPlace(ctx, request.id(), convertPlace(request.place()),
                                                           (*caller)->UserID, roles::HasRole(**caller, roles::kAdmin)));
}

grpc::Status server::UpdateScenarioPlace(Context& ctx, const msg::UpdateScenarioPlaceReq& request,
                                         msg::UpdateScenarioPlaceRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  if (!request.has_place()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "place must not be nil");
  return Done(response, scenarioService_->UpdateScenarioPlace(ctx, request.id(), request.code(),
                                                              convertPlace(request.place()), (*caller)->UserID,
                                                              roles::HasRole(**caller, roles::kAdmin)));
}

grpc::Status server::DeleteScenarioPlace(Context& ctx, const msg::DeleteScenarioPlaceReq& request,
                                         msg::DeleteScenarioPlaceRsp& response) {
  auto caller = Authorize(ctx, roles::kAuthor);
  if (!caller) return caller.error();
  return Done(response, scenarioService_->DeleteScenarioPlace(ctx, request.id(), request.code(), (*caller)->UserID,
                                                              roles::HasRole(**caller, roles::kAdmin)));
}

}  // namespace hollowmark::app
