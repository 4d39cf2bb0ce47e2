#include "internal/platform/base64/base64.h"

#include <cstdint>

#include <absl/strings/escaping.h>

namespace hollowmark::platform::base64 {
namespace {

int Value(char c, const Decoding& how) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (how.standard_chars && c == '+') return 62;
  if (how.standard_chars && c == '/') return 63;
  if (how.url_chars && c == '-') return 62;
  if (how.url_chars && c == '_') return 63;
  return -1;
}

}  // namespace

std::string Encode(std::string_view data, Alphabet alphabet, bool pad) {
  // Abseil pads the standard alphabet's text and leaves the URL one bare.
  // Debian's Abseil has a string_view of its own.
  const absl::string_view in(data.data(), data.size());
  std::string out = alphabet == Alphabet::kUrl ? absl::WebSafeBase64Escape(in) : absl::Base64Escape(in);
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  } else {
    out.append((4 - out.size() % 4) % 4, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const Decoding& how) {
  auto illegal = [] { return Fail("illegal base64 data"); };
  std::string_view s = text;
  size_t pad = 0;
  // A third "=" stays in `s` and is refused later, because Value knows no such character.
  while (how.padding && !s.empty() && s.back() == '=' && pad < 2) {
    s.remove_suffix(1);
    ++pad;
  }
  // Padding completes a group of four; a lone character in a group is no byte.
  if ((pad > 0 && text.size() % 4 != 0) || s.size() % 4 == 1) return illegal();
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = Value(c, how);
    if (v < 0) return illegal();
    // Over a group of four characters, `bits` ends at 6, 4, 2 and 0, so 24 bits are ample and
    // older ones may fall out.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // "Zh" leaves the four bits 0001 and is refused here, while "Zg" leaves 0000 and passes.
  if (how.zero_spare_bits && (acc & ((1u << bits) - 1)) != 0) return illegal();
  return out;
}

}  // namespace hollowmark::platform::base64
