/*
 * Keeps decoded stories in a list ordered by use, with a running byte total beside it, both
 * guarded by one mutex. Get finds an entry by scenario and moves a hit to the front. Put weighs
 * the story with Bytes, drops the scenario's old entry, then evicts from the back until the new
 * one fits.
 */
#include "internal/services/game_service/story_cache.h"

#include <algorithm>

namespace hollowmark::game_service {

std::shared_ptr<const storytelling::IndexedStory> storyCache::Get(int64_t scenarioId, std::string_view version) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.scenarioId == scenarioId; });
  // An entry under another version stays where it is: such a miss neither removes it nor counts as
  // a use.
  if (it == entries_.end() || it->version != version) return nullptr;
  // Splicing relinks the node without copying it, so `it` is still valid for the return below.
  entries_.splice(entries_.begin(), entries_, it);
  return it->story;
}

size_t storyCache::Bytes(const storytelling::IndexedStory& indexed) {
  const storytelling::Story& story = indexed.Scenario;
  auto keys = [](const std::optional<std::vector<storytelling::Key>>& keys) {
    size_t n = 0;
    if (keys) {
      for (const auto& k : *keys) n += sizeof k + k.Name.capacity();
    }
    return n;
  };
  size_t n = sizeof story;
  for (const auto& p : story.Places) {
    n += sizeof p + p.Code.capacity() + p.Name.capacity() + p.Text.capacity() + p.Image.capacity() + keys(p.Keys);
    for (const auto& a : p.Applications) n += sizeof a + a.Name.capacity() + a.Image.capacity();
    if (p.Doors) {
      for (const auto& d : *p.Doors) n += sizeof d + d.Code.capacity() + d.Name.capacity() + keys(d.Keys);
    }
  }
  // A node per entry with its strings, and the buckets.
  for (const auto& [code, place] : indexed.FirstPlace) n += 4 * sizeof(void*) + code.capacity() + sizeof place;
  for (const auto& [code, norm] : indexed.NormalisedCode) n += 4 * sizeof(void*) + code.capacity() + norm.capacity();
  n += (indexed.FirstPlace.bucket_count() + indexed.NormalisedCode.bucket_count()) * sizeof(void*);
  return n;
}

void storyCache::Put(int64_t scenarioId, std::string version,
                     std::shared_ptr<const storytelling::IndexedStory> story) {
  // Weighed before the lock is taken, so other threads do not wait for the walk over the story.
  const size_t bytes = Bytes(*story);
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.scenarioId == scenarioId; });
  if (it != entries_.end()) {
    bytes_ -= it->bytes;
    entries_.erase(it);
  }
  // Checked after the old entry is gone, so a new version too large to keep still ends the old
  // one. It also lets the loop below finish: once the list is empty, the story fits.
  if (bytes > maxBytes_ || maxStories_ == 0) return;
  while (!entries_.empty() && (entries_.size() >= maxStories_ || bytes_ + bytes > maxBytes_)) {
    bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
  entries_.push_front({scenarioId, std::move(version), std::move(story), bytes});
  bytes_ += bytes;
}

}  // namespace hollowmark::game_service
