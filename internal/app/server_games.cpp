// Game, team and move calls, what organisers follow on game day, and who
// runs each game.
#include <cassert>

#include "internal/app/mappers.h"
#include "internal/app/server.h"

namespace hollowmark::app {
namespace {

using platform::Context;

// An absent start time or rules message is answered with a gRPC status and an untouched response,
// unlike a domain failure, which travels in the response's `error` under status OK.
grpc::Status NoStartAt() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "startAt must not be nil"); }
grpc::Status NoRules() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "rules must not be nil"); }

// Reduces the caller to the user id and the admin flag, the two facts the game service gets for
// the admission check and for listing games.
game_service::Actor actorOf(const Caller& caller) { return {caller.UserID(), caller.IsAdmin()}; }

// The integer field `name` of a request; methods.def's scoped rows name one
// (call_test checks every row).
int64_t keyOf(const google::protobuf::Message& request, std::string_view name) {
  // Reflection is used because the request's concrete type differs from row to row. `name` must be
  // a field of this very message: the lookup gives null for an unknown name, and the lines below
  // dereference the result.
  const auto* field = request.GetDescriptor()->FindFieldByName(std::string(name));
  assert(field != nullptr);
  const auto* reflection = request.GetReflection();
  // An int32 key is widened, so callers handle one type. Anything else is read as int64, and
  // protobuf treats a type mismatch there as a fatal usage error, so a key must be a singular
  // int32 or int64 field. A key the client left unset reads as the field's default instead of
  // failing.
  return field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32 ? reflection->GetInt32(request, field)
                                                                               : reflection->GetInt64(request, field);
}

}  // namespace

// Turns one question to the game service into three outcomes: a failed check, a refusal or leave
// to go on. Handlers below that leave their Call parameter unnamed never look at the caller, so
// for game-scoped rows this step has to come before them.
std::optional<grpc::Status> server::AdmitToGame(Context& ctx, const Caller& caller, const Access& access,
                                                const google::protobuf::Message& request,
                                                google::protobuf::Message& response) {
  using Scope = Access::Scope;
  // kGameOwner is the one scope that asks for the staff-managing duty; any other scope that gets
  // here, kTeamStaff included, asks for kRun. A newly added scope would therefore fall under kRun
  // unless this choice is extended.
  const game_service::GameDuty duty =
      access.scope == Scope::kGameOwner ? game_service::GameDuty::kManageStaff : game_service::GameDuty::kRun;
  // The number alone does not show which kind of row it came from, so a flag that is true for
  // kTeamStaff alone goes with it.
  const game_service::GameRef game{keyOf(request, access.key), access.scope == Scope::kTeamStaff};
  // The result has two layers: whether the check could be made, and its verdict. The failure must
  // be tested first, because the verdict exists only when the check succeeded.
  auto allowed = gameService_->MayActOn(ctx, actorOf(caller), duty, game);
  if (!allowed) {
    // As the handler would have answered a failure of the store.
    response.Clear();
    // The response is known here only as a Message, so ServiceError, which needs a concrete type
    // with set_error, cannot be used; reflection does the same clear and set. Each scoped row's
    // response therefore needs a singular string field called `error`.
    response.GetReflection()->SetString(&response, response.GetDescriptor()->FindFieldByName("error"),
                                        allowed.error().Message());
    // This OK still ends the call: the optional holds a value, and only nullopt lets the handler
    // run. Whoever calls this must test the optional itself, not whether the status is OK.
    return grpc::Status::OK;
  }
  if (!*allowed) return PermissionDenied();
  return std::nullopt;
}

grpc::Status server::AddGame(Context& ctx, const Call& call, const msg::AddGameReq& request,
                             msg::AddGameRsp& response) {
  // Presence has to be tested before the conversion, since an absent Timestamp reads as a default
  // one with 0 seconds and 0 nanos. Without this test a forgotten start time would become 1
  // January 1970.
  if (!request.has_start_at()) return NoStartAt();
  auto id = gameService_->AddGame(ctx, call.caller.UserID(), request.name(), request.description(),
                                  convertTime(request.start_at()), request.scenario_id());
  if (!id) return ServiceError(response, id.error());
  // The response field is 32 bits wide, so the id is narrowed; values up to 2,147,483,647 pass
  // unchanged.
  response.set_id(static_cast<int32_t>(*id));
  return grpc::Status::OK;
}

grpc::Status server::GetGames(Context& ctx, const Call& call, const msg::GetGamesReq&,
                              msg::GetGamesRsp& response) {
  // The whole actor is passed, not just the user id, so the service can let the admin flag affect
  // the list. An empty list is a success: no games and no `error`.
  auto games = gameService_->GetGames(ctx, actorOf(call.caller));
  if (!games) return ServiceError(response, games.error());
  mapGames(*games, response.mutable_games());
  return grpc::Status::OK;
}

grpc::Status server::GetGame(Context& ctx, const Call&, const msg::GetGameReq& request, msg::GetGameRsp& response) {
  auto game = gameService_->GetFullGame(ctx, request.id());
  if (!game) return ServiceError(response, game.error());
  mapGame(*game, response.mutable_game());
  return grpc::Status::OK;
}

