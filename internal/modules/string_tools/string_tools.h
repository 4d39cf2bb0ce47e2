#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/utf8/utf8.h"

// Pure functions over UTF-8 text. Stateless and safe to call from any thread.
namespace hollowmark::string_tools {

// Turns an uploaded file name into an object name made only of "a"-"z",
// "0"-"9" and "_": lower-cased, Russian letters transliterated, spaces made
// "_", everything else dropped, runs of "_" collapsed and "_" trimmed from
// both ends. May be empty.
std::string Transliterate(std::string_view name);

// UTF-8 helpers shared by the text modules.

using platform::utf8::AppendRune;
using platform::utf8::DecodeRune;
using platform::utf8::Rune;

// Unicode white space: the ASCII controls \t \n \v \f \r, U+0085 and the
// space, line and paragraph separators.
bool IsSpace(char32_t r);

// `s` without white space at both ends. Bytes that are not valid UTF-8 are
// never white space.
std::string_view TrimSpace(std::string_view s);

// Simple (one-to-one) Unicode lower-case mapping.
char32_t ToLowerRune(char32_t r);

// Lower-cases every character; bytes that are not valid UTF-8 are kept.
std::string ToLower(std::string_view s);

// An e-mail address as accounts are stored and looked up by: trimmed of white
// space at both ends and lower-cased.
std::string NormalizeEmail(std::string_view email);

}  // namespace hollowmark::string_tools
