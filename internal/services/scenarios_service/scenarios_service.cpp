/*
 * Applies the rules for reading and editing scenarios between the callers and the store. Reads
 * fetch records and map them to Scenario, turning stored image names into addresses on the way
 * out. Every edit of an existing scenario goes through getScenarioForChange, which locks the row
 * and checks it before the operation's own step runs. Place edits add editStory on top: it decodes
 * the story, lets the caller alter the places, encodes it again and queues the write. An error
 * returned at any step reaches the store, which then keeps nothing of the change.
 */
#include "internal/services/scenarios_service/scenarios_service.h"

#include <algorithm>
#include <cassert>
#include <unordered_set>

#include "internal/modules/storytelling/document.h"

namespace hollowmark::scenarios_service {
namespace {

using platform::Context;
using platform::Fail;
using platform::Result;

}  // namespace

std::string mapImage(const std::optional<std::string>& image, std::string_view domain) {
  // An empty image name counts as no image. Both views point at text that outlives this call's use
  // of them, so nothing is copied before the append.
  std::string_view name = (image && !image->empty()) ? std::string_view(*image) : std::string_view("question.png");
  std::string out;
  out.reserve(domain.size() + name.size());
  out.append(domain).append(name);
  return out;
}

namespace {

// The light mapping of a record, taking its texts over when it is handed in
// as an rvalue (a list read for the answer alone), copying them otherwise.
template <typename Record>
Scenario mapLight(Record&& r, std::string_view domain) {
  Scenario s;
  s.ID = r.ID;
  // The forward moves out just the one member it names, so the fields read from `r` further down
  // are still intact.
  s.Name = std::forward<Record>(r).Name;
  s.Description = std::forward<Record>(r).Description;
  s.Image = mapImage(r.Image, domain);
  s.Author = std::forward<Record>(r).Author;
  s.Status = std::forward<Record>(r).Status;
  s.UpdatedAt = r.UpdatedAt;
  s.CreatedAt = r.CreatedAt;
  s.PublishedAt = r.PublishedAt;
  s.IsDeleted = r.IsDeleted;
  return s;
}

std::vector<Scenario> mapScenariosLight(std::vector<repos::Scenario>&& records, std::string_view domain) {
  std::vector<Scenario> out;
  out.reserve(records.size());
  // `r` is a named variable and so an lvalue; without the move mapLight would copy every text.
  for (auto& r : records) out.push_back(mapLight(std::move(r), domain));
  return out;
}

}  // namespace

Scenario MapScenarioLight(const repos::Scenario& r, std::string_view domain) { return mapLight(r, domain); }

ScenarioService NewScenarioService(scenariosRepository& scenariosRepo, std::string domain) {
  return ScenarioService(scenariosRepo, std::move(domain));
}

Result<storytelling::Story> ScenarioService::mapStory(std::string_view document) const {
  HM_ASSIGN_OR_RETURN(storytelling::Story story, storytelling::DecodeStory(document));
  for (auto& place : story.Places) {
    // An empty image stays empty here, unlike a scenario's own image, which mapImage replaces with
    // the question mark picture. convertStory takes the same prefix off before storing.
    if (!place.Image.empty()) place.Image = domain_ + place.Image;
  }
  return story;
}

Result<Scenario> ScenarioService::mapScenario(const repos::Scenario& record, std::string_view document) const {
  Scenario s = MapScenarioLight(record, domain_);
  HM_ASSIGN_OR_RETURN(s.Story, mapStory(document));
  return s;
}

Result<int64_t> ScenarioService::AddScenario(Context& ctx, std::string_view name, int64_t authorId) {
  return scenariosRepo_->AddScenario(ctx, name, authorId);
}

Result<std::vector<Scenario>> ScenarioService::GetScenariosByAuthorID(Context& ctx, int64_t authorId) {
  HM_ASSIGN_OR_RETURN(auto records, scenariosRepo_->GetScenariosByAuthorID(ctx, authorId));
  return mapScenariosLight(std::move(records), domain_);
}

Result<std::vector<Scenario>> ScenarioService::GetScenariosCatalog(Context& ctx) {
  HM_ASSIGN_OR_RETURN(auto records, scenariosRepo_->GetScenariosByStatus(ctx, "public"));
  return mapScenariosLight(std::move(records), domain_);
}

Result<Scenario> ScenarioService::GetScenarioByID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto record, scenariosRepo_->GetScenarioByID(ctx, id));
  return MapScenarioLight(record, domain_);
}

