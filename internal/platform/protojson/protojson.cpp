/*
 * Converts protobuf messages to and from their JSON form through reflection, without generated
 * code for the types. Writing walks the descriptor and appends to a caller's string, recursing
 * into nested messages. Reading first parses the whole text into a Boost.JSON value, then
 * ReadMessage, ReadField and ReadValue walk that value alongside the descriptor. KindOf picks out
 * the types with a JSON form of their own, for both directions. SetFromText is a separate way in
 * that sets one field from plain, unquoted text and shares the timestamp, duration and base64
 * parsers. A failure partway can leave the output string or the target message partly filled.
 */
#include "internal/platform/protojson/protojson.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <google/protobuf/reflection.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/jsonw/jsonw.h"
#include "internal/platform/time/time.h"
#include "internal/platform/utf8/utf8.h"

namespace hollowmark::platform::protojson {
namespace {

namespace json = boost::json;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr int64_t kMaxDurationSeconds = 315576000000;   // 10,000 years

// Message types that are told apart by name. Timestamps and durations become strings and wrappers
// become their bare value; reading and writing treat kEmpty like kNone, as an object.
enum class WellKnown { kNone, kTimestamp, kDuration, kWrapper, kEmpty };

WellKnown KindOf(const Descriptor* d) {
  const std::string& n = d->full_name();
  // Types outside the package leave here after one prefix test, without going through the names
  // below.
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

// Number of fractional digits that show `nanos` exactly: 0, 3, 6 or 9.
void AppendFraction(int32_t nanos, std::string& out) {
  if (nanos == 0) return;
  // Expects `nanos` from 1 to 999999999. Zero padding keeps the place value: 5000000 gives ".005",
  // 1500000 gives ".001500" and 1500 gives ".000001500".
  if (nanos % 1000000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

// Seconds and nanos must not have opposite signs, since the text has a single sign for both. A
// zero in either part goes with any sign of the other.
Result<std::string> FormatDuration(int64_t seconds, int32_t nanos) {
  if (seconds < -kMaxDurationSeconds || seconds > kMaxDurationSeconds || nanos <= -1000000000 ||
      nanos >= 1000000000 || (seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
    return Fail("invalid google.protobuf.Duration value");
  }
  std::string out;
  // The sign is written on its own and the magnitudes after it, because zero seconds cannot carry
  // one: 0 seconds and -500000000 nanos give "-0.500s".
  if (seconds < 0 || nanos < 0) out += '-';
  fmt::format_to(std::back_inserter(out), "{}", seconds < 0 ? -seconds : seconds);
  AppendFraction(nanos < 0 ? -nanos : nanos, out);
  out += 's';
  return out;
}

// Reads up to 9 fractional digits after a '.', scaled to nanoseconds.
bool ParseNanos(std::string_view digits, int32_t& nanos) {
  // More than nine digits are refused, not rounded. Nine digits are at most 999999999, which fits
  // int32_t.
  if (digits.empty() || digits.size() > 9) return false;
  int32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Pads on the right, as the digits are a fraction: "5" becomes 500000000 and "05" becomes
  // 50000000.
  for (size_t i = digits.size(); i < 9; ++i) v *= 10;
  nanos = v;
  return true;
}

// Reads text such as "-1.5s" into seconds and nanos that share a sign, here -1 and -500000000. The
// trailing 's' is required.
Result<std::pair<int64_t, int32_t>> ParseDuration(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("invalid google.protobuf.Duration value \"{}\"", text)); };
  if (text.size() < 2 || text.back() != 's') return bad();
  std::string_view s = text.substr(0, text.size() - 1);
  bool negative = false;
  // The minus is remembered apart from the number, because in "-0.5s" the whole part is 0 and
  // would lose it.
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::string_view whole = s, frac;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  int64_t seconds = 0;
  int32_t nanos = 0;
  // Digits are needed before the dot: ".5s" is refused.
  if (whole.empty()) return bad();
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (ec != std::errc() || p != whole.data() + whole.size()) return bad();
  // The dot is looked for again because an empty `frac` has two meanings: "1s" has no fraction and
  // is fine, "1.s" has an empty one and must fail.
  if (s.find('.') != std::string_view::npos && !ParseNanos(frac, nanos)) return bad();
  if (seconds > kMaxDurationSeconds) return bad();
  if (negative) {
    seconds = -seconds;
    nanos = -nanos;
  }
  return std::pair{seconds, nanos};
}

// ---------------------------------------------------------------------------
// Writing

class Writer {
 public:
  // Keeps a reference to the caller's string, which must outlive the Writer, and appends after
  // whatever it already holds.
  explicit Writer(std::string& out) : out_(out) {}

  // Writes one message, either in its special form or as an object with the fields in descriptor
  // order. An error returns at once and leaves the text written so far in `out_`.
  Result<void> WriteMessage(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    switch (KindOf(d)) {
      case WellKnown::kTimestamp: {
        // The fields are taken by position: in both Timestamp and Duration, seconds is declared
        // first and nanos second.
        HM_ASSIGN_OR_RETURN(std::string t, FormatTimestamp(r->GetInt64(m, d->field(0)),
                                                             r->GetInt32(m, d->field(1))));
        AppendString(t, out_);
        return {};
      }
      case WellKnown::kDuration: {
        HM_ASSIGN_OR_RETURN(std::string t, FormatDuration(r->GetInt64(m, d->field(0)),
                                                            r->GetInt32(m, d->field(1))));
        AppendString(t, out_);
        return {};
      }
      case WellKnown::kWrapper:
        // A wrapper is written as the value it holds, without braces or a field name: an
        // Int32Value of 5 is just 5. Index -1 marks a singular field.
        return WriteSingular(m, d->field(0), -1);
      case WellKnown::kEmpty:
      case WellKnown::kNone:
        break;
    }
    out_ += '{';
    bool first = true;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // HasField may not be called on a repeated field, so that test comes first. Fields without
      // presence, such as plain proto3 scalars, never count as absent and are written even at
      // their default, for example 0.
      bool absent = !f->is_repeated() && f->has_presence() && !r->HasField(m, f);
      // Unset oneof members, proto3 `optional` included, are left out altogether.
      if (absent && f->containing_oneof() != nullptr) continue;
      // The comma depends on `first` and not on `i`, since skipped oneof members may come before
      // the first field written.
      if (!first) out_ += ',';
      first = false;
      AppendString(f->json_name(), out_);
      out_ += ':';
      if (absent) {
        out_ += "null";
      } else if (f->is_map()) {
        HM_RETURN_IF_ERROR(WriteMap(m, f));
      } else if (f->is_repeated()) {
        out_ += '[';
        int n = r->FieldSize(m, f);
        for (int j = 0; j < n; ++j) {
          if (j > 0) out_ += ',';
          HM_RETURN_IF_ERROR(WriteSingular(m, f, j));
        }
        out_ += ']';
      } else {
        HM_RETURN_IF_ERROR(WriteSingular(m, f, -1));
      }
    }
    out_ += '}';
    return {};
  }

 private:
  // Reflection shows a map as a repeated field of entry messages, each with a key and a value
  // field. JSON object keys must be strings, so integer and bool keys are turned into text: 7
  // becomes "7".
  Result<void> WriteMap(const Message& m, const FieldDescriptor* f) {
    const Reflection* r = m.GetReflection();
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    out_ += '{';
    int n = r->FieldSize(m, f);
    for (int j = 0; j < n; ++j) {
      const Message& entry = r->GetRepeatedMessage(m, f, j);
      const Reflection* er = entry.GetReflection();
      if (j > 0) out_ += ',';
      std::string k;
      switch (key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: k = er->GetString(entry, key); break;
        case FieldDescriptor::CPPTYPE_BOOL: k = er->GetBool(entry, key) ? "true" : "false"; break;
        case FieldDescriptor::CPPTYPE_INT32: k = std::to_string(er->GetInt32(entry, key)); break;
        case FieldDescriptor::CPPTYPE_INT64: k = std::to_string(er->GetInt64(entry, key)); break;
        case FieldDescriptor::CPPTYPE_UINT32: k = std::to_string(er->GetUInt32(entry, key)); break;
        case FieldDescriptor::CPPTYPE_UINT64: k = std::to_string(er->GetUInt64(entry, key)); break;
        // The cases above cover the key types protobuf allows; floating-point, enum and message
        // keys are not among them.
        default: return Fail("unsupported map key type");
      }
      AppendString(k, out_);
      out_ += ':';
      // The value is a singular field of the entry message, so it is written with the entry, not
      // the outer message, as its parent.
      HM_RETURN_IF_ERROR(WriteSingular(entry, value, -1));
    }
    out_ += '}';
    return {};
  }

  // T matters for the digits: to_chars writes the shortest text that reads back as the same T, so
  // a float 0.1 gives 0.1, where a double made from it would show 0.10000000149011612. JSON has no
  // literals for NaN and the infinities, so they are written as strings, which ReadFloat takes
  // back.
  template <typename T>
  void AppendFloat(T v) {
    if (std::isnan(v)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
      // The shortest form of a double takes at most 24 characters, so the buffer cannot run out
      // and `ec` needs no check.
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, p);
    }
  }

  // Writes the value of `f` (element `index` when repeated, else -1).
  Result<void> WriteSingular(const Message& m, const FieldDescriptor* f, int index) {
    const Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        fmt::format_to(std::back_inserter(out_), "{}",
                       rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        fmt::format_to(std::back_inserter(out_), "{}",
                       rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        // 64-bit integers are quoted because many JSON readers hold numbers as doubles, which
        // cannot represent every integer above 2^53. ReadInteger takes the quoted form back.
        fmt::format_to(std::back_inserter(out_), "\"{}\"",
                       rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        fmt::format_to(std::back_inserter(out_), "\"{}\"",
                       rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloat(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        AppendFloat(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        // The number is read instead of a value descriptor so that a value the enum does not list
        // can still be written, as a bare number, in the last branch below.
        int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_ += "null";
        } else if (const auto* ev = f->enum_type()->FindValueByNumber(v)) {
          AppendString(ev->name(), out_);
        } else {
          fmt::format_to(std::back_inserter(out_), "{}", v);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // Reflection may return a reference to the field's own storage or fill `scratch` and
        // return that, so `scratch` has to live as long as `s`.
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        // Base64 output contains no character that JSON must escape, so it goes between plain
        // quotes; other strings go through AppendString.
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          out_ += '"';
          out_ += EncodeBase64(s);
          out_ += '"';
        } else {
          AppendString(s, out_);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return WriteMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    }
    return {};
  }

  std::string& out_;
};

// ---------------------------------------------------------------------------
// Reading

std::string Shown(const json::value& v) { return json::serialize(v); }

// Declared early because ReadValue and ReadMessage call each other for nested messages.
Result<void> ReadMessage(Message& m, const json::value& v);

std::unexpected<Error> InvalidValue(const FieldDescriptor* f, const json::value& v) {
  return Fail(fmt::format("invalid value for {} field {}: {}", f->type_name(), f->json_name(), Shown(v)));
}

// The number that a JSON string holds ("12", "1e3"), with no space around it.
std::optional<json::value> NumberInString(std::string_view s) {
  // The JSON parser would skip white space around the number, so both ends are tested first. A
  // space inside the number makes the parse itself fail.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back()))) {
    return std::nullopt;
  }
  json::error_code ec;
  json::value parsed = json::parse(s, ec);
  // The text may be valid JSON of another kind, such as "true" or "[1]".
  if (ec || !parsed.is_number()) return std::nullopt;
  return parsed;
}

// The integral value of a JSON number, or of a string holding a JSON number.
template <typename T>
Result<T> ReadInteger(const FieldDescriptor* f, const json::value& v) {
  auto bad = [&] { return InvalidValue(f, v); };
  // `num` points at `v` or at the number parsed from its string. `parsed` is declared out here so
  // that the pointer stays valid after the block below.
  const json::value* num = &v;
  std::optional<json::value> parsed;
  if (v.is_string()) {
    parsed = NumberInString(v.get_string());
    if (!parsed) return bad();
    num = &*parsed;
  }
  // Boost.JSON stores a parsed integer as int64 when it fits, as uint64 when it is larger, and as
  // double when it has a fraction or an exponent; each kind needs its own range check.
  if (num->is_int64()) {
    int64_t x = num->get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return bad();
    } else {
      // The sign is tested before the cast, which would turn -1 into the largest uint64_t.
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) return bad();
    }
    return static_cast<T>(x);
  }
  if (num->is_uint64()) {
    uint64_t x = num->get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return bad();
    return static_cast<T>(x);
  }
  if (num->is_double()) {
    // Whole numbers in exponent or decimal form are accepted: 1e3 gives 1000 and 2.0 gives 2,
    // while 1.5 is refused. For int32_t the upper bound is 2^31, itself excluded. Comparing with
    // the maximum of int64_t instead would round it up to 2^63 and let that value through to a
    // cast it does not fit.
    double d = num->get_double();
    // 2^63 and 2^64 are exact doubles; the bounds are half-open on top.
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      return bad();
    }
    return static_cast<T>(d);
  }
  return bad();
}

// Serves both float and double fields and returns a double; ReadValue narrows it for float fields.
Result<double> ReadFloat(const FieldDescriptor* f, const json::value& v) {
  auto bad = [&] { return InvalidValue(f, v); };
  double d = 0;
  if (v.is_number()) {
    d = v.to_number<double>();
  } else if (v.is_string()) {
    std::string_view s = v.get_string();
    // These exact spellings are not JSON numbers, so they are matched before NumberInString, which
    // would refuse them.
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    std::optional<json::value> parsed = NumberInString(s);
    if (!parsed) return bad();
    d = parsed->to_number<double>();
  } else {
    return bad();
  }
  // A finite value beyond the float range, such as 1e39, is refused here because the caller's cast
  // to float could not represent it. Infinities pass.
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && std::isfinite(d) &&
      std::fabs(d) > std::numeric_limits<float>::max()) {
    return bad();
  }
  return d;
}

// Sets (singular) or adds (repeated) one value of `f` from `v`, which is not null.
Result<void> ReadValue(Message& m, const FieldDescriptor* f, const json::value& v) {
  const Reflection* r = m.GetReflection();
  // Picks Add or Set in the cases below: a repeated field gains one element per call, a singular
  // one is overwritten, except that a nested message is merged into.
  const bool rep = f->is_repeated();
  auto bad = [&] { return InvalidValue(f, v); };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      HM_ASSIGN_OR_RETURN(int32_t x, ReadInteger<int32_t>(f, v));
      rep ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      HM_ASSIGN_OR_RETURN(int64_t x, ReadInteger<int64_t>(f, v));
      rep ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      HM_ASSIGN_OR_RETURN(uint32_t x, ReadInteger<uint32_t>(f, v));
      rep ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      HM_ASSIGN_OR_RETURN(uint64_t x, ReadInteger<uint64_t>(f, v));
      rep ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      HM_ASSIGN_OR_RETURN(double x, ReadFloat(f, v));
      rep ? r->AddDouble(&m, f, x) : r->SetDouble(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      HM_ASSIGN_OR_RETURN(double x, ReadFloat(f, v));
      rep ? r->AddFloat(&m, f, static_cast<float>(x)) : r->SetFloat(&m, f, static_cast<float>(x));
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_bool()) return bad();
      rep ? r->AddBool(&m, f, v.get_bool()) : r->SetBool(&m, f, v.get_bool());
      return {};
    case FieldDescriptor::CPPTYPE_ENUM: {
      int number = 0;
      if (v.is_string()) {
        // A string is tried only as a value name, so "2" in quotes fails. The JSON number 2 is
        // passed to SetEnumValue even when the enum lists no such value.
        const auto* ev = f->enum_type()->FindValueByName(std::string(v.get_string()));
        if (ev == nullptr) return bad();
        number = ev->number();
      } else {
        HM_ASSIGN_OR_RETURN(number, ReadInteger<int32_t>(f, v));
      }
      rep ? r->AddEnumValue(&m, f, number) : r->SetEnumValue(&m, f, number);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return bad();
      std::string s(v.get_string());
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        // Decoding comes before the field is touched, so bad base64 leaves it as it was.
        auto decoded = DecodeBase64(s);
        if (!decoded) return bad();
        s = std::move(*decoded);
      }
      rep ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The sub-message is created before its content is read, so an empty object still marks the
      // field as set. If reading then fails, the partly filled sub-message stays in `m`.
      Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      auto res = ReadMessage(*sub, v);
      if (!res) {
        // Each level puts its field name in front, so an error deep inside reads as a path: "field
        // a: field b: ...".
        return Fail(Error::Wrap(fmt::format("field {}: {}", f->json_name(), res.error().Message()),
                                res.error()));
      }
      return {};
    }
  }
  return bad();
}

