#include "internal/platform/time/time.h"

namespace hollowmark::platform {

UnixTime ToUnix(Time t) {
  auto us = t.time_since_epoch().count();
  int64_t seconds = us / 1'000'000;
  int64_t rest = us % 1'000'000;
  if (rest < 0) {  // floor towards the past, so nanos stay non-negative
    rest += 1'000'000;
    --seconds;
  }
  return {seconds, static_cast<int32_t>(rest * 1000)};
}

Time FromUnix(int64_t seconds, int32_t nanos) {
  return Time(std::chrono::seconds(seconds) + std::chrono::microseconds(nanos / 1000));
}

}  // namespace hollowmark::platform