Result<Scenario> ScenarioService::GetFullScenarioByID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto record, scenariosRepo_->GetFullScenarioByID(ctx, id));
  // mapScenario takes the record as const and copies from it, so the version can still be moved
  // out afterwards. The light mapping does not fill Version, which is why it is set here.
  HM_ASSIGN_OR_RETURN(Scenario s, mapScenario(record, record.Scenario));
  s.Version = std::move(record.Version);
  return s;
}

Result<void> ScenarioService::getScenarioForChange(Context& ctx, int64_t id, int64_t actorId, bool isAdmin,
                                                   bool withStory, const checkedChange& change) {
  // Both reads are queued before the first Get, because that Get sends whatever is queued; asking
  // for the story later would cost another round trip. The lambda borrows this function's
  // arguments by reference, which relies on the store running it before ChangeScenarioByID
  // returns.
  return scenariosRepo_->ChangeScenarioByID(ctx, id, [&](lockedScenario& row) -> Result<void> {
    // The story goes out with the lock, in one round trip.
    platform::Pending<repos::Scenario> locked = row.Record();
    std::optional<platform::Pending<std::string>> story;
    if (withStory) story = row.Story();
    HM_ASSIGN_OR_RETURN(repos::Scenario record, locked.Get(ctx));
    // Comes before the owner check, so a stranger asking for a deleted scenario gets "not found"
    // and not "not owner".
    if (record.IsDeleted) return Fail(repos::ErrScenarioNotFound);
    // A record without an author belongs to nobody: only an admin passes.
    if (!isAdmin && (!record.Author || record.Author->ID != actorId)) return Fail(ErrScenarioNotOwner);
    std::string document;
    if (story) {
      HM_ASSIGN_OR_RETURN(document, story->Get(ctx));
    }
    return change(record, story ? &document : nullptr, row);
  });
}

namespace {

// Whether a change reads the story with the lock.
constexpr bool kWithStory = true, kWithoutStory = false;

// Passes an answer of up to 4194304 - 64 = 4194240 bytes, that size included; one byte more is
// refused.
Result<void> checkSize(const Scenario& answer, const answerSize& sizeOf) {
  if (sizeOf(answer) > kMaxAnswerSize - kAnswerReserve) return Fail(ErrScenarioTooLarge);
  return {};
}

}  // namespace

Result<void> ScenarioService::UpdateScenarioByID(Context& ctx, int64_t id, std::string_view name,
                                                 std::string_view description, std::string_view image,
                                                 int64_t actorId, bool isAdmin, const answerSize& sizeOf) {
  return getScenarioForChange(
      ctx, id, actorId, isAdmin, kWithStory,
      [&](const repos::Scenario& record, const std::string* document, lockedScenario& row) -> Result<void> {
        // The edit is tried on a copy first, so its size is known before any write is queued.
        repos::Scenario changed = record;
        changed.Name = name;
        changed.Description = std::string(description);
        changed.Image = std::string(image);
        // A broken story has no full answer to keep readable, only the light one.
        auto full = mapScenario(changed, *document);
        HM_RETURN_IF_ERROR(checkSize(full ? *full : MapScenarioLight(changed, domain_), sizeOf));
        row.UpdateScenario(name, description, image);
        return {};
      });
}

Result<void> ScenarioService::UpdateScenarioStatusByID(Context& ctx, int64_t id, std::string_view status,
                                                       int64_t actorId, bool isAdmin) {
  assert(status == "public" || status == "draft");
  return getScenarioForChange(
      ctx, id, actorId, isAdmin, kWithoutStory,
      [&](const repos::Scenario& record, const std::string*, lockedScenario& row) -> Result<void> {
        // Settled from the locked record, without a write: publishing again is a success, anything
        // else would withdraw it and is refused.
        if (!isAdmin && record.Status == "public") {
          if (status == "public") return {};
          return Fail(ErrScenarioPublished);
        }
        // Get sends the write now instead of with the commit, since its outcome decides whether
        // the change succeeds.
        HM_ASSIGN_OR_RETURN(bool changed, row.UpdateScenarioStatus(status, isAdmin).Get(ctx));
        if (!changed) return Fail(ErrScenarioPublished);
        return {};
      });
}

