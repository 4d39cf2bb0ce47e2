// ParseDuration against a plain reference: the same grammar, the value worked
// out exactly in 128 bits. The parser scales fractions through a double, so
// its value may differ from the exact one by a nanosecond or so per term.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/platform/duration/duration.h"

namespace {

using hollowmark::platform::ParseDuration;

struct Reference {
  __int128 ns;  // exact, fractions cut towards zero per term
  int terms;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<__int128> UnitNs(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// nullopt when the text is not a duration at all; values of any size.
std::optional<Reference> Parse(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Reference{0, 0};
  if (s.empty()) return std::nullopt;
  constexpr __int128 kCap = __int128{1} << 70;  // beyond int64; times a unit still far from overflow
  Reference r{0, 0};
  while (!s.empty()) {
    __int128 whole = 0;
    size_t digits = 0;
    while (!s.empty() && IsDigit(s[0])) {
      if (whole < kCap) whole = whole * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    __int128 frac = 0, scale = 1;
    size_t frac_digits = 0;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) {
        if (frac_digits < 19) {
          frac = frac * 10 + (s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        ++frac_digits;
      }
    }
    if (digits == 0 && frac_digits == 0) return std::nullopt;
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    auto unit = UnitNs(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);
    if (whole >= kCap) whole = kCap;
    r.ns += whole * *unit + frac * *unit / scale;
    if (r.ns > kCap) r.ns = kCap;
    ++r.terms;
  }
  if (neg) r.ns = -r.ns;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = ParseDuration(text);
  auto want = Parse(text);
  if (!want) {
    if (got) std::abort();  // accepted what is no duration
    return 0;
  }
  constexpr __int128 kMin = -(__int128{1} << 63), kMax = (__int128{1} << 63) - 1;
  const __int128 slack = 2 * want->terms;
  if (got) {
    __int128 diff = __int128{got->count()} - want->ns;
    if (diff < -slack || diff > slack) std::abort();  // wrong value
  } else {
    // Refused a duration: only right when it is out of range.
    if (want->ns >= kMin + slack && want->ns <= kMax - slack) std::abort();
  }
  return 0;
}
