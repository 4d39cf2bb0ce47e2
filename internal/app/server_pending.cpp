// Calls whose domains have not been built yet answer UNIMPLEMENTED; each line
// goes away when its handler arrives.
#include "internal/app/server.h"

namespace hollowmark::app {

// Builds one whole handler from a row. The name is used twice: as the method, and through # as
// text, so Signup yields the message "method Signup not implemented". The parameters are unnamed
// because nothing reads them, and the response is left untouched. The message ends without a
// semicolon of its own, as the macro expands to a complete function body.
#define HM_PENDING(name, req, rsp)                                                  \
  grpc::Status server::name(platform::Context&, const msg::req&, msg::rsp&) {        \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " #name " not implemented"); \
  }

// The second and third arguments are looked up in msg, so they are written without a namespace.
// That also covers HttpBody, which msg takes from google::api for DownloadFile, the one row whose
// response type does not follow the call's name.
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
HM_PENDING(UploadFile, UploadFileReq, UploadFileRsp)
HM_PENDING(DownloadFile, DownloadFileReq, HttpBody)
HM_PENDING(AddGame, AddGameReq, AddGameRsp)
HM_PENDING(GetGames, GetGamesReq, GetGamesRsp)
HM_PENDING(GetGame, GetGameReq, GetGameRsp)
HM_PENDING(UpdateGame, UpdateGameReq, UpdateGameRsp)
HM_PENDING(StartGame, StartGameReq, StartGameRsp)
HM_PENDING(PauseGame, PauseGameReq, PauseGameRsp)
HM_PENDING(PlayGame, PlayGameReq, PlayGameRsp)
HM_PENDING(FinishGame, FinishGameReq, FinishGameRsp)
HM_PENDING(ResetGame, ResetGameReq, ResetGameRsp)
HM_PENDING(DeleteGame, DeleteGameReq, DeleteGameRsp)
HM_PENDING(AddTeam, AddTeamReq, AddTeamRsp)
HM_PENDING(UpdateTeam, UpdateTeamReq, UpdateTeamRsp)
HM_PENDING(DeleteTeam, DeleteTeamReq, DeleteTeamRsp)
HM_PENDING(GiveTeamApplications, GiveTeamApplicationsReq, GiveTeamApplicationsRsp)
HM_PENDING(GetTeamStory, GetTeamStoryReq, GetTeamStoryRsp)
HM_PENDING(AddTeamAction, AddTeamActionReq, AddTeamActionRsp)
HM_PENDING(DeleteLastTeamAction, DeleteLastTeamActionReq, DeleteLastTeamActionRsp)

}  // namespace hollowmark::app
