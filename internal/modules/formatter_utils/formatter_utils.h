#pragma once

#include <string>
#include <string_view>

// Tidies names and texts that an author enters, before they are stored.
// Pure functions, safe from any thread.
namespace hollowmark::formatter_utils {

// Trims white space at both ends and turns a leading "--" into an em dash.
std::string FormatString(std::string_view name);

// Trims every line, turns a leading "--" into an em dash and indents every
// non-empty line after the first by four spaces (the first only when it opens
// with a dash). Lines are joined by "\n" with no break at the end; "\r\n"
// counts as one break. Lines of any length are kept.
std::string FormatText(std::string_view text);

}  // namespace hollowmark::formatter_utils
