#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/repos/records.h"

// What the scenario service needs of the scenario store. Any other failure
// than the named ones is the database's, passed on unchanged.
namespace hollowmark::scenarios_service {

// The reads and writes allowed on one scenario row that a change holds locked.
// Each runs inside the change's transaction; they last only as long as the
// change.
class lockedScenario {
 public:
  virtual ~lockedScenario() = default;

  // Name, description and image exactly as given (empty text, not NULL).
  virtual platform::Result<void> UpdateScenario(platform::Context& ctx, std::string_view name,
                                                std::string_view description, std::string_view image) = 0;
  // Whether the row changed: a public row changes only with allowPublished.
  // The first publication is stamped once.
  virtual platform::Result<bool> UpdateScenarioStatus(platform::Context& ctx, std::string_view status,
                                                      bool allowPublished) = 0;
  // Marks the row deleted; whether it changed, as for the status.
  virtual platform::Result<bool> DeleteScenario(platform::Context& ctx, bool allowPublished) = 0;
  // The story document as stored.
  virtual platform::Result<std::string> GetStory(platform::Context& ctx) = 0;
  // The whole story document; renews updated_at.
  virtual platform::Result<void> UpdateStory(platform::Context& ctx, std::string_view story) = 0;
};

// A change of one scenario: gets the locked record (deleted ones too, without
// the story: GetStory reads it) and the writes on it. Its error undoes every
// write it made.
using scenarioChange = std::function<platform::Result<void>(const repos::Scenario& locked, lockedScenario& row)>;

class scenariosRepository {
 public:
  virtual ~scenariosRepository() = default;

  // The new scenario's key.
  virtual platform::Result<int64_t> AddScenario(platform::Context& ctx, std::string_view name, int64_t authorId) = 0;
  // Not deleted, newest first, without the story; no rows is an empty list.
  virtual platform::Result<std::vector<repos::Scenario>> GetScenariosByAuthorID(platform::Context& ctx,
                                                                                int64_t authorId) = 0;
  // Not deleted, newest first, without the story; no rows is an empty list.
  virtual platform::Result<std::vector<repos::Scenario>> GetScenariosByStatus(platform::Context& ctx,
                                                                              std::string_view status) = 0;
  // Deleted ones too, without the story. ErrScenarioNotFound "Сценарий не
  // найден" when there is no row.
  virtual platform::Result<repos::Scenario> GetScenarioByID(platform::Context& ctx, int64_t id) = 0;
  // As GetScenarioByID, with the story document and the row's version.
  // ErrScenarioNotFound.
  virtual platform::Result<repos::Scenario> GetFullScenarioByID(platform::Context& ctx, int64_t id) = 0;
  // Locks the row (other changes of it wait), runs `change` on it and commits
  // what it wrote; when `change` fails, nothing it wrote stays and its error is
  // returned. ErrScenarioNotFound "Сценарий не найден" when there is no row
  // (`change` is not called).
  virtual platform::Result<void> ChangeScenarioByID(platform::Context& ctx, int64_t id,
                                                    const scenarioChange& change) = 0;
};

}  // namespace hollowmark::scenarios_service
