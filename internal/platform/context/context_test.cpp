/*
 * Checks that derived contexts inherit and narrow what they came from, and that the context they
 * came from never notices.
 */
#include "internal/platform/context/context.h"

#include <gtest/gtest.h>

namespace hollowmark::platform {
namespace {

TEST(Context, DerivationsKeepTheOriginalUntouched) {
  bool cancelled = false;
  Context base = Context::Background().WithValue("claims", 42);
  // The lambda holds the flag by reference, so setting it later ends a context that already
  // exists.
  Context child = base.WithCancel([&] { return cancelled; }).WithValue("other", std::string("x"));
  EXPECT_EQ(*base.ValueAs<int>("claims"), 42);
  EXPECT_EQ(base.Value("other"), nullptr);
  EXPECT_EQ(*child.ValueAs<int>("claims"), 42);
  EXPECT_EQ(child.ValueAs<int>("other"), nullptr);  // wrong type reads as absent
  cancelled = true;
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(base.Done());
}

TEST(Context, DetachedKeepsValuesButNeverEnds) {
  bool cancelled = true;
  Context c = Context::Background()
                  .WithValue("claims", 1)
                  .WithCancel([&] { return cancelled; })
                  .WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  // Two causes hold at once, a cancel check that says yes and a deadline one second ago; Detached
  // has to shed both.
  EXPECT_TRUE(c.Done());
  Context d = c.Detached();
  EXPECT_FALSE(d.Done());
  EXPECT_FALSE(d.Deadline());
  EXPECT_EQ(*d.ValueAs<int>("claims"), 1);
}

TEST(Context, EarlierDeadlineWins) {
  auto now = Context::Clock::now();
  Context c = Context::Background().WithDeadline(now + std::chrono::seconds(5));
  // Nine seconds is later than the inherited five and is ignored, while one second is earlier and
  // replaces it.
  EXPECT_EQ(*c.WithDeadline(now + std::chrono::seconds(9)).Deadline(), now + std::chrono::seconds(5));
  EXPECT_EQ(*c.WithDeadline(now + std::chrono::seconds(1)).Deadline(), now + std::chrono::seconds(1));
}

}  // namespace
}  // namespace hollowmark::platform
