#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/pending/pending.h"
#include "internal/repos/records.h"

// What the scenario service needs of the scenario store. Any other failure
// than the named ones is the database's, passed on unchanged.
namespace hollowmark::scenarios_service {

// The reads and writes allowed on one scenario row while a change holds it
// locked. Nothing runs when it is called: a read, or a write whose outcome
// the change must know, gives a handle, and asking a handle whose statement
// has not gone out sends every statement queued on the row until then, in
// the order they were queued, in one round trip. The first round trip also
// begins the transaction and takes the lock, queued before anything the
// change queues; writes that give no handle go with the commit. So a change
// queues its reads, asks for them, then writes. Handles last only as long as
// the change.
class lockedScenario {
 public:
  virtual ~lockedScenario() = default;

  // The row as the lock found it, deleted ones too, without the story.
  // ErrScenarioNotFound "Сценарий не найден".
  virtual platform::Pending<repos::Scenario> Record() = 0;
  // The story document as stored.
  virtual platform::Pending<std::string> Story() = 0;
  // Name, description and image exactly as given (empty text, not NULL).
  virtual void UpdateScenario(std::string_view name, std::string_view description, std::string_view image) = 0;
  // Whether the row changed: a public row changes only with allowPublished.
  // The first publication is stamped once.
  virtual platform::Pending<bool> UpdateScenarioStatus(std::string_view status, bool allowPublished) = 0;
  // Marks the row deleted; whether it changed, as for the status.
  virtual platform::Pending<bool> DeleteScenario(bool allowPublished) = 0;
  // The whole story document; renews updated_at.
  virtual void UpdateStory(std::string_view story) = 0;
};

// A change of one scenario under its lock; its error undoes everything it wrote.
using scenarioChange = std::function<platform::Result<void>(lockedScenario& row)>;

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
  // returned. ErrScenarioNotFound "Сценарий не найден" when there is no row,
  // whatever `change` did.
  virtual platform::Result<void> ChangeScenarioByID(platform::Context& ctx, int64_t id,
                                                    const scenarioChange& change) = 0;
};

}  // namespace hollowmark::scenarios_service