Result<void> ScenarioService::DeleteScenarioByID(Context& ctx, int64_t id, int64_t actorId, bool isAdmin) {
  return getScenarioForChange(
      ctx, id, actorId, isAdmin, kWithoutStory,
      [&](const repos::Scenario&, const std::string*, lockedScenario& row) -> Result<void> {
        // The record's status is not looked at here; the write itself applies the publication rule
        // and reports false when it refuses.
        HM_ASSIGN_OR_RETURN(bool changed, row.DeleteScenario(isAdmin).Get(ctx));
        if (!changed) return Fail(ErrScenarioPublished);
        return {};
      });
}

// Undoes the prefixing of mapStory: with the domain in front of "a.png", "a.png" is stored, while
// an image without the prefix is kept as it is.
Result<std::string> ScenarioService::convertStory(storytelling::Story story) const {
  std::unordered_set<std::string> codes;
  for (auto& place : story.Places) {
    codes.insert(place.Code);
    if (!domain_.empty() && place.Image.starts_with(domain_)) place.Image.erase(0, domain_.size());
  }
  // Fewer distinct codes than places means a repeat: codes A, B, A give 2 for 3 places. This runs
  // before empty codes are dropped, so two places with empty codes are refused as well, while a
  // single one is silently removed below.
  if (codes.size() < story.Places.size()) return Fail("Такой код точки уже существует");
  std::erase_if(story.Places, [](const storytelling::Place& p) { return p.Code.empty(); });
  return storytelling::EncodeStory(story);
}

// Defined in this source file, so only callers here can instantiate it. A null `sizeOf` skips the
// measuring, which the removal of a place uses.
template <typename Change>
Result<void> ScenarioService::editStory(Context& ctx, int64_t id, int64_t actorId, bool isAdmin,
                                        const answerSize* sizeOf, Change change) {
  return getScenarioForChange(
      ctx, id, actorId, isAdmin, kWithStory,
      [&](const repos::Scenario& record, const std::string* stored, lockedScenario& row) -> Result<void> {
        HM_ASSIGN_OR_RETURN(storytelling::Story story, mapStory(*stored));
        // `change` sees places with full image addresses and reports nothing back; repeated and
        // empty codes are sorted out afterwards by convertStory.
        change(story.Places);
        HM_ASSIGN_OR_RETURN(std::string document, convertStory(std::move(story)));
        if (sizeOf) {
          // Measured on the story as it will be read back, not as the edit
          // sent it (empty codes dropped, bytes that are not UTF-8 replaced).
          HM_ASSIGN_OR_RETURN(Scenario full, mapScenario(record, document));
          HM_RETURN_IF_ERROR(checkSize(full, *sizeOf));
        }
        // Reached even when `change` matched no place, so the story is written again all the same.
        row.UpdateStory(document);
        return {};
      });
}

Result<void> ScenarioService::AddScenarioPlace(Context& ctx, int64_t id, const storytelling::Place& place,
                                               int64_t actorId, bool isAdmin, const answerSize& sizeOf) {
  return editStory(ctx, id, actorId, isAdmin, &sizeOf, [&](std::vector<storytelling::Place>& places) {
    // No look for an equal code here: convertStory finds the repeat and fails the whole change.
    places.insert(places.begin(), place);
  });
}

Result<void> ScenarioService::UpdateScenarioPlace(Context& ctx, int64_t id, std::string_view code,
                                                  const storytelling::Place& place, int64_t actorId,
                                                  bool isAdmin, const answerSize& sizeOf) {
  return editStory(ctx, id, actorId, isAdmin, &sizeOf, [&](std::vector<storytelling::Place>& places) {
    auto it = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.Code == code; });
    // The whole place is replaced, its code too. A new code renames it in its position, an empty
    // one makes convertStory drop it, and one used by another place is refused as a repeat.
    if (it != places.end()) *it = place;
  });
}

Result<void> ScenarioService::DeleteScenarioPlace(Context& ctx, int64_t id, std::string_view code,
                                                  int64_t actorId, bool isAdmin) {
  return editStory(ctx, id, actorId, isAdmin, nullptr, [&](std::vector<storytelling::Place>& places) {
    auto it = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.Code == code; });
    // Erasing end() would be undefined, hence the check; an unknown code is not an error.
    if (it != places.end()) places.erase(it);
  });
}

}  // namespace hollowmark::scenarios_service
