#pragma once

#include <string>
#include <string_view>

namespace hollowmark::platform::base64 {

enum class Alphabet {
  kStandard,  // "+" and "/"
  kUrl,       // "-" and "_"
};

// The base64 form of `data`, with "=" padding to a multiple of four or without.
std::string Encode(std::string_view data, Alphabet alphabet, bool pad);

}  // namespace hollowmark::platform::base64
