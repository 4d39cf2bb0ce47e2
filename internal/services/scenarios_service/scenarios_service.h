#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/storytelling/story.h"
#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/time/time.h"
#include "internal/repos/records.h"
#include "internal/services/scenarios_service/repositories.h"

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
  std::string Version;  // of the row the story was read from; only in the full mapping
};

inline const platform::Error ErrScenarioNotOwner("Сценарий принадлежит другому пользователю");
inline const platform::Error ErrScenarioPublished(
    "Опубликованный сценарий нельзя снять с публикации или удалить: исключительное право отчуждено "
    "Оператору");

inline const platform::Error ErrScenarioTooLarge("Сценарий слишком большой");

// The largest answer a client takes: the gRPC message limit, which the REST
// gateway's calls have as well.
inline constexpr size_t kMaxAnswerSize = 4 * 1024 * 1024;
// Room kept below that limit for what an answer gains without an edit: a
// first publication stamp and a later update time add 20 bytes at most.
inline constexpr size_t kAnswerReserve = 64;

// The size in bytes of the answer that carries `full`, a scenario with its
// story as GetFullScenarioByID hands it out. The handler layer, which owns the
// message format, measures it; it must be safe to call from any thread.
using answerSize = std::function<size_t(const Scenario& full)>;

// The address of a stored image: domain + name, or domain + "question.png"
// when there is none.
std::string mapImage(const std::optional<std::string>& image, std::string_view domain);
// Every field of the record, the image as an address, no story.
Scenario MapScenarioLight(const repos::Scenario& record, std::string_view domain);

// The rules of scenario authoring: ownership, publication, place edits.
// Knows no roles: callers pass the acting user and whether they are an admin.
// Borrows the store, which must outlive it; keeps no state of its own, so it
// is safe to share between threads.
//
// Every change checks and writes in one locked transaction of the store, in
// this order: ErrScenarioNotFound "Сценарий не найден" (no row, or marked
// deleted), ErrScenarioNotOwner "Сценарий принадлежит другому пользователю"
// (not the author and not an admin), then the operation's own checks. Any
// other failure is the store's or the story document's, passed on unchanged.
//
// An edit that makes the scenario larger is refused with ErrScenarioTooLarge
// "Сценарий слишком большой" when the full answer would pass kMaxAnswerSize
// less kAnswerReserve, so that every stored scenario stays readable; removing
// places is always allowed.
class ScenarioService {
 public:
  ScenarioService(scenariosRepository& scenariosRepo, std::string domain)
      : scenariosRepo_(&scenariosRepo), domain_(std::move(domain)) {}

  // The new scenario's key; the name is not checked.
  platform::Result<int64_t> AddScenario(platform::Context& ctx, std::string_view name, int64_t authorId);
  // Light records (no story), newest first.
  platform::Result<std::vector<Scenario>> GetScenariosByAuthorID(platform::Context& ctx, int64_t authorId);
  // The public ones, light, newest first.
  platform::Result<std::vector<Scenario>> GetScenariosCatalog(platform::Context& ctx);
  // Light; drafts and deleted ones too. ErrScenarioNotFound.
  platform::Result<Scenario> GetScenarioByID(platform::Context& ctx, int64_t id);
  // With the story, its place images as addresses, and the row's version.
  // ErrScenarioNotFound, or the decoder's error for a broken document.
  platform::Result<Scenario> GetFullScenarioByID(platform::Context& ctx, int64_t id);
  // Writes the three fields as given (an image keeps any prefix it was sent
  // with). ErrScenarioNotFound, ErrScenarioNotOwner, ErrScenarioTooLarge (a
  // broken story is measured as the light answer).
  platform::Result<void> UpdateScenarioByID(platform::Context& ctx, int64_t id, std::string_view name,
                                            std::string_view description, std::string_view image,
                                            int64_t actorId, bool isAdmin, const answerSize& sizeOf);
  // `status` is "public" or "draft". ErrScenarioNotFound, ErrScenarioNotOwner,
  // ErrScenarioPublished when someone other than an admin withdraws a public
  // scenario (publishing it again succeeds without a write).
  platform::Result<void> UpdateScenarioStatusByID(platform::Context& ctx, int64_t id, std::string_view status,
                                                  int64_t actorId, bool isAdmin);
  // Marks it deleted. ErrScenarioNotFound, ErrScenarioNotOwner,
  // ErrScenarioPublished when someone other than an admin deletes a public one.
  platform::Result<void> DeleteScenarioByID(platform::Context& ctx, int64_t id, int64_t actorId, bool isAdmin);
  // The place goes first. ErrScenarioNotFound, ErrScenarioNotOwner, the
  // decoder's error, "Такой код точки уже существует" for a repeated code,
  // ErrScenarioTooLarge.
  platform::Result<void> AddScenarioPlace(platform::Context& ctx, int64_t id, const storytelling::Place& place,
                                          int64_t actorId, bool isAdmin, const answerSize& sizeOf);
  // Replaces the first place whose code is `code`, byte for byte; no such
  // place changes none. Errors as AddScenarioPlace.
  platform::Result<void> UpdateScenarioPlace(platform::Context& ctx, int64_t id, std::string_view code,
                                             const storytelling::Place& place, int64_t actorId, bool isAdmin,
                                             const answerSize& sizeOf);
  // Removes the first place whose code is `code`. Errors as AddScenarioPlace
  // but the size, which a removal never grows.
  platform::Result<void> DeleteScenarioPlace(platform::Context& ctx, int64_t id, std::string_view code,
                                             int64_t actorId, bool isAdmin);

 private:
  platform::Result<storytelling::Story> mapStory(std::string_view document) const;
  // The record with the story of `document`.
  platform::Result<Scenario> mapScenario(const repos::Scenario& record, std::string_view document) const;
  // A change of the service: the locked record, that passed the not-found
  // and owner checks, and its story document when asked for (else null).
  using checkedChange =
      std::function<platform::Result<void>(const repos::Scenario& record, const std::string* story, lockedScenario& row)>;
  // Locks the record and runs `change` on it once it passes the checks, all
  // in one transaction; `withStory` reads the story with the lock.
  platform::Result<void> getScenarioForChange(platform::Context& ctx, int64_t id, int64_t actorId, bool isAdmin,
                                              bool withStory, const checkedChange& change);
  // Lets `change` edit the places of the locked story and writes it back;
  // with `sizeOf`, only when the full answer stays within the limit.
  template <typename Change>
  platform::Result<void> editStory(platform::Context& ctx, int64_t id, int64_t actorId, bool isAdmin,
                                   const answerSize* sizeOf, Change change);
  // The document to store for `story`, or the duplicate-code error.
  platform::Result<std::string> convertStory(storytelling::Story story) const;

  scenariosRepository* scenariosRepo_;
  std::string domain_;
};

ScenarioService NewScenarioService(scenariosRepository& scenariosRepo, std::string domain);

}  // namespace hollowmark::scenarios_service
