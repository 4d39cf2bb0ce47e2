#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error/error.h"

namespace hollowmark::platform::dotenv {

// Parses the text of a .env file: KEY=VALUE lines, blank lines and # comments,
// an optional leading "export", values bare (trailing " # comment" dropped),
// in single quotes (taken literally) or in double quotes (\n, \t, \", \\ and
// \$ escapes; may span lines). Pairs come in file order.
Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text);

// Reads the file and sets every variable that the environment does not
// already have. A missing or unreadable file is an error, which start-up ignores.
Result<void> Load(const std::string& path);

}  // namespace hollowmark::platform::dotenv
