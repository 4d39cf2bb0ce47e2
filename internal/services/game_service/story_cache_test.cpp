/*
 * Checks the cache from outside, through Put, Get and Bytes. One test follows a scenario through
 * changing versions, the other runs the same puts against different limits and compares which
 * scenarios are left. Stories are built with a single place whose name tells them apart and whose
 * text gives them weight.
 */
#include "internal/services/game_service/story_cache.h"

#include <gtest/gtest.h>

namespace hollowmark::game_service {
namespace {

using storytelling::IndexedStory;
using storytelling::Place;

std::shared_ptr<const IndexedStory> StoryOf(const std::string& name, size_t textBytes = 0) {
  auto s = std::make_shared<IndexedStory>();
  Place p;
  p.Name = name;
  p.Text = std::string(textBytes, 'x');
  s->Scenario.Places.push_back(p);
  return s;
}

// Turns a miss into "none", so a hit and a miss compare as plain text.
std::string NameIn(const std::shared_ptr<const IndexedStory>& s) {
  return s ? s->Scenario.Places.at(0).Name : "none";
}

TEST(StoryCacheTest, AStoryIsFoundOnlyUnderTheVersionItWasKeptWith) {
  storyCache cache(4, 1 << 20);
  EXPECT_EQ(cache.Get(1, "100"), nullptr);
  cache.Put(1, "100", StoryOf("first"));
  cache.Put(2, "100", StoryOf("other"));
  EXPECT_EQ(NameIn(cache.Get(1, "100")), "first");
  EXPECT_EQ(NameIn(cache.Get(1, "101")), "none");
  EXPECT_EQ(NameIn(cache.Get(2, "100")), "other");

  // A new version replaces the old one, which is gone even if asked for.
  cache.Put(1, "101", StoryOf("second"));
  EXPECT_EQ(NameIn(cache.Get(1, "101")), "second");
  EXPECT_EQ(NameIn(cache.Get(1, "100")), "none");
  // A story handed out stays valid after it was replaced.
  auto held = cache.Get(1, "101");
  cache.Put(1, "102", StoryOf("third"));
  EXPECT_EQ(NameIn(held), "second");
}

TEST(StoryCacheTest, TheLeastRecentlyUsedGoFirst) {
  // The stories below are built the same way, so each weighs exactly this much. Three fill a limit
  // of 3 * one without passing it, and the fourth makes room by dropping one; with one - 1 each is
  // refused.
  const size_t one = storyCache::Bytes(*StoryOf("a", 1000));
  struct Case {
    const char* name;
    size_t maxStories, maxBytes;
    std::string kept;  // scenarios 1..4 found after the puts, "-" for none
  };
  const Case cases[] = {
      {"by count", 3, 1 << 20, "1-34"},
      {"by bytes", 10, 3 * one, "1-34"},
      {"one story larger than all", 10, one - 1, "----"},
      {"nothing", 0, 1 << 20, "----"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storyCache cache(c.maxStories, c.maxBytes);
    cache.Put(1, "v", StoryOf("a", 1000));
    cache.Put(2, "v", StoryOf("a", 1000));
    cache.Get(1, "v");  // 2 is now the oldest
    // The order is now 3, 1, 2, so putting 4 into a cache for three drops 2 and leaves "1-34".
    cache.Put(3, "v", StoryOf("a", 1000));
    cache.Put(4, "v", StoryOf("a", 1000));
    std::string kept;
    // These lookups reorder the entries but evict none, so checking one scenario does not change
    // the answer for the next.
    for (int id = 1; id <= 4; ++id) kept += cache.Get(id, "v") ? std::to_string(id) : "-";
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace hollowmark::game_service
