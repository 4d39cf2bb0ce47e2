#include "internal/platform/executor/pool.h"

#include <atomic>
#include <future>
#include <latch>
#include <vector>

#include <gtest/gtest.h>

namespace hollowmark::platform::executor {
namespace {

// Blocked tasks do not hold back later ones: the pool grows past its minimum.
TEST(Pool, GrowsWhileEveryThreadIsBlocked) {
  Pool pool(1, 8);
  std::latch all_started(8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 8; ++i) {
    pool.Post([&, released] {
      all_started.count_down();
      released.wait();
    });
  }
  all_started.wait();  // would hang with one thread
  release.set_value();
}

TEST(Pool, TheDestructorRunsWhatWasPosted) {
  std::atomic<int> ran{0};
  {
    Pool pool(2, 2);
    for (int i = 0; i < 1000; ++i) pool.Post([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
}  // namespace hollowmark::platform::executor
