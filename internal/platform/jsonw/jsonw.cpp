#include "internal/platform/jsonw/jsonw.h"

#include <array>
#include <cstdint>

namespace hollowmark::platform::jsonw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at the front of `s`, or 0 and in
// `bad` the length of the maximal invalid subpart there.
size_t ValidSequence(std::string_view s, char32_t& cp, size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      bad = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) {
      bad = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

void Escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escaping escaping) {
  const bool html = escaping == Escaping::kHtmlSafe;
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == '"' || b == '\\' || (html && (b == '<' || b == '>' || b == '&'))) {
        flush();
        Escape(out, b);
        start = ++i;
      } else {
        ++i;
      }
      continue;
    }
    char32_t cp = 0;
    size_t bad = 0;
    size_t n = ValidSequence(s.substr(i), cp, bad);
    if (n == 0 || (html && (cp == 0x2028 || cp == 0x2029))) {
      flush();
      out += n == 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n == 0 ? bad : n;
      start = i;
    } else {
      i += n;
    }
  }
  flush();
  out.push_back('"');
}

}  // namespace hollowmark::platform::jsonw
