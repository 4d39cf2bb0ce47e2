#include "internal/platform/time/time.h"

#include <gtest/gtest.h>

namespace hollowmark::platform {
namespace {

TEST(Time, UnixRoundTripKeepsNanosNonNegative) {
  const std::pair<Time, UnixTime> cases[] = {
      {kZeroTime, {-62135596800, 0}},
      {Time(std::chrono::microseconds(-1)), {-1, 999'999'000}},
      {Time(std::chrono::microseconds(1'500'000)), {1, 500'000'000}},
  };
  for (const auto& [t, u] : cases) {
    UnixTime got = ToUnix(t);
    EXPECT_EQ(got.seconds, u.seconds);
    EXPECT_EQ(got.nanos, u.nanos);
    EXPECT_EQ(FromUnix(got.seconds, got.nanos), t);
  }
  EXPECT_EQ(FromUnix(0, 1999), Time(std::chrono::microseconds(1)));
}

}  // namespace
}  // namespace hollowmark::platform
