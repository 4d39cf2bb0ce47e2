/*
 * Recognises by full name the message types that have a JSON form of their own, and handles the
 * texts of two of them: Duration is written and read, Timestamp is read. FormatDuration and
 * ParseDuration hold seconds to the same bound on both sides of zero. Bad input comes back as a
 * failed Result.
 */
#include "internal/platform/protojson/wellknown.h"

#include <array>

#include <fmt/format.h>

namespace hollowmark::platform::protojson::detail {

WellKnown KindOf(const Descriptor* d) {
  const std::string& n = d->full_name();
  // rfind from position 0 is a prefix test, so types of other packages skip the comparisons below.
  if (n.rfind("google.protobuf.", 0) != 0) return WellKnown::kNone;
  if (n == "google.protobuf.Timestamp") return WellKnown::kTimestamp;
  if (n == "google.protobuf.Duration") return WellKnown::kDuration;
  if (n == "google.protobuf.Empty") return WellKnown::kEmpty;
  static constexpr std::array<std::string_view, 9> kWrappers = {
      "google.protobuf.DoubleValue", "google.protobuf.FloatValue",  "google.protobuf.Int64Value",
      "google.protobuf.UInt64Value", "google.protobuf.Int32Value",  "google.protobuf.UInt32Value",
      "google.protobuf.BoolValue",   "google.protobuf.StringValue", "google.protobuf.BytesValue"};
  for (std::string_view w : kWrappers) {
    if (n == w) return WellKnown::kWrapper;
  }
  return WellKnown::kNone;
}

Result<std::string> FormatDuration(int64_t seconds, int32_t nanos) {
  if (seconds < -kMaxDurationSeconds || seconds > kMaxDurationSeconds || nanos <= -1000000000 ||
      nanos >= 1000000000 || (seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
    return Fail("invalid google.protobuf.Duration value");
  }
  std::string out;
  // Minus half a second is seconds 0 and nanos -500000000, so either part may carry the sign:
  // "-0.500s".
  if (seconds < 0 || nanos < 0) out += '-';
  fmt::format_to(std::back_inserter(out), "{}", seconds < 0 ? -seconds : seconds);
  platform::AppendFraction(nanos < 0 ? -nanos : nanos, out);
  out += 's';
  return out;
}

Result<std::pair<int64_t, int32_t>> ParseDuration(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("invalid google.protobuf.Duration value \"{}\"", text)); };
  if (text.size() < 2 || text.back() != 's') return bad();
  std::string_view s = text.substr(0, text.size() - 1);
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::string_view whole = s, frac;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  int32_t nanos = 0;
  auto digits = integer::ParseUint(whole, integer::Base::kDecimal, 64);
  // The bound is tested on the unsigned number, so neither the cast nor the negation below can
  // overflow.
  if (!digits || *digits > static_cast<uint64_t>(kMaxDurationSeconds)) return bad();
  int64_t seconds = static_cast<int64_t>(*digits);
  // Looking for the dot again, not for a non-empty frac, keeps "1.s" from being read as "1s".
  if (s.find('.') != std::string_view::npos) {
    auto parsed = platform::ParseFraction(frac);
    if (!parsed) return bad();
    nanos = *parsed;
  }
  // Both parts take the sign: "-1.5s" gives -1 and -500000000, "-0.5s" gives 0 and -500000000.
  if (negative) {
    seconds = -seconds;
    nanos = -nanos;
  }
  return std::pair{seconds, nanos};
}


Result<UnixTime> ParseTimestamp(std::string_view text) {
  auto t = ParseRfc3339(text);
  if (!t) return Fail(fmt::format("invalid google.protobuf.Timestamp value \"{}\"", text));
  return *t;
}

}  // namespace hollowmark::platform::protojson::detail
