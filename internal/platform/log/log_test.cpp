/*
 * Checks the timestamp in a fixed time zone and the complete line captured from standard error.
 */
#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace hollowmark::platform::log {
namespace {

TEST(Log, PrefixIsLocalDateAndTime) {
  // POSIX writes the offset with its sign reversed: -5 is five hours ahead of UTC.
  setenv("TZ", "<+05>-5", 1);  // UTC+5, no daylight saving
  // localtime_r need not reread TZ by itself.
  tzset();
  // 2026-12-31 21:04:05 UTC is already the next day there.
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + std::chrono::hours(21) +
              std::chrono::minutes(4) + std::chrono::seconds(5);
  EXPECT_EQ(Prefix(when), "2027/01/01 02:04:05 ");
  unsetenv("TZ");
  tzset();
}

TEST(Log, LineEndsWithExactlyOneBreak) {
  for (const char* message : {"Serving gRPC on 0.0.0.0:8080", "QueryRow failed: boom\n"}) {
    testing::internal::CaptureStderr();
    Line(message);
    std::string out = testing::internal::GetCapturedStderr();
    std::string expected = message;
    if (!expected.ends_with('\n')) expected += '\n';
    // The prefix takes 20 characters: date 10, blank, time 8, blank. Stopping here keeps the
    // indexes below in range.
    ASSERT_GE(out.size(), 20u);
    EXPECT_EQ(out[4], '/');
    EXPECT_EQ(out[10], ' ');
    EXPECT_EQ(out[19], ' ');
    EXPECT_EQ(out.substr(20), expected);
  }
}

}  // namespace
}  // namespace hollowmark::platform::log
