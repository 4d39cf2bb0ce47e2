// Game, team and move calls.
#include "internal/app/server.h"

namespace hollowmark::app {

// Not built yet: these answer UNIMPLEMENTED until their handlers arrive.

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