// Map keys arrive as JSON strings whatever their type and are converted here to the declared one.
Result<void> ReadMapKey(Message& entry, const FieldDescriptor* key, std::string_view text) {
  const Reflection* r = entry.GetReflection();
  auto bad = [&] { return Fail(fmt::format("invalid map key \"{}\"", text)); };
  // The whole text must be consumed: "7" is accepted, "7x", "+7" and the empty string are not. A
  // value too large for T also fails, through `ec`.
  auto integer = [&]<typename T>(T& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
  };
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: r->SetString(&entry, key, std::string(text)); return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      if (text != "true" && text != "false") return bad();
      r->SetBool(&entry, key, text == "true");
      return {};
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (!integer(x)) return bad();
      r->SetInt32(&entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (!integer(x)) return bad();
      r->SetInt64(&entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (!integer(x)) return bad();
      r->SetUInt32(&entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (!integer(x)) return bad();
      r->SetUInt64(&entry, key, x);
      return {};
    }
    default: return bad();
  }
}

// A null leaves the field as it is and does not clear it, so a value already in the message
// survives.
Result<void> ReadField(Message& m, const FieldDescriptor* f, const json::value& v) {
  if (v.is_null()) return {};
  const Reflection* r = m.GetReflection();
  if (f->is_map()) {
    if (!v.is_object()) return Fail(fmt::format("field {}: expected an object", f->json_name()));
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    for (const auto& kv : v.get_object()) {
      // Adding an element to the repeated view of the map gives an entry message, which the key
      // and then the value fill in place.
      Message* entry = r->AddMessage(&m, f);
      HM_RETURN_IF_ERROR(ReadMapKey(*entry, key, kv.key()));
      // A null value leaves the entry in the map with its key and an unset value.
      if (!kv.value().is_null()) HM_RETURN_IF_ERROR(ReadValue(*entry, value, kv.value()));
    }
    return {};
  }
  if (f->is_repeated()) {
    if (!v.is_array()) return Fail(fmt::format("field {}: expected an array", f->json_name()));
    for (const json::value& e : v.get_array()) {
      // Unlike a null field, a null element cannot just be skipped: the elements after it would
      // move up by one.
      if (e.is_null()) return Fail(fmt::format("field {}: null in a list", f->json_name()));
      HM_RETURN_IF_ERROR(ReadValue(m, f, e));
    }
    return {};
  }
  return ReadValue(m, f, v);
}

// By JSON name or schema name; messages are small, a scan is cheap.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Both spellings lead to the same descriptor, which lets ReadMessage notice when an object
    // uses both, such as userId and user_id.
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

// Merges into `m` without clearing it: fields that the JSON does not name keep their values, and
// repeated fields get the new elements after the old ones.
Result<void> ReadMessage(Message& m, const json::value& v) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  switch (KindOf(d)) {
    case WellKnown::kTimestamp: {
      if (!v.is_string()) return Fail("invalid google.protobuf.Timestamp value " + Shown(v));
      HM_ASSIGN_OR_RETURN(Timestamp t, ParseTimestamp(v.get_string()));
      // By position, as in the Writer: field 0 is seconds, field 1 is nanos.
      r->SetInt64(&m, d->field(0), t.seconds);
      r->SetInt32(&m, d->field(1), t.nanos);
      return {};
    }
    case WellKnown::kDuration: {
      if (!v.is_string()) return Fail("invalid google.protobuf.Duration value " + Shown(v));
      HM_ASSIGN_OR_RETURN(auto sn, ParseDuration(v.get_string()));
      r->SetInt64(&m, d->field(0), sn.first);
      r->SetInt32(&m, d->field(1), sn.second);
      return {};
    }
    case WellKnown::kWrapper:
      // The JSON is the bare value. ReadField also lets a null through, which can reach this point
      // only for the outermost message, since nested nulls are dropped earlier.
      return ReadField(m, d->field(0), v);
    case WellKnown::kEmpty:
    case WellKnown::kNone:
      break;
  }
  if (!v.is_object()) return Fail(fmt::format("expected an object for {}, got {}", d->name(), Shown(v)));
  // The fields given a non-null value so far. The inner loop compares each new key with all of
  // them, which is quadratic but works on short lists.
  std::vector<const FieldDescriptor*> seen;
  for (const auto& kv : v.get_object()) {
    const FieldDescriptor* f = FindField(d, kv.key());
    if (f == nullptr) continue;  // unknown keys are ignored
    for (const FieldDescriptor* s : seen) {
      // Boost.JSON keeps one entry per key, so what this catches is one field under its two names:
      // {"userId":1,"user_id":2} fails.
      if (s == f) return Fail(fmt::format("duplicate field {}", f->json_name()));
      // real_containing_oneof leaves out the one-member oneof that protobuf makes for a proto3
      // `optional` field. A null does not count as setting a member, so {"a":1,"b":null} is
      // accepted for two members of one oneof.
      if (f->real_containing_oneof() != nullptr && s->real_containing_oneof() == f->real_containing_oneof() &&
          !kv.value().is_null()) {
        return Fail(fmt::format("more than one field of oneof {} set", f->real_containing_oneof()->name()));
      }
    }
    // Nulls are not recorded, so a null member does not block another member of its oneof that
    // comes later.
    if (!kv.value().is_null()) seen.push_back(f);
    HM_RETURN_IF_ERROR(ReadField(m, f, kv.value()));
  }
  return {};
}