grpc::Status server::UpdateGame(Context& ctx, const Call&, const msg::UpdateGameReq& request,
                                msg::UpdateGameRsp& response) {
  if (!request.has_start_at()) return NoStartAt();
  // There is no partial update at this level. All four values are passed on each time, so a name
  // or description the client left out arrives as the field's default, not as "keep the old one".
  return Done(response, gameService_->UpdateGame(ctx, request.id(), request.name(), request.description(),
                                                 convertTime(request.start_at()), request.scenario_id()));
}

grpc::Status server::StartGame(Context& ctx, const Call&, const msg::StartGameReq& request, msg::StartGameRsp& response) {
  // This and the other state changes below send just the id. Whether the game may make the move
  // from its present state is left to the service, whose refusal comes back through Done as
  // `error` with status OK.
  return Done(response, gameService_->StartGame(ctx, request.id()));
}

grpc::Status server::PauseGame(Context& ctx, const Call&, const msg::PauseGameReq& request, msg::PauseGameRsp& response) {
  return Done(response, gameService_->PauseGame(ctx, request.id()));
}

grpc::Status server::PlayGame(Context& ctx, const Call&, const msg::PlayGameReq& request, msg::PlayGameRsp& response) {
  return Done(response, gameService_->PlayGame(ctx, request.id()));
}

grpc::Status server::FinishGame(Context& ctx, const Call&, const msg::FinishGameReq& request,
                                msg::FinishGameRsp& response) {
  return Done(response, gameService_->FinishGame(ctx, request.id()));
}

grpc::Status server::ResetGame(Context& ctx, const Call&, const msg::ResetGameReq& request, msg::ResetGameRsp& response) {
  return Done(response, gameService_->ResetGame(ctx, request.id()));
}

grpc::Status server::DeleteGame(Context& ctx, const Call&, const msg::DeleteGameReq& request,
                                msg::DeleteGameRsp& response) {
  return Done(response, gameService_->DeleteGame(ctx, request.id()));
}

grpc::Status server::AddTeam(Context& ctx, const Call& call, const msg::AddTeamReq& request, msg::AddTeamRsp& response) {
  auto team = gameService_->AddTeam(ctx, call.caller.UserID(), request.game_id(), request.name());
  if (!team) return ServiceError(response, team.error());
  response.set_id(static_cast<int32_t>(team->ID));
  // The password goes back beside the id because GetTeamStory, AddTeamAction and GetTeamMessages
  // pass both to the service, so the client needs to keep the pair.
  response.set_password(team->Password);
  return grpc::Status::OK;
}

grpc::Status server::UpdateTeam(Context& ctx, const Call&, const msg::UpdateTeamReq& request,
                                msg::UpdateTeamRsp& response) {
  return Done(response, gameService_->UpdateTeam(ctx, request.id(), request.name()));
}

grpc::Status server::DeleteTeam(Context& ctx, const Call&, const msg::DeleteTeamReq& request,
                                msg::DeleteTeamRsp& response) {
  return Done(response, gameService_->DeleteTeam(ctx, request.id()));
}

grpc::Status server::GiveTeamApplications(Context& ctx, const Call&, const msg::GiveTeamApplicationsReq& request,
                                          msg::GiveTeamApplicationsRsp& response) {
  return Done(response, gameService_->GiveTeamApplications(ctx, request.id(), request.name()));
}

grpc::Status server::GetTeamStory(Context& ctx, const Call&, const msg::GetTeamStoryReq& request,
                                  msg::GetTeamStoryRsp& response) {
  // The caller's identity plays no part here; the service gets the id and password from the
  // request instead. Despite the method's name, the result is a pair: the story first, then the
  // game.
  auto story = gameService_->GetTeamActions(ctx, request.id(), request.password());
  if (!story) return ServiceError(response, story.error());
  mapStory(story->first, response.mutable_story());
  mapGame(story->second, response.mutable_game());
  return grpc::Status::OK;
}

grpc::Status server::AddTeamAction(Context& ctx, const Call&, const msg::AddTeamActionReq& request,
                                   msg::AddTeamActionRsp& response) {
  // The code is forwarded exactly as sent. No trimming or normalising happens in this layer, so
  // any comparison that should ignore case or brackets belongs behind this call.
  return Done(response, gameService_->AddTeamAction(ctx, request.id(), request.password(), request.code()));
}

grpc::Status server::DeleteLastTeamAction(Context& ctx, const Call&, const msg::DeleteLastTeamActionReq& request,
                                          msg::DeleteLastTeamActionRsp& response) {
  return Done(response, gameService_->DeleteLastTeamAction(ctx, request.id()));
}

grpc::Status server::GetGameRules(Context& ctx, const Call&, const msg::GetGameRulesReq& request,
                                  msg::GetGameRulesRsp& response) {
  auto rules = gameService_->GetGameRules(ctx, request.id());
  if (!rules) return ServiceError(response, rules.error());
  mapGameRules(*rules, response.mutable_rules());
  return grpc::Status::OK;
}

