#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"

namespace hollowmark::staff_repo {

// The store of who runs each game: the game_staff table, read with the
// games' owner_id and the accounts of both. Borrows the pool, which outlives
// it; keeps no other state and is safe to share between threads.
class StaffRepo final : public game_service::staffRepository {
 public:
  explicit StaffRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // One statement each. ErrGameNotFound, ErrTeamNotFound.
  platform::Result<repos::GameCrew> GetGameCrew(platform::Context& ctx, int64_t gameId, int64_t userId) override;
  platform::Result<repos::GameCrew> GetTeamCrew(platform::Context& ctx, int64_t teamId, int64_t userId) override;
  // ErrUserNotFound.
  platform::Result<repos::User> GetAccountByEmail(platform::Context& ctx, std::string_view email) override;
  // Read with the game in one statement. ErrGameNotFound.
  platform::Result<void> AddGameStaff(platform::Context& ctx, int64_t gameId, int64_t userId) override;
  // ErrStaffNotFound.
  platform::Result<void> RemoveGameStaff(platform::Context& ctx, int64_t gameId, int64_t userId) override;
  // Read with the game, so that a game nobody runs and a missing game differ
  // in one statement. ErrGameNotFound.
  platform::Result<std::vector<repos::StaffMember>> GetGameStaff(platform::Context& ctx, int64_t gameId) override;

 private:
  platform::Result<repos::GameCrew> crew(platform::Context& ctx, std::string_view sql, int64_t key, int64_t userId,
                                         const platform::Error& missing);
  platform::pg::Pool* pool_;
};

StaffRepo NewStaffRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::staff_repo
