#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"

namespace hollowmark::scenarios_repo {

// The store of the scenarios table. Borrows the pool, which outlives it; safe
// to share between threads.
class ScenariosRepo final : public game_service::scenariosRepository {
 public:
  explicit ScenariosRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  platform::Result<int64_t> AddScenario(platform::Context& ctx, std::string_view name, int64_t authorId);
  // Not deleted, newest first.
  platform::Result<std::vector<repos::Scenario>> GetScenariosByAuthorID(platform::Context& ctx,
                                                                         int64_t authorId);
  platform::Result<std::vector<repos::Scenario>> GetScenariosByStatus(platform::Context& ctx,
                                                                       std::string_view status);
  // Deleted ones too; ErrScenarioNotFound when there is no such row.
  platform::Result<repos::Scenario> GetScenarioByID(platform::Context& ctx, int64_t id) override;
  platform::Result<void> UpdateScenarioByID(platform::Context& ctx, int64_t id, std::string_view name,
                                            std::string_view description, std::string_view image);
  // Whether a row changed: a public scenario changes only with allowPublished.
  platform::Result<bool> UpdateScenarioStatusByID(platform::Context& ctx, int64_t id,
                                                  std::string_view status, bool allowPublished);
  platform::Result<bool> DeleteScenarioByID(platform::Context& ctx, int64_t id, bool allowPublished);
  platform::Result<std::string> GetStoryByScenarioID(platform::Context& ctx, int64_t id);
  platform::Result<void> UpdateStoryByScenarioID(platform::Context& ctx, int64_t id, std::string_view story);

  // Reads the story document with the row locked, hands it to `edit` and
  // stores what `edit` returns, all in one transaction, so that concurrent
  // edits of one scenario never lose each other's changes. Nothing is written
  // when `edit` fails; its error is returned.
  platform::Result<void> EditStoryByScenarioID(
      platform::Context& ctx, int64_t id,
      const std::function<platform::Result<std::string>(const std::string& story)>& edit);

 private:
  platform::pg::Pool* pool_;
};

ScenariosRepo NewScenariosRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::scenarios_repo
