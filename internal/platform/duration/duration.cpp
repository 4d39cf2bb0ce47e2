/*
 * Turns a duration text into a signed count of nanoseconds. The sign is taken off first, then a
 * loop eats one number and its unit per pass from the front of the view and adds the product to an
 * unsigned total, which gets its sign back at the end. Sums are held to 2^63 along the way, so the
 * 64-bit arithmetic does not wrap.
 */
#include "internal/platform/duration/duration.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace hollowmark::platform {
namespace {

// One more than the largest int64_t: the magnitude of the smallest one, which only a negative
// duration may reach.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view orig) {
  return Error("time: invalid duration \"" + std::string(orig) + "\"");
}

// Leading digits as an integer; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Past this check x * 10 + 9 is at most 2^63 + 1, which fits in 64 bits for the comparison
    // below.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading digits as a fraction x / scale; digits past the precision are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still consumed, so that the unit comes next in s.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

constexpr std::array<std::pair<std::string_view, uint64_t>, 9> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Fail(Invalid(orig));
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // A digit on either side of the dot is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(Invalid(orig));

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Fail("time: missing unit in duration \"" + std::string(orig) + "\"");
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& [name, value] : kUnits) {
      if (name == u) unit = value;
    }
    if (unit == 0) {
      return Fail("time: unknown unit \"" + std::string(u) + "\" in duration \"" +
                  std::string(orig) + "\"");
    }
    if (v > kLimit / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * (3.6e12 / 10) = 1.8e12 ns joins the 3.6e12 from
      // the whole part.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(Invalid(orig));
    }
    // Both are at most 2^63, so the sum is checked before it can wrap to 0.
    if (v > kLimit - total) return Fail(Invalid(orig));
    total += v;
  }
  // Negating while unsigned keeps 2^63 valid: 0 - 2^63 wraps to 2^63, which the cast turns into
  // INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace hollowmark::platform
