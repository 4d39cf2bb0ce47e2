/*
 * Cuts the path and query of a request into decoded strings. Both parsers split the encoded text
 * first and decode the pieces afterwards, so an escaped separator stays part of its piece.
 */
#include "internal/platform/gateway/url.h"

#include <cassert>

#include <fmt/format.h>

namespace hollowmark::platform::gateway {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%41", i + 2 is 2 and the size 3, which passes;
      // "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::vector<std::string>> PathSegments(std::string_view path) {
  assert(!path.empty() && path.front() == '/');
  std::vector<std::string> segs;
  // The path "/" gives one empty segment, and a trailing slash adds an empty last one.
  for (std::string_view raw : Split(path.substr(1), '/')) {
    auto s = PercentDecode(raw, false);
    if (!s) return Fail(fmt::format("invalid URL escape in \"{}\"", raw));
    segs.push_back(std::move(*s));
  }
  return segs;
}

// Pairs stored ahead of a malformed one stay in `out`, so after a failure it may be partly filled.
Result<void> ParseQuery(std::string_view query, Params& out) {
  if (query.empty()) return {};
  for (std::string_view pair : Split(query, '&')) {
    if (pair.empty()) continue;
    // Splits at the first "=": "a=b=c" gives a the value "b=c", and "a" alone gets an empty value.
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return Fail(fmt::format("invalid URL escape in \"{}\"", pair));
    if (key->empty()) continue;
    out[*key].push_back(std::move(*value));
  }
  return {};
}

}  // namespace hollowmark::platform::gateway
