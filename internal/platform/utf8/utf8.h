#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Decoding and encoding UTF-8, one character at a time. Pure functions.
namespace hollowmark::platform::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// A decoded character. `size` is at least 1; for bytes that do not form valid
// UTF-8 `valid` is false, `value` is U+FFFD and `size` covers the longest
// invalid prefix of a sequence (one replacement character per maximal
// subpart, as Unicode recommends).
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

// Decodes the character at the start of a non-empty `s`.
Rune DecodeRune(std::string_view s);

// Whether all of `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF), as protobuf demands of string fields.
bool Valid(std::string_view s);

// The number of characters of `s`, each invalid sequence counting as the one
// replacement character DecodeRune makes of it.
std::size_t Length(std::string_view s);

// Appends `r` (a Unicode scalar value) encoded as UTF-8.
void AppendRune(std::string& out, char32_t r);

}  // namespace hollowmark::platform::utf8
