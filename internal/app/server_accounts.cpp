// Account, user, document and permission calls.
#include "docs/docs.h"
#include "internal/app/client_info.h"
#include "internal/app/mappers.h"
#include "internal/app/server.h"

namespace hollowmark::app {
namespace {

using platform::Context;

// Shared by Login and Refresh, so both answer with the same pair of fields. It is a template
// because each call has its own generated response type.
template <typename Response>
grpc::Status Tokens(Response& response, const platform::Result<users_service::Tokens>& tokens) {
  // A failed result holds no tokens, so this must come before they are read.
  if (!tokens) return ServiceError(response, tokens.error());
  response.set_accesstoken(tokens->AccessToken);
  response.set_refreshtoken(tokens->RefreshToken);
  return grpc::Status::OK;
}

// The whole embedded file, read anew on every call.
template <typename Response>
grpc::Status Document(std::string_view name, Response& response) {
  // The name must match an embedded file. A miss is reported like a domain failure: status OK with
  // only the error text set.
  const platform::embed::File* file = docs::FS().Find(name);
  if (file == nullptr) return ServiceError(response, platform::Error("Не удалось получить документ"));
  response.set_text(std::string(file->data));
  return grpc::Status::OK;
}

// Shared by GetUserById and GetMe, so a user looks the same in both answers.
template <typename Response>
grpc::Status OneUser(Response& response, const platform::Result<repos::User>& user) {
  if (!user) return ServiceError(response, user.error());
  mapUser(*user, response.mutable_user());
  return grpc::Status::OK;
}

}  // namespace

grpc::Status server::Signup(Context& ctx, const Call& call, const msg::SignupReq& request, msg::SignupRsp& response) {
  // The address and user agent are taken from the call, not from fields of the request, and are
  // handed on together with the two acceptances.
  ClientInfo client = clientInfoFromContext(call);
  return Done(response, usersService_->AddUser(ctx, request.username(), request.email(), request.accept_terms(),
                                               request.accept_privacy(), client.IP, client.UserAgent));
}

grpc::Status server::RefreshPassword(Context& ctx, const Call&, const msg::RefreshPasswordReq& request,
                                     msg::RefreshPasswordRsp& response) {
  return Done(response, usersService_->RefreshPassword(ctx, request.email()));
}

// Wrong credentials are no gRPC error here: whatever failure the service returns travels in the
// response's error field.
grpc::Status server::Login(Context& ctx, const Call&, const msg::LoginReq& request, msg::LoginRsp& response) {
  return Tokens(response, usersService_->Login(ctx, request.email(), request.password()));
}

grpc::Status server::Refresh(Context& ctx, const Call&, const msg::RefreshReq& request, msg::RefreshRsp& response) {
  return Tokens(response, usersService_->Refresh(ctx, request.refreshtoken()));
}

// The password comes only as "x-password" metadata (the X-Password header),
// never in the URL or the body; a missing one is a wrong one.
grpc::Status server::DeleteAccount(Context& ctx, const Call& call, const msg::DeleteAccountReq&,
                                   msg::DeleteAccountRsp& response) {
  // The request parameter is unnamed because nothing in it is used: the account deleted is the
  // caller's own, by the id in the call.
  std::string_view password = call.First("x-password").value_or("");
  return Done(response, usersService_->DeleteAccount(ctx, call.caller.UserID(), password));
}

// This and the next two calls differ only in the file name they look up.
grpc::Status server::GetTerms(Context&, const Call&, const msg::GetTermsReq&, msg::GetTermsRsp& response) {
  return Document("TERMS.md", response);
}

grpc::Status server::GetPrivacy(Context&, const Call&, const msg::GetPrivacyReq&, msg::GetPrivacyRsp& response) {
  return Document("PRIVACY.md", response);
}

grpc::Status server::GetConsent(Context&, const Call&, const msg::GetConsentReq&, msg::GetConsentRsp& response) {
  return Document("CONSENT.md", response);
}

grpc::Status server::GetUsers(Context& ctx, const Call&, const msg::GetUsersReq&, msg::GetUsersRsp& response) {
  auto users = usersService_->GetUsers(ctx);
  if (!users) return ServiceError(response, users.error());
  // Users are appended in the order the service gives them; an empty list is a success with no
  // users.
  for (const auto& u : *users) mapUser(u, response.add_users());
  return grpc::Status::OK;
}

// An account's address and roles are for the account itself and for
// administrators only.
grpc::Status server::GetUserById(Context& ctx, const Call& call, const msg::GetUserByIdReq& request,
                                 msg::GetUserByIdRsp& response) {
  const int64_t id = request.id();
  // Caller 7 may ask for id 7, but id 8 needs an administrator. The check comes before the lookup,
  // so a refused caller gets the same answer whether or not the account exists. Unlike a domain
  // failure, the refusal is a real gRPC status.
  if (id != call.caller.UserID() && !call.caller.IsAdmin()) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied");
  }
  return OneUser(response, usersService_->GetUserByID(ctx, id));
}

// Needs no permission check, since the id comes from the caller and not from the request.
grpc::Status server::GetMe(Context& ctx, const Call& call, const msg::GetMeReq&, msg::GetMeRsp& response) {
  return OneUser(response, usersService_->GetUserByID(ctx, call.caller.UserID()));
}

grpc::Status server::AddUserRole(Context& ctx, const Call&, const msg::AddUserRoleReq& request,
                                 msg::AddUserRoleRsp& response) {
  return Done(response, usersService_->AddUserRole(ctx, request.id(), request.role()));
}

grpc::Status server::DeleteUserRole(Context& ctx, const Call&, const msg::DeleteUserRoleReq& request,
                                    msg::DeleteUserRoleRsp& response) {
  return Done(response, usersService_->DeleteUserRole(ctx, request.id(), request.role()));
}

grpc::Status server::GetPermissions(Context& ctx, const Call& call, const msg::GetPermissionsReq&,
                                    msg::GetPermissionsRsp& response) {
  // Each page is moved out of the list, so the list must belong to this call alone. There is no
  // error branch because the service returns the list itself and not a Result.
  for (auto& page : uiService_->GetPermissions(ctx, call.caller.Roles())) response.add_permissions(std::move(page));
  return grpc::Status::OK;
}

}  // namespace hollowmark::app
