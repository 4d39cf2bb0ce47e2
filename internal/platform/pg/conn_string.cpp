/*
 * Takes pool_max_conns, which libpq does not know, out of a connection string and leaves the rest
 * to libpq's own parser. URL forms are cut at the '&' of their query, other strings are read as
 * key = value pairs, and both pass the number to take_max. What is kept is copied as written,
 * escapes included.
 */
#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "internal/platform/pg/pg.h"

namespace hollowmark::platform::pg {

Result<SplitConnString> SplitPoolOptions(std::string_view cs) {
  SplitConnString out;
  auto take_max = [&](std::string_view value) -> Result<void> {
    int v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be a number of at least 1: "8" passes, while "8x", "0" and an empty
    // value are refused.
    if (ec != std::errc() || p != value.data() + value.size() || v < 1) {
      return Fail(fmt::format("cannot parse pool_max_conns: invalid value \"{}\"", value));
    }
    out.max_conns = v;
    return {};
  };
  if (cs.starts_with("postgres://") || cs.starts_with("postgresql://")) {
    size_t q = cs.find('?');
    if (q == std::string_view::npos) {
      out.conn_string = std::string(cs);
      return out;
    }
    std::string kept;
    std::string_view query = cs.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      if (part.starts_with("pool_max_conns=")) {
        HM_RETURN_IF_ERROR(take_max(part.substr(15)));
        continue;
      }
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    out.conn_string = std::string(cs.substr(0, q));
    // "?pool_max_conns=5&sslmode=require" becomes "?sslmode=require"; with nothing kept, the '?'
    // goes as well.
    if (!kept.empty()) out.conn_string += "?" + kept;
    return out;
  }
  // key = value pairs; values bare or single-quoted, with backslash escapes.
  size_t i = 0;
  auto space = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < cs.size()) {
    while (i < cs.size() && space(cs[i])) ++i;
    if (i >= cs.size()) break;
    size_t start = i;
    while (i < cs.size() && !space(cs[i]) && cs[i] != '=') ++i;
    std::string_view key = cs.substr(start, i - start);
    while (i < cs.size() && space(cs[i])) ++i;
    if (i >= cs.size() || cs[i] != '=') {
      // Leave the error to libpq's parser, which words it.
      out.conn_string = std::string(cs);
      return out;
    }
    ++i;
    while (i < cs.size() && space(cs[i])) ++i;
    std::string value;
    if (i < cs.size() && cs[i] == '\'') {
      ++i;
      while (i < cs.size() && cs[i] != '\'') {
        if (cs[i] == '\\' && i + 1 < cs.size()) ++i;
        value += cs[i++];
      }
      // Without a closing quote this steps one past the end, which is why the copy below is capped
      // with std::min.
      ++i;
    } else {
      while (i < cs.size() && !space(cs[i])) {
        if (cs[i] == '\\' && i + 1 < cs.size()) ++i;
        value += cs[i++];
      }
    }
    if (key == "pool_max_conns") {
      HM_RETURN_IF_ERROR(take_max(value));
      continue;
    }
    if (!out.conn_string.empty()) out.conn_string += ' ';
    // The raw slice is kept, not the unescaped `value`, since libpq undoes quotes and escapes
    // itself.
    out.conn_string += cs.substr(start, std::min(i, cs.size()) - start);
  }
  return out;
}

}  // namespace hollowmark::platform::pg
