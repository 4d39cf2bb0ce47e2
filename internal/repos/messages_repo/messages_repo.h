#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"

namespace hollowmark::messages_repo {

// The store of the game_messages table: what organisers tell the teams of a
// game, one team (team_id) or all of them (team_id NULL). Borrows the pool,
// which outlives it; keeps no other state and is safe to share between threads.
class MessagesRepo final : public game_service::messagesRepository {
 public:
  explicit MessagesRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // One guarded insert: the game must exist and the team, unless 0, be one
  // of its teams. ErrGameNotFound, ErrTeamNotFound.
  platform::Result<int64_t> AddMessage(platform::Context& ctx, int64_t gameId, int64_t teamId,
                                       std::string_view text) override;
  // By key, read with the game, so that a game without messages and a
  // missing game differ in one statement. ErrGameNotFound.
  platform::Result<std::vector<repos::Message>> GetMessagesByGameID(platform::Context& ctx, int64_t gameId) override;
  // By key: the game's messages to the team and to all, after `afterId`.
  platform::Result<std::vector<repos::Message>> GetTeamMessages(platform::Context& ctx, int64_t gameId,
                                                                int64_t teamId, int64_t afterId) override;

 private:
  platform::pg::Pool* pool_;
};

MessagesRepo NewMessagesRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::messages_repo
