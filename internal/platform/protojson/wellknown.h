#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "internal/platform/error/error.h"
#include "internal/platform/integer/integer.h"
#include "internal/platform/time/time.h"

// What the writer and the two readers of protojson share: the well-known
// types that have a JSON form of their own, and the texts of those forms.
namespace hollowmark::platform::protojson::detail {

using google::protobuf::Descriptor;

constexpr int64_t kMaxDurationSeconds = 315576000000;   // 10,000 years

enum class WellKnown { kNone, kTimestamp, kDuration, kWrapper, kEmpty };

WellKnown KindOf(const Descriptor* d);

// "-1.500s": seconds and 0, 3, 6 or 9 fractional digits. Fails out of range
// or when the signs of seconds and nanos differ.
Result<std::string> FormatDuration(int64_t seconds, int32_t nanos);
// The Duration text, as FormatDuration writes it and with up to 9 digits.
Result<std::pair<int64_t, int32_t>> ParseDuration(std::string_view text);
// RFC 3339 with any offset, the error worded for a Timestamp.
Result<UnixTime> ParseTimestamp(std::string_view text);

// A decimal text of T's width: the form of map keys and query values.
template <typename T>
integer::Parsed<T> DecimalText(std::string_view text) {
  constexpr int bits = std::numeric_limits<T>::digits + std::is_signed_v<T>;
  if constexpr (std::is_signed_v<T>) {
    auto n = integer::ParseInt(text, integer::Base::kDecimal, bits);
    if (!n) return std::unexpected(n.error());
    return static_cast<T>(*n);
  } else {
    auto n = integer::ParseUint(text, integer::Base::kDecimal, bits);
    if (!n) return std::unexpected(n.error());
    return static_cast<T>(*n);
  }
}

}  // namespace hollowmark::platform::protojson::detail
