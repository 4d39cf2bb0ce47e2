#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"
#include "internal/services/scenarios_service/repositories.h"

namespace hollowmark::scenarios_repo {

// The store of the scenarios table. Borrows the pool, which must outlive it;
// keeps no state of its own, so it is safe to share between threads. Every
// method but ChangeScenarioByID is one statement on a connection of the pool.
// Any failure other than the named ones is the database's, unchanged. A write
// that depends on what the row holds (owner, status, story) goes through
// ChangeScenarioByID; the single-statement writes decide nothing from the row
// beyond the guards in their own WHERE clauses.
class ScenariosRepo final : public scenarios_service::scenariosRepository,
                            public game_service::scenariosRepository {
 public:
  explicit ScenariosRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // The new key.
  platform::Result<int64_t> AddScenario(platform::Context& ctx, std::string_view name, int64_t authorId) override;
  // Not deleted, newest first; without the story (the records' Scenario is empty).
  platform::Result<std::vector<repos::Scenario>> GetScenariosByAuthorID(platform::Context& ctx,
                                                                         int64_t authorId) override;
  // Not deleted, newest first; without the story.
  platform::Result<std::vector<repos::Scenario>> GetScenariosByStatus(platform::Context& ctx,
                                                                       std::string_view status) override;
  // Deleted ones too, without the story. ErrScenarioNotFound when there is no such row.
  platform::Result<repos::Scenario> GetScenarioByID(platform::Context& ctx, int64_t id) override;
  // As GetScenarioByID, with the story document and the row's version.
  // ErrScenarioNotFound.
  platform::Result<repos::Scenario> GetFullScenarioByID(platform::Context& ctx, int64_t id) override;
  // Writes the fields as given, deleted row or not. ErrScenarioNotFound.
  platform::Result<void> UpdateScenarioByID(platform::Context& ctx, int64_t id, std::string_view name,
                                            std::string_view description, std::string_view image);
  // Whether a row changed: a public scenario changes only with allowPublished;
  // a missing key is false, not an error.
  platform::Result<bool> UpdateScenarioStatusByID(platform::Context& ctx, int64_t id,
                                                  std::string_view status, bool allowPublished);
  // Marks the row deleted; whether it changed, as for the status.
  platform::Result<bool> DeleteScenarioByID(platform::Context& ctx, int64_t id, bool allowPublished);
  // The story document, undecoded, deleted rows too. ErrScenarioNotFound.
  platform::Result<std::string> GetStoryByScenarioID(platform::Context& ctx, int64_t id);
  // Renews updated_at. ErrScenarioNotFound.
  platform::Result<void> UpdateStoryByScenarioID(platform::Context& ctx, int64_t id, std::string_view story);

  // One transaction: BEGIN and the lock (SELECT ... FOR UPDATE of the row,
  // without the story, which the change queues when it needs it) queued
  // first, then what `change` queues on the row (see lockedScenario), COMMIT
  // with the writes still queued; rolled back when `change`, the lock or the
  // commit fails. ErrScenarioNotFound when there is no row.
  platform::Result<void> ChangeScenarioByID(platform::Context& ctx, int64_t id,
                                            const scenarios_service::scenarioChange& change) override;

 private:
  platform::pg::Pool* pool_;
};

ScenariosRepo NewScenariosRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::scenarios_repo
