/*
 * Reads the cells of a libpq result as text, integers, booleans, times and text arrays, whether a
 * column came in binary or in text form. The accessors ask for the column's format and then decode
 * big-endian bytes or parse characters; GetTime and GetTextArray go through GetText for the text
 * form. Text made from a binary value has no bytes in the result to point at, so it is stored in
 * `rendered_`, and the views GetText returns depend on that list or on the result staying alive.
 */
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/pg/pg.h"
#include "internal/platform/pg/types.h"

namespace hollowmark::platform::pg {
namespace {

// Seconds from the Unix epoch to PostgreSQL's, 2000-01-01.
constexpr int64_t kPgEpochSeconds = 946684800;

// Folds the bytes most significant first: 00 00 01 02 gives 258. An empty view, which is what a
// NULL cell yields, gives 0. The result is unsigned, so callers cast it to the column's width to
// get the sign back.
uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// A binary timestamptz as the server writes it in text with TimeZone=UTC and
// DateStyle ISO: "2023-11-14 22:13:20.12+00", "0044-03-15 00:00:00+00 BC".
std::string TimestamptzText(int64_t micros) {
  // The two extreme values stand for the infinities and must be caught before the epoch shift
  // below, which would overflow for INT64_MAX.
  if (micros == INT64_MAX) return "infinity";
  if (micros == INT64_MIN) return "-infinity";
  Time t{std::chrono::microseconds(micros) + std::chrono::seconds(kPgEpochSeconds)};
  // floor and not a truncating cast: one second before 1970 must give 1969-12-31 with 23:59:59
  // left over, not a negative time of day.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms{t - days};
  // The chrono calendar has a year 0, which is 1 BC. So year -43 prints as 1 - (-43) = 44 with "
  // BC" at the end.
  int year = static_cast<int>(ymd.year());
  const bool bc = year <= 0;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", bc ? 1 - year : year,
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto us = hms.subseconds().count(); us != 0) {
    // Padding to six digits keeps the leading zeros before the trailing ones go: 5000 becomes
    // "005000", then ".005". The trimming loop stops because `us` is not 0.
    std::string frac = fmt::format("{:06}", us);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += "+00";
  if (bc) out += " BC";
  return out;
}

}  // namespace

Rows::Rows(std::shared_ptr<pg_result> res) : res_(std::move(res)) {
  if (Binary()) rendered_ = std::make_shared<std::vector<std::unique_ptr<std::string>>>();
}
bool Rows::Binary() const { return PQbinaryTuples(res_.get()) == 1; }
bool Rows::BinaryAt(int col) const { return PQfformat(res_.get(), col) == 1; }
int Rows::Count() const { return PQntuples(res_.get()); }
int Rows::Columns() const { return PQnfields(res_.get()); }
// PQcmdTuples gives an empty string for commands that have no row count; from_chars then leaves
// `v` at 0.
int64_t Rows::Affected() const {
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}
bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) == 1; }
namespace {
// The view points into the result's own memory. The length is passed along because binary values
// may contain zero bytes. A NULL cell gives an empty view.
std::string_view Value(const pg_result* res, int row, int col) {
  return {PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col))};
}
}  // namespace

// NULL and the empty string both come back empty, so a caller that must tell them apart asks
// IsNull.
std::string_view Rows::GetText(int row, int col) const {
  std::string_view v = Value(res_.get(), row, col);
  const Oid type = PQftype(res_.get(), col);
  if (!BinaryAt(col) || TakesRawText(type) || IsNull(row, col)) return v;
  std::string text;
  switch (type) {
    case kBool: text.push_back(GetBool(row, col) ? 't' : 'f'); break;
    case kTimestamptz: text = TimestamptzText(static_cast<int64_t>(BigEndian(v))); break;
    default: text = std::to_string(GetInt(row, col)); break;
  }
  // Each string has its own allocation, so views handed out earlier stay valid when the vector
  // grows and moves its pointers.
  return *rendered_->emplace_back(std::make_unique<std::string>(std::move(text)));
}
// Has no error path: NULL, text that does not start with a number and text out of range all give
// 0.
int64_t Rows::GetInt(int row, int col) const {
  std::string_view s = Value(res_.get(), row, col);
  if (BinaryAt(col)) {
    switch (PQftype(res_.get(), col)) {
      case kInt8: return static_cast<int64_t>(BigEndian(s));
      // Narrowing comes before widening so that the sign is right: ff ff ff fe is 4294967294
      // unsigned, -2 as int32_t, and stays -2 as int64_t.
      case kInt4: return static_cast<int32_t>(static_cast<uint32_t>(BigEndian(s)));
      case kInt2: return static_cast<int16_t>(static_cast<uint16_t>(BigEndian(s)));
      default: break;  // a text: the same bytes as in text form
    }
  }
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}
bool Rows::GetBool(int row, int col) const {
  std::string_view s = Value(res_.get(), row, col);
  if (BinaryAt(col) && PQftype(res_.get(), col) == kBool) return s.size() == 1 && s[0] != 0;
  return s == "t";
}

