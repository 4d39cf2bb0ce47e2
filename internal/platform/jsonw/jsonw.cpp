#include "internal/platform/jsonw/jsonw.h"

#include <array>

#include "internal/platform/utf8/utf8.h"

namespace hollowmark::platform::jsonw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a byte asks of the writer: nothing (copied as it stands), an escape,
// an escape in HTML-safe texts only, or a look at the UTF-8 sequence it begins.
enum Class : unsigned char { kCopy, kEscape, kHtml, kLead };

constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kEscape;
  t['"'] = t['\\'] = kEscape;
  t['<'] = t['>'] = t['&'] = kHtml;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kLead;
  return t;
}();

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
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    const unsigned char b = p[i];
    switch (kClass[b]) {
      case kCopy:
        ++i;
        continue;
      case kHtml:
        if (!html) {
          ++i;
          continue;
        }
        [[fallthrough]];
      case kEscape:
        flush();
        Escape(out, b);
        start = ++i;
        continue;
      default:
        break;
    }
    // Two-byte sequences (Cyrillic, Greek, most accented Latin) checked in
    // place; longer ones, and every invalid byte, by the decoder.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    const utf8::Rune r = utf8::DecodeRune(s.substr(i));
    if (!r.valid || (html && (r.value == 0x2028 || r.value == 0x2029))) {
      flush();
      out += !r.valid ? "\\ufffd" : r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
    } else {
      i += r.size;
    }
  }
  flush();
  out.push_back('"');
}

}  // namespace hollowmark::platform::jsonw
