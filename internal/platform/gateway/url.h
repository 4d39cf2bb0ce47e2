#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error/error.h"

// The URL texts of a request: its path segments and its query (or form) pairs.
namespace hollowmark::platform::gateway {

// The parts of `s` between each `sep`: n separators give n+1 parts.
std::vector<std::string_view> Split(std::string_view s, char sep);

// %XX escapes decoded (and "+" as a space when `plus_is_space`); nullopt for a
// malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// The decoded segments of a path after its leading "/". The path is split on
// its encoded form first, so that %2F stays inside its segment.
Result<std::vector<std::string>> PathSegments(std::string_view path);

// Values by decoded key, in order of appearance per key.
using Params = std::map<std::string, std::vector<std::string>>;

// Adds the pairs of a query string or form body ("a=1&b=x+y") to `out`;
// pairs with an empty key are skipped.
Result<void> ParseQuery(std::string_view query, Params& out);

}  // namespace hollowmark::platform::gateway