Result<Time> Rows::GetTime(int row, int col) const {
  if (BinaryAt(col) && PQftype(res_.get(), col) == kTimestamptz) {
    std::string_view b = Value(res_.get(), row, col);
    if (b.size() != 8) return Fail("cannot parse timestamp \"\"");  // NULL
    const auto micros = static_cast<int64_t>(BigEndian(b));
    if (micros == INT64_MAX || micros == INT64_MIN) {
      return Fail(fmt::format("cannot parse timestamp \"{}\"", TimestamptzText(micros)));
    }
    return Time(std::chrono::microseconds(micros) + std::chrono::seconds(kPgEpochSeconds));
  }
  // "YYYY-MM-DD HH:MM:SS[.ffffff]+00[:MM[:SS]]", possibly with " BC".
  std::string_view s = GetText(row, col);
  const std::string_view orig = s;
  auto bad = [&] { return Fail(fmt::format("cannot parse timestamp \"{}\"", orig)); };
  // Takes up to `max_digits` digits off the front of `s` and fails when there are none. Nine
  // digits, the largest limit used, still fit an int.
  auto num = [&](size_t max_digits, int& out) {
    size_t n = 0;
    out = 0;
    while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
    s.remove_prefix(n);
    return n > 0;
  };
  auto expect = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(9, y) || !expect('-') || !num(2, mo) || !expect('-') || !num(2, d) || !expect(' ') ||
      !num(2, h) || !expect(':') || !num(2, mi) || !expect(':') || !num(2, sec)) {
    return bad();
  }
  int64_t micros = 0;
  // Scales the fraction to microseconds: ".12" reads 12 and is multiplied up to 120000. Digits
  // after the sixth are consumed but dropped.
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    int digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (digits < 6) micros = micros * 10 + (s[0] - '0');
      ++digits;
      s.remove_prefix(1);
    }
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offset_seconds = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0, os = 0;
    if (!num(2, oh)) return bad();
    // A missing colon is fine, since minutes and seconds are optional; a colon without digits
    // after it is an error.
    if (expect(':') && !num(2, om)) return bad();
    if (expect(':') && !num(2, os)) return bad();
    offset_seconds = sign * (oh * 3600 + om * 60 + os);
  }
  // Undoes the year shift of TimestamptzText: 44 BC becomes year -43.
  if (s == " BC") {
    y = 1 - y;
    s = {};
  }
  if (!s.empty()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad();
  return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec) + std::chrono::microseconds(micros) -
         std::chrono::seconds(offset_seconds);
}

// Parses an array literal such as {a,"b,c"}. A NULL column gives an empty vector, as "{}" does.
Result<std::vector<std::string>> Rows::GetTextArray(int row, int col) const {
  std::vector<std::string> out;
  if (IsNull(row, col)) return out;
  std::string_view s = GetText(row, col);
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') {
    return Fail(fmt::format("cannot parse array \"{}\"", s));
  }
  s = s.substr(1, s.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    std::string item;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the item.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item += s[i++];
      }
      ++i;  // closing quote
    } else {
      while (i < s.size() && s[i] != ',') item += s[i++];
    }
    // A bare NULL element is left out, while a quoted "NULL" is the four-letter text and is kept.
    if (quoted || item != "NULL") out.push_back(std::move(item));
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

}  // namespace hollowmark::platform::pg
