#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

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

// Sets the singular `f` of `m` to `v`, or adds `v` to the repeated `f`. An
// enum takes its number as an int; float fields take a double.
template <typename T>
void Put(google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, T v) {
  const google::protobuf::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  if constexpr (std::is_same_v<T, int32_t>) {
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_ENUM) {
      rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
    } else {
      rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
    }
  } else if constexpr (std::is_same_v<T, int64_t>) {
    rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_FLOAT) {
      rep ? r->AddFloat(&m, f, static_cast<float>(v)) : r->SetFloat(&m, f, static_cast<float>(v));
    } else {
      rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    rep ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
  } else {
    static_assert(std::is_same_v<T, std::string>);
    rep ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
  }
}

// Sets the seconds and nanos of a Timestamp or Duration message.
inline void SetSecondsNanos(google::protobuf::Message& m, int64_t seconds, int32_t nanos) {
  const Descriptor* d = m.GetDescriptor();
  m.GetReflection()->SetInt64(&m, d->field(0), seconds);
  m.GetReflection()->SetInt32(&m, d->field(1), nanos);
}

// The singular message `f` of `m`, or a new element of the repeated `f`.
inline google::protobuf::Message* PutMessage(google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f) {
  const google::protobuf::Reflection* r = m.GetReflection();
  return f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
}

}  // namespace hollowmark::platform::protojson::detail
