/*
 * Tests turns with real threads: the order of waiters, independence of keys, and waits that end
 * with their context. A test holds a key itself, starts waiters, and uses Waiting to see that they
 * stand in line before it goes on, so the outcome does not hang on how threads are scheduled.
 * Letting the held turn go out of scope then sets the line moving.
 */
#include "internal/platform/turns/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace hollowmark::platform::turns {
namespace {

using namespace std::chrono_literals;

// Polls for up to ten seconds and then gives false, so a broken wait fails the test instead of
// hanging it.
bool WaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Takers of one key wait for each other in the order they came; another key
// is taken at once meanwhile.
TEST(Turns, OneKeyTakesTurnsInOrderAndOthersNeverWait) {
  Turns turns;
  Context ctx;
  auto first = turns.Take(ctx, 1);
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&, i] {
      Context mine;
      auto turn = turns.Take(mine, 1);
      ASSERT_TRUE(turn);
      // Destroyed before `turn`, so each number is recorded while the key is still held and
      // `order` shows the order of the grants.
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // The next thread starts only once this one is in line; otherwise the arrival order would be
    // up to the scheduler.
    ASSERT_TRUE(WaitFor([&] { return turns.Waiting(1) == static_cast<std::size_t>(i + 1); }));
  }
  auto other = turns.Take(ctx, 2);
  EXPECT_TRUE(other);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  { auto let_go = std::move(*first); }
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(turns.Waiting(1), 0u);
}

// A wait ends with its context; the turn is left to those after it.
TEST(Turns, AWaitEndsWithItsContext) {
  Turns turns;
  Context ctx;
  auto held = turns.Take(ctx, 7);
  ASSERT_TRUE(held);
  // The key stays held throughout, so only the deadline can end this wait.
  Context late = ctx.WithDeadline(Context::Clock::now() + 100ms);
  auto timed_out = turns.Take(late, 7);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "context deadline exceeded");
  std::atomic<bool> cancel{false};
  Context cancelled = ctx.WithCancel([&] { return cancel.load(); });
  auto waiter = std::async(std::launch::async, [&] { return turns.Take(cancelled, 7); });
  ASSERT_TRUE(WaitFor([&] { return turns.Waiting(7) == 1; }));
  auto after = std::async(std::launch::async, [&] {
    Context mine;
    return turns.Take(mine, 7).has_value();
  });
  // This taker stands behind the one about to be cancelled, which shows that a waiter leaving the
  // front does not take the line with it.
  ASSERT_TRUE(WaitFor([&] { return turns.Waiting(7) == 2; }));
  cancel = true;
  auto gone = waiter.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "context canceled");
  // Only the cancelled waiter left; the other still waits, as `held` has the key.
  EXPECT_EQ(turns.Waiting(7), 1u);
  { auto let_go = std::move(*held); }
  EXPECT_TRUE(after.get());
  EXPECT_EQ(turns.Waiting(7), 0u);
  EXPECT_TRUE(turns.Take(ctx, 7));  // free again
}

}  // namespace
}  // namespace hollowmark::platform::turns
