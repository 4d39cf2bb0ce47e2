#include "internal/platform/jsonw/jsonw.h"

#include "internal/platform/utf8/utf8.h"

namespace hollowmark::platform::jsonw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
