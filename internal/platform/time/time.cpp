/*
 * Converts between three forms of a moment: the microsecond Time, seconds with nanos, and RFC 3339
 * text. Writing moves a pointer through a stack buffer with small digit helpers, so the caller's
 * string gets the finished text or nothing. Reading checks the fixed positions first, then an
 * optional fraction, then the zone, and leaves the calendar to std::chrono. Both directions hold
 * to the same range of seconds, so a text written here reads back as the same value.
 */
#include "internal/platform/time/time.h"

#include <cassert>

namespace hollowmark::platform {
namespace {

// Takes exactly n digits, with no sign or space. On false `out` may hold a part of the number, so
// callers drop it.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Writes `v` (0 <= v < 10^n) as exactly n digits, zeros in front; returns the end.
char* PutDigits(uint32_t v, int n, char* p) {
  // Filled from the right, since v % 10 yields the last digit first: 7 with n = 2 gives "07".
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// The fraction of a second with 0, 3, 6 or 9 digits, as much as it needs.
char* PutFraction(int32_t nanos, char* p) {
  if (nanos == 0) return p;
  *p++ = '.';
  // The coarsest unit that divides evenly wins: 120,000,000 gives ".120", 120,000 gives ".000120"
  // and 5 gives ".000000005".
  if (nanos % 1000000 == 0) return PutDigits(static_cast<uint32_t>(nanos / 1000000), 3, p);
  if (nanos % 1000 == 0) return PutDigits(static_cast<uint32_t>(nanos / 1000), 6, p);
  return PutDigits(static_cast<uint32_t>(nanos), 9, p);
}

}  // namespace

UnixTime ToUnix(Time t) {
  auto us = t.time_since_epoch().count();
  // Division truncates towards zero: -1 us gives 0 seconds and rest -1, which the branch below
  // turns into -1 second and 999,999 us.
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

void AppendFraction(int32_t nanos, std::string& out) {
  assert(nanos >= 0 && nanos <= 999999999);
  // A point and nine digits fill it exactly; there is no terminator, so the length comes from the
  // returned pointer.
  char buf[10];
  out.append(buf, static_cast<size_t>(PutFraction(nanos, buf) - buf));
}

std::optional<int32_t> ParseFraction(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Scales to nanoseconds by the places not written: "5" is multiplied by ten eight times.
  for (size_t i = digits.size(); i < 9; ++i) v *= 10;
  return v;
}

bool AppendRfc3339(UnixTime t, std::string& out) {
  // Checked before anything is written: PutDigits would cut a year of five digits to its last
  // four.
  if (t.seconds < kMinTimestampSeconds || t.seconds > kMaxTimestampSeconds || t.nanos < 0 ||
      t.nanos > 999999999) {
    return false;
  }
  using namespace std::chrono;
  // Rounds down for times before 1970 as well: -1 gives day -1 and rest 86399, which is 23:59:59
  // on 1969-12-31.
  int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  int64_t rest = t.seconds - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  // Years 1..9999 only, by the range above: always four digits. The text is
  // put together on the stack and appended at once.
  char buf[32];
  char* p = PutDigits(static_cast<uint32_t>(static_cast<int>(ymd.year())), 4, buf);
  *p++ = '-';
  p = PutDigits(static_cast<unsigned>(ymd.month()), 2, p);
  *p++ = '-';
  p = PutDigits(static_cast<unsigned>(ymd.day()), 2, p);
  *p++ = 'T';
  p = PutDigits(static_cast<uint32_t>(rest / 3600), 2, p);
  *p++ = ':';
  p = PutDigits(static_cast<uint32_t>(rest / 60 % 60), 2, p);
  *p++ = ':';
  p = PutDigits(static_cast<uint32_t>(rest % 60), 2, p);
  p = PutFraction(t.nanos, p);
  *p++ = 'Z';
  out.append(buf, static_cast<size_t>(p - buf));
  return true;
}

std::optional<std::string> FormatRfc3339(UnixTime t) {
  std::string out;
  // The longest text: 19 characters to the seconds, 10 of fraction and the "Z".
  out.reserve(30);
  if (!AppendRfc3339(t, out)) return std::nullopt;
  return out;
}

std::optional<UnixTime> ParseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest text has 20 characters, so after the size test every fixed index up to s[19] is
  // in bounds.
  if (s.size() < 20 || !ParseDigits(s, 0, 4, year) || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // A point with no digits after it arrives here as an empty text and is refused, as are ten
    // digits or more.
    auto frac = ParseFraction(s.substr(pos + 1, end - pos - 1));
    if (!frac) return std::nullopt;
    nanos = *frac;
    pos = end;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return std::nullopt;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The size is compared first, which keeps s[pos + 3] and the minutes in bounds and rules out
    // trailing text.
    if (pos + 6 != s.size() || !ParseDigits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC for "+", so the offset is subtracted below: 01:13:20+03:00 is
    // 22:13:20 of the day before.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years, so February 30 fails here. A leap second written as
  // 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int64_t secs = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  // Only the UTC value counts: 0001-01-01T00:00:00+01:00 has a valid date but lies an hour before
  // the minimum.
  if (secs < kMinTimestampSeconds || secs > kMaxTimestampSeconds) return std::nullopt;
  return UnixTime{secs, nanos};
}

}  // namespace hollowmark::platform
