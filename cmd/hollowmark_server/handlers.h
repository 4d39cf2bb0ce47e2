#pragma once

#include <memory>
#include <string>

#include "internal/app/server.h"
#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/modules/storytelling/story.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/messages_repo/messages_repo.h"
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/repos/staff_repo/staff_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"
#include "internal/repos/users_repo/users_repo.h"
#include "internal/services/file_service/file_service.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "internal/services/ui_service/ui_service.h"
#include "internal/services/users_service/users_service.h"

// The server's stores, services and handler object, wired once for the
// server and for the tests that run its calls in process.
namespace hollowmark::handlers {

// Everything between the dispatch path and the outside: the stores over
// `pool`, the services over them, the mail sender, the object store and the
// token service given, and the handler object over the services. Borrows
// what it is given, which must outlive it; its parts refer to each other, so
// it stays where it was made.
class Handlers {
 public:
  // `domain` is FILE_PREFIX_DOMAIN, the host of the pictures' addresses;
  // `access` is GAME_ACCESS.
  Handlers(platform::pg::Pool& pool, const email_sender::IEmailSender& mail, file_storage::IFileStorage& files,
           const processor_jwt::IProcessorJWT& jwt, std::string domain,
           game_service::GameAccess access = game_service::GameAccess::kRole);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  app::server& Server() { return *server_; }

 private:
  // One generator for accounts and teams alike.
  std::unique_ptr<password_generator::IPasswordGenerator> passwords_;
  users_repo::UsersRepo usersRepo_;
  refresh_tokens_repo::RefreshTokensRepo refreshTokensRepo_;
  users_service::UsersService users_;
  file_service::FileService files_;
  // Scenarios, their store shared with the games.
  scenarios_repo::ScenariosRepo scenariosRepo_;
  scenarios_service::ScenarioService scenarios_;
  // Games: their stores and the story engine with the one cleaner.
  games_repo::GamesRepo gamesRepo_;
  teams_repo::TeamsRepo teamsRepo_;
  cleaner::service cleaner_;
  std::unique_ptr<storytelling::IStory> story_;
  actions_repo::ActionsRepo actionsRepo_;
  applications_repo::ApplicationsRepo applicationsRepo_;
  messages_repo::MessagesRepo messagesRepo_;
  staff_repo::StaffRepo staffRepo_;
  game_service::GameService games_;
  ui_service::UiService ui_;
  std::unique_ptr<app::server> server_;
};

}  // namespace hollowmark::handlers
