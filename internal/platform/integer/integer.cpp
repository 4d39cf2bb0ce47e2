/*
 * Turns integer text into a 64-bit value limited to a chosen bit width. ParseInt strips one sign
 * and hands the rest to ParseUint, which picks the radix and reads the digits; ParseInt then
 * applies the signed limits. The width is checked by assert only.
 */
#include "internal/platform/integer/integer.h"

#include <cassert>
#include <limits>

namespace hollowmark::platform::integer {

Parsed<uint64_t> ParseUint(std::string_view s, Base base, int bits) {
  assert(bits >= 1 && bits <= 64);
  if (s.empty()) return std::unexpected(Failure::kSyntax);
  unsigned radix = 10;
  if (base == Base::kPrefixed && s[0] == '0') {
    // A prefix needs a digit after it: "0x" alone takes the octal branch, where the x is refused.
    // The 0x20 bit folds upper case to lower.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') {
      radix = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      radix = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      radix = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves no digits, and the loop then yields 0.
      radix = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  for (char c : s) {
    const char lower = static_cast<char>(c | 0x20);
    unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                 : lower >= 'a' && lower <= 'z' ? static_cast<unsigned>(lower - 'a' + 10)
                                                : 99;
    if (d >= radix) return std::unexpected(Failure::kSyntax);
    // Like strconv, the first digit that overflows ends the reading. A digit
    // may exceed `max` itself (a 7 at 2 bits): max - d must not wrap.
    if (d > max || n > (max - d) / radix) return std::unexpected(Failure::kRange);
    n = n * radix + d;
  }
  return n;
}

Parsed<int64_t> ParseInt(std::string_view s, Base base, int bits) {
  assert(bits >= 1 && bits <= 64);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto n = ParseUint(s, base, bits);
  if (!n) return std::unexpected(n.error());
  // The negative side reaches one further: at 8 bits the cutoff is 128, so -128 passes and 128
  // does not.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if ((!negative && *n >= cutoff) || (negative && *n > cutoff)) return std::unexpected(Failure::kRange);
  // Negating while unsigned wraps cleanly, so 2^63 becomes the smallest int64_t without signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - *n) : static_cast<int64_t>(*n);
}

std::string_view Reason(Failure f) { return f == Failure::kSyntax ? "invalid syntax" : "value out of range"; }

}  // namespace hollowmark::platform::integer
