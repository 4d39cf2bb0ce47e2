/*
 * Writes C++ values as text that PostgreSQL can parse; none of these functions gives a null Param.
 */
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/pg/pg.h"

namespace hollowmark::platform::pg {

Param Text(std::string_view v) { return std::string(v); }
Param Int(int64_t v) { return std::to_string(v); }
Param Bool(bool v) { return std::string(v ? "true" : "false"); }

Param TimeParam(Time v) {
  // Rounding down keeps the time of day positive before 1970: one second before the epoch is
  // 1969-12-31 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(v);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms{v - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Each element is quoted, so commas, braces, empty strings and the word NULL stay plain text: a"b
// becomes {"a\"b"}. No elements give {}.
Param TextArray(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Numbers need no quotes: 1 and -2 give {1,-2}.
Param IntArray(const std::vector<int64_t>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(v[i]);
  }
  out += '}';
  return out;
}

}  // namespace hollowmark::platform::pg
