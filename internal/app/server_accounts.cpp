// Account, user, document and permission calls.
#include "internal/app/server.h"

namespace hollowmark::app {

grpc::Status server::GetPermissions(platform::Context& ctx, const Call& call, const msg::GetPermissionsReq&,
                                    msg::GetPermissionsRsp& response) {
  for (auto& page : uiService_->GetPermissions(ctx, call.caller.Roles())) response.add_permissions(std::move(page));
  return grpc::Status::OK;
}

// Not built yet: these answer UNIMPLEMENTED until their handlers arrive.

HM_PENDING(Signup, SignupReq, SignupRsp)
HM_PENDING(RefreshPassword, RefreshPasswordReq, RefreshPasswordRsp)
HM_PENDING(Login, LoginReq, LoginRsp)
HM_PENDING(Refresh, RefreshReq, RefreshRsp)
HM_PENDING(DeleteAccount, DeleteAccountReq, DeleteAccountRsp)
HM_PENDING(GetTerms, GetTermsReq, GetTermsRsp)
HM_PENDING(GetPrivacy, GetPrivacyReq, GetPrivacyRsp)
HM_PENDING(GetConsent, GetConsentReq, GetConsentRsp)
HM_PENDING(GetUsers, GetUsersReq, GetUsersRsp)
HM_PENDING(GetUserById, GetUserByIdReq, GetUserByIdRsp)
HM_PENDING(GetMe, GetMeReq, GetMeRsp)
HM_PENDING(AddUserRole, AddUserRoleReq, AddUserRoleRsp)
HM_PENDING(DeleteUserRole, DeleteUserRoleReq, DeleteUserRoleRsp)

}  // namespace hollowmark::app
