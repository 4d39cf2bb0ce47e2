#pragma once

#include <chrono>
#include <cstdint>

namespace hollowmark::platform {

// A point in time at microsecond precision, as PostgreSQL keeps it. The range
// covers the zero time 0001-01-01T00:00:00Z.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The range of google.protobuf.Timestamp in seconds since the Unix epoch:
// 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;

// 0001-01-01T00:00:00Z, the time of a record that has none.
inline constexpr Time kZeroTime{std::chrono::seconds(kMinTimestampSeconds)};

inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Seconds since 1970-01-01T00:00:00Z and nanoseconds within that second
// (0..999,999,999), as google.protobuf.Timestamp carries them.
struct UnixTime {
  int64_t seconds;
  int32_t nanos;
};

UnixTime ToUnix(Time t);
// Nanoseconds below a microsecond are dropped.
Time FromUnix(int64_t seconds, int32_t nanos);

}  // namespace hollowmark::platform
