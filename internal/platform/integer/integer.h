#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

// Integer text as Go's strconv reads it, the one home for the gateway's path,
// query and header values and for protojson's bare texts. std::from_chars
// reads the digits; the sign and the base prefixes, which it does not take,
// are read here. Pure functions.
namespace hollowmark::platform::integer {

enum class Base {
  kDecimal,   // digits only
  kPrefixed,  // "0x" hexadecimal, "0o" or a leading "0" octal, "0b" binary, else decimal
};

enum class Failure {
  kSyntax,  // not a number in that base, or an empty text
  kRange,   // a number, but not of the given width
};

template <typename T>
using Parsed = std::expected<T, Failure>;

// An optional "+" or "-", then the digits. `bits` (1..64) is the width: 32
// takes -2^31..2^31-1. No spaces, no "_" separators.
Parsed<int64_t> ParseInt(std::string_view text, Base base, int bits);
// The digits alone, no sign at all; 0..2^bits-1.
Parsed<uint64_t> ParseUint(std::string_view text, Base base, int bits);

// "invalid syntax" or "value out of range", in strconv's words.
std::string_view Reason(Failure f);

}  // namespace hollowmark::platform::integer