// Maps a character to its six bits, taking the standard '+' and '/' as well as the URL variants
// '-' and '_'. Anything else gives -1, '=' included.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Reads exactly `n` digits at a fixed position. The length is checked first, so the loop stays
// inside `s`; signs and spaces are refused.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Result<json::value> ParseJson(std::string_view text) {
  json::parse_options opts;
  // Deeper nesting is a parse error. The limit also bounds the recursion of ReadMessage, which
  // follows the nesting of the parsed value.
  opts.max_depth = 100;
  json::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return Fail(fmt::format("invalid JSON: {}", ec.message()));
  return v;
}

}  // namespace

// Appends after the existing content of `out`. When it fails, the part written so far remains, so
// a caller that goes on using the string has to cut it back.
Result<void> AppendMarshal(const google::protobuf::Message& msg, std::string& out) {
  return Writer(out).WriteMessage(msg);
}

// Writes into a local string, so on failure the partial text is dropped and the caller gets just
// the error.
Result<std::string> Marshal(const google::protobuf::Message& msg) {
  std::string out;
  HM_RETURN_IF_ERROR(AppendMarshal(msg, out));
  return out;
}

// The message is not cleared first, and a failure midway leaves the fields read before it set.
// Text that is not valid JSON fails before the message is touched.
Result<void> Unmarshal(std::string_view text, google::protobuf::Message& msg) {
  HM_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  return ReadMessage(msg, v);
}

