#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/storytelling/story.h"
#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/time/time.h"
#include "internal/repos/records.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"

namespace hollowmark::scenarios_service {

// A scenario as the service hands it out: image addresses are full.
struct Scenario {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Image;
  std::optional<storytelling::Story> Story;  // only in the full mapping
  std::optional<repos::User> Author;         // only ID and Username
  std::string Status;
  platform::Time UpdatedAt{};
  platform::Time CreatedAt{};
  std::optional<platform::Time> PublishedAt;
  bool IsDeleted = false;
};

inline const platform::Error ErrScenarioNotOwner("Сценарий принадлежит другому пользователю");
inline const platform::Error ErrScenarioPublished(
    "Опубликованный сценарий нельзя снять с публикации или удалить: исключительное право отчуждено "
    "Оператору");

// The address of a stored image: domain + name, or domain + "question.png"
// when there is none.
std::string mapImage(const std::optional<std::string>& image, std::string_view domain);
// Every field of the record, the image as an address, no story.
Scenario MapScenarioLight(const repos::Scenario& record, std::string_view domain);

// The rules of scenario authoring: ownership, publication, place edits.
// Knows no roles: callers pass the acting user and whether they are an admin.
// Borrows the store, which outlives it; safe to share between threads.
class ScenarioService {
 public:
  ScenarioService(scenarios_repo::ScenariosRepo& scenariosRepo, std::string domain)
      : scenariosRepo_(&scenariosRepo), domain_(std::move(domain)) {}

  platform::Result<int64_t> AddScenario(platform::Context& ctx, std::string_view name, int64_t authorId);
  platform::Result<std::vector<Scenario>> GetScenariosByAuthorID(platform::Context& ctx, int64_t authorId);
  platform::Result<std::vector<Scenario>> GetScenariosCatalog(platform::Context& ctx);
  platform::Result<Scenario> GetScenarioByID(platform::Context& ctx, int64_t id);
  platform::Result<Scenario> GetFullScenarioByID(platform::Context& ctx, int64_t id);
  platform::Result<void> UpdateScenarioByID(platform::Context& ctx, int64_t id, std::string_view name,
                                            std::string_view description, std::string_view image,
                                            int64_t actorId, bool isAdmin);
  platform::Result<void> UpdateScenarioStatusByID(platform::Context& ctx, int64_t id, std::string_view status,
                                                  int64_t actorId, bool isAdmin);
  platform::Result<void> DeleteScenarioByID(platform::Context& ctx, int64_t id, int64_t actorId, bool isAdmin);
  platform::Result<void> AddScenarioPlace(platform::Context& ctx, int64_t id, const storytelling::Place& place,
                                          int64_t actorId, bool isAdmin);
  platform::Result<void> UpdateScenarioPlace(platform::Context& ctx, int64_t id, std::string_view code,
                                             const storytelling::Place& place, int64_t actorId, bool isAdmin);
  platform::Result<void> DeleteScenarioPlace(platform::Context& ctx, int64_t id, std::string_view code,
                                             int64_t actorId, bool isAdmin);

 private:
  platform::Result<storytelling::Story> mapStory(std::string_view document) const;
  platform::Result<Scenario> mapScenario(const repos::Scenario& record) const;
  platform::Result<repos::Scenario> getScenarioForChange(platform::Context& ctx, int64_t id, int64_t actorId,
                                                         bool isAdmin);
  // Reads the story with its row locked, lets `change` edit its places and
  // writes it back in the same transaction.
  template <typename Change>
  platform::Result<void> editStory(platform::Context& ctx, int64_t id, Change change);
  // The document to store for `story`, or the duplicate-code error.
  platform::Result<std::string> convertStory(storytelling::Story story) const;

  scenarios_repo::ScenariosRepo* scenariosRepo_;
  std::string domain_;
};

ScenarioService NewScenarioService(scenarios_repo::ScenariosRepo& scenariosRepo, std::string domain);

}  // namespace hollowmark::scenarios_service
