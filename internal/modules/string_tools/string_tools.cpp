#include "internal/modules/string_tools/string_tools.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace hollowmark::string_tools {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Transliteration of the lower-case Russian letters "а" (U+0430) to "я"
// (U+044F); "ё" (U+0451) and the space are handled beside it.
constexpr std::array<std::string_view, 32> replacer = {
    "a", "b", "v", "g", "d",  "e", "zh", "z", "i",   "y", "k", "l", "m",  "n",  "o",  "p",
    "r", "s", "t", "u", "f",  "h", "ts", "ch", "sh", "sch", "", "y", "",  "e",  "yu", "ya",
};

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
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
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {kReplacement, i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  if (r == 0x85 || r == 0xA0) return true;
  if (r < 0x1680 || r > 0x10FFFF) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
         cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!r.valid || !IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // The last character starts after at most three continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           IsContinuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    const Rune r = DecodeRune(s.substr(start));
    if (!r.valid || start + r.size != s.size() || !IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(ToLowerRune(b)));
      s.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(s);
    if (r.valid) {
      AppendRune(out, ToLowerRune(r.value));
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string Transliterate(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // A "_" is written only when something follows it: runs collapse and
  // neither end keeps one.
  bool underscore = false;
  auto put = [&](std::string_view piece) {
    for (char c : piece) {
      if (c == '_') {
        underscore = !out.empty();
        continue;
      }
      if (underscore) out.push_back('_');
      underscore = false;
      out.push_back(c);
    }
  };
  while (!name.empty()) {
    const Rune r = DecodeRune(name);
    name.remove_prefix(r.size);
    if (!r.valid) continue;
    const char32_t c = ToLowerRune(r.value);
    if (c >= 0x430 && c <= 0x44F) {
      put(replacer[c - 0x430]);
    } else if (c == 0x451) {  // ё
      put("yo");
    } else if (c == ' ') {
      put("_");
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    }
  }
  return out;
}

}  // namespace hollowmark::string_tools