// `text` is the JSON value of the field alone, without its name. For a repeated field it must be
// the whole array, and null changes nothing.
Result<void> UnmarshalField(std::string_view text, google::protobuf::Message& msg,
                            const google::protobuf::FieldDescriptor* field) {
  HM_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  return ReadField(msg, field, v);
}

// Takes plain text, not JSON: a string field is given abc without quotes. On a repeated field each
// call adds one element, so a list takes one call per value. Values are parsed before the field is
// changed, so a refused text leaves `msg` as it was.
Result<void> SetFromText(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* f,
                         std::string_view text) {
  if (f->is_map()) return Fail(fmt::format("unsupported field type for {}: map", f->name()));
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid value for field {}: parsing \"{}\": {}", f->name(), text, why));
  };
  const Reflection* r = msg.GetReflection();
  const bool rep = f->is_repeated();
  // Returns the reason for a refusal, or an empty view once `out` is set. from_chars takes no
  // leading '+', so one is removed here: "+5" reads as 5, "++5" is invalid. For int32_t,
  // "3000000000" is reported as out of range and not as bad syntax.
  auto integer = [&]<typename T>(T& out) -> std::string_view {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (std::is_unsigned_v<T> && s.front() == '-')) return "invalid syntax";
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range) return "value out of range";
    if (ec != std::errc() || p != s.data() + s.size()) return "invalid syntax";
    return {};
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (auto why = integer(x); !why.empty()) return bad(why);
      rep ? r->AddInt32(&msg, f, x) : r->SetInt32(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (auto why = integer(x); !why.empty()) return bad(why);
      rep ? r->AddInt64(&msg, f, x) : r->SetInt64(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (auto why = integer(x); !why.empty()) return bad(why);
      rep ? r->AddUInt32(&msg, f, x) : r->SetUInt32(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (auto why = integer(x); !why.empty()) return bad(why);
      rep ? r->AddUInt64(&msg, f, x) : r->SetUInt64(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double x;
      // from_chars reads "inf" and "nan" too, so they are accepted. It takes no leading '+', so
      // "+1" fails here although an integer field accepts it.
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
      if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return bad("invalid syntax");
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(&msg, f, x) : r->SetDouble(&msg, f, x);
      } else {
        rep ? r->AddFloat(&msg, f, static_cast<float>(x)) : r->SetFloat(&msg, f, static_cast<float>(x));
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool x;
      // A fixed list of spellings, wider than the JSON side, which takes only the literals true
      // and false. Others, such as "yes" or "tRUE", are refused.
      if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
        x = true;
      } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
                 text == "False") {
        x = false;
      } else {
        return bad("invalid syntax");
      }
      rep ? r->AddBool(&msg, f, x) : r->SetBool(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int number = 0;
      // The name is tried first, then the number. Unlike in ReadValue, a number must be one that
      // the enum lists.
      if (const auto* ev = f->enum_type()->FindValueByName(std::string(text))) {
        number = ev->number();
      } else {
        int32_t x;
        if (auto why = integer(x); !why.empty()) return bad(why);
        if (f->enum_type()->FindValueByNumber(x) == nullptr) return bad("unknown enum value");
        number = x;
      }
      rep ? r->AddEnumValue(&msg, f, number) : r->SetEnumValue(&msg, f, number);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // These bytes have not been through the JSON parser, so a string field needs its own UTF-8
      // check. A bytes field may decode to any bytes and skips that check.
      std::string s(text);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto decoded = DecodeBase64(s);
        if (!decoded) return bad("invalid base64");
        s = std::move(*decoded);
      } else if (!ValidUtf8(s)) {
        return bad("invalid UTF-8");
      }
      rep ? r->AddString(&msg, f, std::move(s)) : r->SetString(&msg, f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Descriptor* d = f->message_type();
      WellKnown kind = KindOf(d);
      if (kind == WellKnown::kTimestamp) {
        // Parsing comes before AddMessage or MutableMessage; the other way round, bad text would
        // leave an empty element or a newly set field behind.
        auto t = ParseTimestamp(text);
        if (!t) return bad(t.error().Message());
        Message* sub = rep ? r->AddMessage(&msg, f) : r->MutableMessage(&msg, f);
        sub->GetReflection()->SetInt64(sub, d->field(0), t->seconds);
        sub->GetReflection()->SetInt32(sub, d->field(1), t->nanos);
        return {};
      }
      if (kind == WellKnown::kDuration) {
        auto t = ParseDuration(text);
        if (!t) return bad(t.error().Message());
        Message* sub = rep ? r->AddMessage(&msg, f) : r->MutableMessage(&msg, f);
        sub->GetReflection()->SetInt64(sub, d->field(0), t->first);
        sub->GetReflection()->SetInt32(sub, d->field(1), t->second);
        return {};
      }
      if (kind == WellKnown::kWrapper) {
        // The wrapper is filled in a temporary message first, so a refused value adds nothing to
        // `msg`. The prototype comes from the factory of `msg`, and New hands ownership to the
        // unique_ptr. The recursion goes one level, to the wrapper's single scalar field.
        std::unique_ptr<Message> tmp(msg.GetReflection()->GetMessageFactory()->GetPrototype(d)->New());
        HM_RETURN_IF_ERROR(SetFromText(*tmp, d->field(0), text));
        Message* sub = rep ? r->AddMessage(&msg, f) : r->MutableMessage(&msg, f);
        sub->CopyFrom(*tmp);
        return {};
      }
      // Other message types, Empty included, have no plain-text form here.
      return Fail(fmt::format("unsupported message type for field {}: {}", f->name(), d->full_name()));
    }
  }
  return bad("unsupported type");
}

