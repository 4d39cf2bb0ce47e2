#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Times and their RFC 3339 texts. std::chrono does the calendar; the texts
// are ours: Abseil's FormatTime writes "+00:00" for UTC and trims the
// fraction to any number of digits, and its ParseTime takes more than nine,
// where the API writes "Z" with 0, 3, 6 or 9 digits and reads at most nine.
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

// RFC 3339 text in UTC ("2023-11-14T22:13:20.120Z") with 0, 3, 6 or 9
// fractional digits, the fewest that show the nanos exactly. nullopt outside
// the Timestamp range or with nanos outside 0..999,999,999.
std::optional<std::string> FormatRfc3339(UnixTime t);
// The same text appended to `out`; false (and `out` untouched) where
// FormatRfc3339 gives nullopt.
bool AppendRfc3339(UnixTime t, std::string& out);
// RFC 3339 with any offset ("Z", "z", "+03:00"), "T" or "t", and up to 9
// fractional digits; nullopt for any other text or outside the Timestamp
// range once in UTC.
std::optional<UnixTime> ParseRfc3339(std::string_view text);

// Fractional seconds as RFC 3339 and the Duration text write them: nothing
// for 0, else "." and 3, 6 or 9 digits. `nanos` is 0..999,999,999.
void AppendFraction(int32_t nanos, std::string& out);
// The nanoseconds of 1 to 9 digits after a ".": "5" is 500,000,000.
std::optional<int32_t> ParseFraction(std::string_view digits);

}  // namespace hollowmark::platform