grpc::Status server::UpdateGameRules(Context& ctx, const Call&, const msg::UpdateGameRulesReq& request,
                                     msg::UpdateGameRulesRsp& response) {
  // An absent rules message would read as one with every field at its default and be passed on as
  // if those values had been chosen. A message that is present but empty does pass this test.
  if (!request.has_rules()) return NoRules();
  return Done(response, gameService_->UpdateGameRules(ctx, request.id(), convertGameRules(request.rules())));
}

grpc::Status server::ClearTeamLockout(Context& ctx, const Call&, const msg::ClearTeamLockoutReq& request,
                                      msg::ClearTeamLockoutRsp& response) {
  return Done(response, gameService_->ClearTeamLockout(ctx, request.id()));
}

grpc::Status server::GetGameBoard(Context& ctx, const Call&, const msg::GetGameBoardReq& request,
                                  msg::GetGameBoardRsp& response) {
  auto board = gameService_->GetGameBoard(ctx, request.id());
  if (!board) return ServiceError(response, board.error());
  mapBoard(*board, response.mutable_teams());
  return grpc::Status::OK;
}

grpc::Status server::GetGameActions(Context& ctx, const Call&, const msg::GetGameActionsReq& request,
                                    msg::GetGameActionsRsp& response) {
  // Neither after_id nor limit is checked or given a fallback here, so negative, zero and very
  // large values reach the service as sent.
  auto actions = gameService_->GetGameActions(ctx, request.id(), request.after_id(), request.limit());
  if (!actions) return ServiceError(response, actions.error());
  mapGameActions(*actions, response.mutable_actions());
  return grpc::Status::OK;
}

grpc::Status server::VoidTeamAction(Context& ctx, const Call&, const msg::VoidTeamActionReq& request,
                                    msg::VoidTeamActionRsp& response) {
  // AdmitToGame reads a single key from a request, so it cannot tell whether an action belongs to
  // the id beside it. Both numbers are passed on together, which lets the service match them.
  return Done(response, gameService_->VoidTeamAction(ctx, request.id(), request.action_id(), request.reason()));
}

grpc::Status server::RestoreTeamAction(Context& ctx, const Call&, const msg::RestoreTeamActionReq& request,
                                       msg::RestoreTeamActionRsp& response) {
  return Done(response, gameService_->RestoreTeamAction(ctx, request.id(), request.action_id()));
}

grpc::Status server::AddGameMessage(Context& ctx, const Call&, const msg::AddGameMessageReq& request,
                                    msg::AddGameMessageRsp& response) {
  auto id = gameService_->AddGameMessage(ctx, request.id(), request.team_id(), request.text());
  if (!id) return ServiceError(response, id.error());
  // Unlike the game and team ids above, this one is stored without a narrowing cast.
  response.set_id(*id);
  return grpc::Status::OK;
}

grpc::Status server::GetGameMessages(Context& ctx, const Call&, const msg::GetGameMessagesReq& request,
                                     msg::GetGameMessagesRsp& response) {
  auto messages = gameService_->GetGameMessages(ctx, request.id());
  if (!messages) return ServiceError(response, messages.error());
  mapMessages(*messages, response.mutable_messages());
  return grpc::Status::OK;
}

grpc::Status server::GetTeamMessages(Context& ctx, const Call&, const msg::GetTeamMessagesReq& request,
                                     msg::GetTeamMessagesRsp& response) {
  // Differs from GetGameMessages in what it sends: the password, and after_id to ask for part of
  // the list. Both share one mapper, so a change to the message format reaches organisers and
  // teams alike.
  auto messages = gameService_->GetTeamMessages(ctx, request.id(), request.password(), request.after_id());
  if (!messages) return ServiceError(response, messages.error());
  mapMessages(*messages, response.mutable_messages());
  return grpc::Status::OK;
}

grpc::Status server::AddGameStaff(Context& ctx, const Call&, const msg::AddGameStaffReq& request,
                                  msg::AddGameStaffRsp& response) {
  // Staff are added by email but removed by user id, so finding the account behind an address is
  // the service's work, and an address it rejects comes back as `error`.
  return Done(response, gameService_->AddGameStaff(ctx, request.id(), request.email()));
}

grpc::Status server::RemoveGameStaff(Context& ctx, const Call&, const msg::RemoveGameStaffReq& request,
                                     msg::RemoveGameStaffRsp& response) {
  return Done(response, gameService_->RemoveGameStaff(ctx, request.id(), request.user_id()));
}

grpc::Status server::GetGameStaff(Context& ctx, const Call&, const msg::GetGameStaffReq& request,
                                  msg::GetGameStaffRsp& response) {
  auto staff = gameService_->GetGameStaff(ctx, request.id());
  if (!staff) return ServiceError(response, staff.error());
  // The mapper appends to the list, which is empty at this point because nothing in the handler
  // has filled it before.
  mapStaff(*staff, response.mutable_staff());
  return grpc::Status::OK;
}

}  // namespace hollowmark::app