bool ValidUtf8(std::string_view s) { return utf8::Valid(s); }

void AppendString(std::string_view s, std::string& out) {
  jsonw::AppendString(out, s, jsonw::Escaping::kMinimal);
}

// `nanos` counts forward from `seconds` even before 1970, so it is never negative, unlike in a
// duration.
Result<std::string> FormatTimestamp(int64_t seconds, int32_t nanos) {
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds || nanos < 0 ||
      nanos > 999999999) {
    return Fail("invalid google.protobuf.Timestamp value");
  }
  using namespace std::chrono;
  // Rounds down to whole days, where plain division would round toward zero. For -1 second: (1 +
  // 86399) / 86400 = 1, so the day is -1 and `rest` is 86399, which prints as
  // 1969-12-31T23:59:59Z.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                rest / 3600, rest / 60 % 60, rest % 60);
  AppendFraction(nanos, out);
  out += 'Z';
  return out;
}

// Reads a date and time with each part at a fixed position, an optional fraction and a required
// zone. The shortest valid form, "2024-01-02T03:04:05Z", has 20 characters; testing that length
// first keeps the fixed indexes below inside `s`, s[19] included.
Result<Timestamp> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("invalid google.protobuf.Timestamp value \"{}\"", s)); };
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !ParseDigits(s, 0, 4, year) || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // ParseNanos refuses an empty run of digits, so "05.Z" fails, as do more than nine digits.
    if (!ParseNanos(s.substr(pos + 1, end - pos - 1), nanos)) return bad();
    pos = end;
  }
  // The text ended after the fraction, so the zone is missing. Without this test s[pos] would read
  // past the end.
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return bad();
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The exact length is compared first: it makes the indexes up to pos + 5 valid and rules out
    // anything after the offset.
    if (pos + 6 != s.size() || !ParseDigits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Seconds east of UTC: "+05:30" gives 19800 and "-05:30" gives -19800. It is subtracted from
    // the local time below.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates that do not exist, such as 30 February. A leap second written as :60 is
  // refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // The day count is widened before it is multiplied, as the product can exceed 32 bits.
  // 1970-01-01T01:00:00+01:00 gives 0 + 3600 - 3600 = 0.
  int64_t secs = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  // Checked after the offset is applied, because the offset can carry a time near either limit
  // over it.
  if (secs < kMinTimestampSeconds || secs > kMaxTimestampSeconds) return bad();
  return Timestamp{secs, nanos};
}

std::string EncodeBase64(std::string_view data) {
  return base64::Encode(data, base64::Alphabet::kStandard, true);
}

// Accepts either alphabet, with or without padding: "TQ==" and "TQ" both give "M".
Result<std::string> DecodeBase64(std::string_view text) {
  std::string_view s = text;
  size_t pad = 0;
  // Strips at most two '='. A third stays in `s` and is refused by Base64Value, as is one in the
  // middle.
  while (!s.empty() && s.back() == '=' && pad < 2) {
    s.remove_suffix(1);
    ++pad;
  }
  // Padded text must come in whole groups of four. A single character left over holds six bits,
  // too few for a byte, so no valid text ends that way.
  if ((pad > 0 && text.size() % 4 != 0) || s.size() % 4 == 1) return Fail("illegal base64 data");
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = Base64Value(c);
    if (v < 0) return Fail("illegal base64 data");
    // The low `bits` bits of `acc` are still waiting to be written; older ones shift out at the
    // top harmlessly. For "TQ", 19 * 64 + 16 = 1232 with 12 bits waiting; shifting right by 4
    // gives 77, which is 'M'. The 4 bits left at the end are dropped without a look at their
    // value.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace hollowmark::platform::protojson
