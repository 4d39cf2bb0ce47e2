/*
 * Turns text into integers of a given bit width, reporting failures as values. The signed reader
 * strips one sign and hands the rest to the unsigned reader, which settles base, digits and full
 * width; the signed one then checks the result against its own half of that range.
 */
#include "internal/platform/integer/integer.h"

#include <cassert>
#include <charconv>
#include <limits>

namespace hollowmark::platform::integer {

Parsed<uint64_t> ParseUint(std::string_view s, Base base, int bits) {
  assert(bits >= 1 && bits <= 64);
  if (s.empty()) return std::unexpected(Failure::kSyntax);
  unsigned radix = 10;
  if (base == Base::kPrefixed && s[0] == '0') {
    // A lettered prefix needs something after it, hence three characters; the OR with 0x20 folds
    // "X" to "x". A bare "0x" falls to the octal branch, where the "x" left over is a syntax
    // failure.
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
      radix = 8;
      s.remove_prefix(1);
    }
  }
  // "0" alone is the octal prefix and nothing after it.
  if (s.empty()) return uint64_t{0};
  // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, static_cast<int>(radix));
  // Like strconv, the first digit that overflows ends the reading: digits
  // beyond the width are out of range whatever follows them.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > max)) {
    return std::unexpected(Failure::kRange);
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected(Failure::kSyntax);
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
  // For 8 bits the cutoff is 128: "-128" passes, "128" is out of range.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if ((!negative && *n >= cutoff) || (negative && *n > cutoff)) return std::unexpected(Failure::kRange);
  // Negated while still unsigned, since the lowest value has no positive counterpart in int64_t.
  return negative ? static_cast<int64_t>(0 - *n) : static_cast<int64_t>(*n);
}

std::string_view Reason(Failure f) { return f == Failure::kSyntax ? "invalid syntax" : "value out of range"; }

}  // namespace hollowmark::platform::integer
