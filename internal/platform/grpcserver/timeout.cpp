/*
 * Turns a grpc-timeout value into nanoseconds: leading digits give the count, the last character
 * the unit, and the range is checked before multiplying.
 */
#include "internal/platform/grpcserver/timeout.h"

#include <cstdint>

namespace hollowmark::platform::grpcserver {

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view v) {
  // Nine characters leave eight digits, so n stays below 100,000,000.
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : v.substr(0, v.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int64_t unit_ns = 0;
  switch (v.back()) {
    case 'H':
      unit_ns = 3600'000'000'000;
      break;
    case 'M':
      unit_ns = 60'000'000'000;
      break;
    case 'S':
      unit_ns = 1'000'000'000;
      break;
    case 'm':
      unit_ns = 1'000'000;
      break;
    case 'u':
      unit_ns = 1'000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return std::nullopt;
  }
  constexpr int64_t kFarAway = int64_t{10} * 366 * 24 * 3600 * 1'000'000'000;
  // Dividing first avoids overflow: for 'H' n may reach 87,840, while 99999999 hours would not fit
  // in int64_t.
  if (n > kFarAway / unit_ns) return std::nullopt;
  return std::chrono::nanoseconds(n * unit_ns);
}

}  // namespace hollowmark::platform::grpcserver
