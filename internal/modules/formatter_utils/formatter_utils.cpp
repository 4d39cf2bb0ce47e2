/*
 * Both functions trim through string_tools and share AppendDashed, which writes straight into the
 * output and swaps an opening "--" for the dash. FormatText eats the text as a shrinking view,
 * line by line, and puts each break before the next line, so a final line break in the input adds
 * none.
 */
#include "internal/modules/formatter_utils/formatter_utils.h"

#include "internal/modules/string_tools/string_tools.h"

namespace hollowmark::formatter_utils {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";  // U+2014
constexpr std::string_view kIndent = "    ";

void AppendDashed(std::string& out, std::string_view line) {
  if (line.starts_with("--")) {
    out.append(kEmDash);
    line.remove_prefix(2);
  }
  out.append(line);
}

bool StartsWithDash(std::string_view line) {
  return line.starts_with("--") || line.starts_with(kEmDash);
}

}  // namespace

std::string FormatString(std::string_view name) {
  std::string out;
  AppendDashed(out, string_tools::TrimSpace(name));
  return out;
}

std::string FormatText(std::string_view text) {
  std::string out;
  // Room for indents of four bytes a line; if lines average under 32 bytes the string may have to
  // grow.
  out.reserve(text.size() + text.size() / 8);
  bool first = true;
  while (!text.empty()) {
    // A line ends at "\n"; a final line without one counts, and a "\n" at the
    // very end starts no further line.
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = string_tools::TrimSpace(line);

    if (first) {
      if (StartsWithDash(line)) out.append(kIndent);
      first = false;
    } else {
      out.push_back('\n');
      if (!line.empty()) out.append(kIndent);
    }
    AppendDashed(out, line);
  }
  return out;
}

}  // namespace hollowmark::formatter_utils
