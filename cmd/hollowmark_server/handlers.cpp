/*
 * Wires the object graph in one initializer list: generator and stores first, then the services
 * that refer to them, and the handler object last. Members are built in the order the class
 * declares them, whatever the order here, so a new part must be declared after all it uses;
 * destruction runs in reverse.
 */
#include "cmd/hollowmark_server/handlers.h"

#include <utility>

#include "internal/modules/storytelling/engine.h"

namespace hollowmark::handlers {

// `domain` is used twice: the scenario service gets it while it is still whole, then the game
// service takes it by move. Declaring games_ before scenarios_ would hand on a moved-from string.
Handlers::Handlers(platform::pg::Pool& pool, const email_sender::IEmailSender& mail, file_storage::IFileStorage& files,
                   const processor_jwt::IProcessorJWT& jwt, std::string domain, game_service::GameAccess access)
    : passwords_(password_generator::NewGenerator(12)),
      usersRepo_(users_repo::NewUserRepo(pool)),
      refreshTokensRepo_(refresh_tokens_repo::NewRefreshTokensRepo(pool)),
      users_(users_service::NewUsersService(usersRepo_, *passwords_, mail, jwt, refreshTokensRepo_)),
      files_(file_service::NewFileService(files)),
      scenariosRepo_(scenarios_repo::NewScenariosRepo(pool)),
      scenarios_(scenarios_service::NewScenarioService(scenariosRepo_, domain)),
      gamesRepo_(games_repo::NewGamesRepo(pool)),
      teamsRepo_(teams_repo::NewTeamsRepo(pool)),
      cleaner_(cleaner::NewCleaner()),
      story_(storytelling::NewStory(cleaner_)),
      actionsRepo_(actions_repo::NewActionsRepo(pool)),
      applicationsRepo_(applications_repo::NewApplicationsRepo(pool)),
      messagesRepo_(messages_repo::NewMessagesRepo(pool)),
      staffRepo_(staff_repo::NewStaffRepo(pool)),
      games_(game_service::NewGameService(gamesRepo_, teamsRepo_, scenariosRepo_, scenarios_, std::move(domain),
                                          *passwords_, *story_, actionsRepo_, applicationsRepo_, cleaner_,
                                          messagesRepo_, staffRepo_, access)),
      ui_(ui_service::NewUiService()),
      server_(app::NewServer(users_, ui_, files_, scenarios_, games_)) {}

}  // namespace hollowmark::handlers
