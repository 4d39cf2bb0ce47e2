/*
 * Trims, lower-cases and transliterates UTF-8 text one decoded character at a time. Bytes that do
 * not decode are treated differently by each function: `TrimSpace` stops at them, `ToLower` copies
 * them and `Transliterate` drops them.
 */
#include "internal/modules/string_tools/string_tools.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace hollowmark::string_tools {

namespace {


// Transliteration of the lower-case Russian letters "а" (U+0430) to "я"
// (U+044F); "ё" (U+0451) and the space are handled beside it.
constexpr std::array<std::string_view, 32> replacer = {
    "a", "b", "v", "g", "d",  "e", "zh", "z", "i",   "y", "k", "l", "m",  "n",  "o",  "p",
    "r", "s", "t", "u", "f",  "h", "ts", "ch", "sh", "sch", "", "y", "",  "e",  "yu", "ya",
};

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace


bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  if (r == 0x85 || r == 0xA0) return true;
  // No space separator lies between U+00A0 and U+1680, so most text avoids the table look-up. The
  // upper bound keeps the cast below in range.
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
    // The decoded character must end exactly at the end of the text; otherwise stray continuation
    // bytes would be cut off with it.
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
      // The lower-case form may take a different number of bytes, so the reserved size is only a
      // hint.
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
        // Only remembers the separator, and forgets it while nothing is written yet. "Привет
        // мир!" gives "privet_mir": two spaces leave one mark, written before the "m".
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
      // The range check matches the table's 32 entries: "ж" is U+0436, index 6, "zh". The hard and
      // soft signs map to empty text and leave a pending "_" pending.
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

// Lower-cases the whole address, including the part before the "@".
std::string NormalizeEmail(std::string_view email) { return ToLower(TrimSpace(email)); }

}  // namespace hollowmark::string_tools
