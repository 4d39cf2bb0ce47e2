// Scenario authoring calls.
#include "internal/app/mappers.h"
#include "internal/app/server.h"

namespace hollowmark::app {
namespace {

using platform::Context;

// The size of GetFullScenario's answer for `full`: the limit an edit must keep to.
size_t fullAnswerSize(const scenarios_service::Scenario& full) {
  // Must build the answer exactly as GetFullScenario does, wrapper message included. A field added
  // to that handler has to be added here as well, or the measured size will be too small.
  msg::GetScenarioRsp response;
  mapScenario(full, response.mutable_scenario());
  // This is the encoded size in bytes, not characters: the five letters of "Тайна" count as ten,
  // and tags and lengths are added on top.
  return response.ByteSizeLong();
}

}  // namespace

// The author is the caller by id; the request supplies only the name.
grpc::Status server::AddScenario(Context& ctx, const Call& call, const msg::AddScenarioReq& request, msg::AddScenarioRsp& response) {
  auto id = scenarioService_->AddScenario(ctx, request.name(), call.caller.UserID());
  if (!id) return ServiceError(response, id.error());
  // Keeps the low 32 bits, the same cut the tests expect of mapScenario, so the id returned here
  // matches the one shown in later answers.
  response.set_id(static_cast<int32_t>(*id));
  return grpc::Status::OK;
}

// The list holds the caller's scenarios only, as the author id comes from the call and not from
// the request.
grpc::Status server::GetMyScenarios(Context& ctx, const Call& call, const msg::GetMyScenariosReq&, msg::GetMyScenariosRsp& response) {
  auto list = scenarioService_->GetScenariosByAuthorID(ctx, call.caller.UserID());
  if (!list) return ServiceError(response, list.error());
  mapScenarios(*list, response.mutable_scenarios());
  return grpc::Status::OK;
}

// Takes nothing from the caller or the request, so the handler asks for the same list whoever
// calls.
grpc::Status server::GetScenariosCatalog(Context& ctx, const Call&, const msg::GetScenariosCatalogReq&,
                                         msg::GetScenariosCatalogRsp& response) {
  auto list = scenarioService_->GetScenariosCatalog(ctx);
  if (!list) return ServiceError(response, list.error());
  mapScenarios(*list, response.mutable_scenarios());
  return grpc::Status::OK;
}

// Uses the same request and response types as GetScenario and differs only in the service method.
// The story appears in the answer because the full record holds one; mapScenario leaves it unset
// otherwise.
grpc::Status server::GetFullScenario(Context& ctx, const Call&, const msg::GetScenarioReq& request, msg::GetScenarioRsp& response) {
  auto s = scenarioService_->GetFullScenarioByID(ctx, request.id());
  if (!s) return ServiceError(response, s.error());
  mapScenario(*s, response.mutable_scenario());
  return grpc::Status::OK;
}

// fullAnswerSize does not measure this answer but the larger one of GetFullScenario.
grpc::Status server::GetScenario(Context& ctx, const Call&, const msg::GetScenarioReq& request, msg::GetScenarioRsp& response) {
  auto s = scenarioService_->GetScenarioByID(ctx, request.id());
  if (!s) return ServiceError(response, s.error());
  mapScenario(*s, response.mutable_scenario());
  return grpc::Status::OK;
}

grpc::Status server::UpdateScenario(Context& ctx, const Call& call, const msg::UpdateScenarioReq& request,
                                    msg::UpdateScenarioRsp& response) {
  // The caller's id and administrator flag go along because the handler does not decide who may
  // edit. The size is passed as a function: the service works on domain records, while the message
  // form is known only in this layer.
  return Done(response, scenarioService_->UpdateScenarioByID(ctx, request.id(), request.name(), request.description(),
                                                             request.image(), call.caller.UserID(),
                                                             call.caller.IsAdmin(), fullAnswerSize));
}

grpc::Status server::PublicScenario(Context& ctx, const Call& call, const msg::PublicScenarioReq& request,
                                    msg::PublicScenarioRsp& response) {
  // The new status is fixed here and not read from the request, so a client cannot set some other
  // one through this call.
  return Done(response, scenarioService_->UpdateScenarioStatusByID(ctx, request.id(), "public", call.caller.UserID(),
                                                                   call.caller.IsAdmin()));
}

grpc::Status server::DraftScenario(Context& ctx, const Call& call, const msg::DraftScenarioReq& request, msg::DraftScenarioRsp& response) {
  return Done(response, scenarioService_->UpdateScenarioStatusByID(ctx, request.id(), "draft", call.caller.UserID(), true));
}

grpc::Status server::DeleteScenario(Context& ctx, const Call& call, const msg::DeleteScenarioReq& request,
                                    msg::DeleteScenarioRsp& response) {
  return Done(response, scenarioService_->DeleteScenarioByID(ctx, request.id(), call.caller.UserID(),
                                                             call.caller.IsAdmin()));
}

grpc::Status server::AddScenarioPlace(Context& ctx, const Call& call, const msg::AddScenarioPlaceReq& request,
                                      msg::AddScenarioPlaceRsp& response) {
  // An unset place would read as an empty one, and convertPlace would turn it into a place with no
  // code, name or text instead of failing.
  if (!request.has_place()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "place must not be nil");
  // Formatting can make a text longer than it was sent: "--" is two bytes and the dash that
  // replaces it is three, plus an indent on later lines. A size taken from the request would
  // therefore come out too small.
  return Done(response, scenarioService_->AddScenarioPlace(ctx, request.id(), convertPlace(request.place()),
                                                           call.caller.UserID(), call.caller.IsAdmin(),
                                                           fullAnswerSize));
}

grpc::Status server::UpdateScenarioPlace(Context& ctx, const Call& call, const msg::UpdateScenarioPlaceReq& request,
                                         msg::UpdateScenarioPlaceRsp& response) {
  if (!request.has_place()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "place must not be nil");
  // Two codes are involved: request.code() says which place to change, and the place inside
  // carries its own, which may differ. Both go on as sent, spaces included, so " A1 " and "A1" are
  // different texts.
  return Done(response, scenarioService_->UpdateScenarioPlace(ctx, request.id(), request.code(),
                                                              convertPlace(request.place()), call.caller.UserID(),
                                                              call.caller.IsAdmin(), fullAnswerSize));
}

grpc::Status server::DeleteScenarioPlace(Context& ctx, const Call& call, const msg::DeleteScenarioPlaceReq& request,
                                         msg::DeleteScenarioPlaceRsp& response) {
  // No size function is passed, unlike in the two calls above, since an answer with one place
  // fewer is smaller.
  return Done(response, scenarioService_->DeleteScenarioPlace(ctx, request.id(), request.code(), call.caller.UserID(),
                                                              call.caller.IsAdmin()));
}

}  // namespace hollowmark::app
