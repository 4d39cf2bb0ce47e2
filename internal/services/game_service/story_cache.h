#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/modules/storytelling/story.h"

namespace hollowmark::game_service {

// The decoded stories of the scenarios played lately, with their indexes,
// each under the version
// of the scenario row it was read from. A caller asks with the version it has
// just read from the database, so a changed scenario is never served: its new
// version finds nothing, and storing it replaces the old one. Holds at most
// `maxStories` stories taking at most `maxBytes` together (their strings and
// records), dropping the least recently used. Safe to share between threads; the stories it
// hands out stay valid while held.
class storyCache {
 public:
  storyCache(size_t maxStories, size_t maxBytes) : maxStories_(maxStories), maxBytes_(maxBytes) {}
  storyCache(const storyCache&) = delete;
  storyCache& operator=(const storyCache&) = delete;

  // The story of that scenario at that version, or null.
  std::shared_ptr<const storytelling::IndexedStory> Get(int64_t scenarioId, std::string_view version);
  // Keeps `story` in place of any other version of the scenario; a story
  // larger than maxBytes is not kept.
  void Put(int64_t scenarioId, std::string version, std::shared_ptr<const storytelling::IndexedStory> story);

  // About the memory a story and its index take.
  static size_t Bytes(const storytelling::IndexedStory& story);

 private:
  struct entry {
    int64_t scenarioId;
    std::string version;
    std::shared_ptr<const storytelling::IndexedStory> story;
    size_t bytes;
  };
  const size_t maxStories_;
  const size_t maxBytes_;
  std::mutex mu_;
  std::list<entry> entries_;  // most recently used first; a handful, so searched in order
  size_t bytes_ = 0;
};

}  // namespace hollowmark::game_service
