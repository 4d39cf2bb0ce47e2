#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error/error.h"

// Base64 text (RFC 4648), both ways. Pure functions. Abseil writes it; the
// reading is ours, since Abseil's decoders skip white space, take text whose
// spare bits are set and keep to one alphabet, where the API's rules below
// do otherwise.
namespace hollowmark::platform::base64 {

enum class Alphabet {
  kStandard,  // "+" and "/"
  kUrl,       // "-" and "_"
};

// The base64 form of `data`, with "=" padding to a multiple of four or without.
std::string Encode(std::string_view data, Alphabet alphabet, bool pad);

// What a decoder accepts.
struct Decoding {
  bool standard_chars;   // "+" and "/"
  bool url_chars;        // "-" and "_"
  bool padding;          // up to two "=" that complete a group of four
  bool zero_spare_bits;  // the bits of the last character beyond the data must be 0
};

// The API's bytes: either alphabet (even mixed), padded or not; spare bits ignored.
inline constexpr Decoding kAnyForm{true, true, true, false};
// A token segment: unpadded base64url, one accepted text for every byte string.
inline constexpr Decoding kCanonicalUrl{false, true, false, true};

// The bytes that `text` encodes; fails with "illegal base64 data" on any text
// that `how` does not accept.
Result<std::string> Decode(std::string_view text, const Decoding& how);

}  // namespace hollowmark::platform::base64
