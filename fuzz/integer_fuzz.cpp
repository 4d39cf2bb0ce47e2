// The integer text parser against a plain reference. The first byte picks the
// base rules (digits only, or the 0x/0o/0b/leading-0 prefixes), the width
// (32 or 64 bits, or any of 1..64) and signed or unsigned; the rest is the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/platform/integer/integer.h"

namespace {

namespace integer = hollowmark::platform::integer;

struct Reference {
  bool syntax_ok = false;  // sign (signed only), prefix, at least one digit of the radix
  unsigned __int128 magnitude = 0;  // capped far above 2^64
  bool negative = false;
};

Reference Parse(std::string_view s, integer::Base base, bool is_signed) {
  Reference r;
  if (is_signed && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    r.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return r;
  unsigned radix = 10;
  if (base == integer::Base::kPrefixed && s[0] == '0') {
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      radix = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
      radix = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
      radix = 2;
      s.remove_prefix(2);
    } else {
      radix = 8;  // "0" alone is zero
      s.remove_prefix(1);
    }
  }
  constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(1) << 100;
  for (char c : s) {
    unsigned d = 99;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    if (d >= radix) return r;
    if (r.magnitude < kCap) r.magnitude = r.magnitude * radix + d;
  }
  r.syntax_ok = true;
  return r;
}

[[noreturn]] void Broken(const char* what, std::string_view text, int bits) {
  std::fprintf(stderr, "%s: \"%.*s\" at %d bits\n", what, static_cast<int>(text.size()), text.data(),
               bits);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto base = (pick & 1) ? integer::Base::kPrefixed : integer::Base::kDecimal;
  const bool is_signed = (pick & 2) != 0;
  // Mostly the widths the API has; now and then any other.
  const int bits = (pick & 4) ? ((pick & 8) ? 64 : 32) : 1 + (pick >> 4) * 4 + (pick & 3);

  const Reference want = Parse(text, base, is_signed);
  using U = unsigned __int128;
  // The largest magnitude of the width: 2^bits-1 unsigned, 2^(bits-1)-1 or 2^(bits-1) signed.
  const U max_unsigned = (static_cast<U>(1) << bits) - 1;
  const U max_positive = (static_cast<U>(1) << (bits - 1)) - 1;
  const U max_negative = static_cast<U>(1) << (bits - 1);
  const U limit = !is_signed ? max_unsigned : want.negative ? max_negative : max_positive;
  const bool in_range = want.magnitude <= limit;

  std::optional<integer::Failure> failure;
  U magnitude = 0;
  bool negative = false;
  if (is_signed) {
    auto got = integer::ParseInt(text, base, bits);
    if (got) {
      negative = *got < 0;
      magnitude = negative ? static_cast<U>(-static_cast<__int128>(*got)) : static_cast<U>(*got);
    } else {
      failure = got.error();
    }
  } else {
    auto got = integer::ParseUint(text, base, bits);
    if (got) {
      magnitude = *got;
    } else {
      failure = got.error();
    }
  }

  if (!failure) {
    if (!want.syntax_ok) Broken("accepted what is no number", text, bits);
    if (!in_range) Broken("accepted a number out of range", text, bits);
    if (magnitude != want.magnitude || (magnitude != 0 && negative != want.negative)) {
      Broken("read a wrong value", text, bits);
    }
    return 0;
  }
  if (want.syntax_ok && in_range) Broken("refused a number of the width", text, bits);
  // Reading stops at the first digit that overflows, so a bad character after
  // it is reported as out of range; a number all of valid digits never is a
  // syntax error.
  if (want.syntax_ok && *failure != integer::Failure::kRange) Broken("out of range, said syntax", text, bits);
  return 0;
}
