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
#include "internal/platform/integer/integer.h"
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

enum class WellKnown { kNone, kTimestamp, kDuration, kWrapper, kEmpty };

WellKnown KindOf(const Descriptor* d) {
  const std::string& n = d->full_name();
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
  if (!digits || *digits > static_cast<uint64_t>(kMaxDurationSeconds)) return bad();
  int64_t seconds = static_cast<int64_t>(*digits);
  if (s.find('.') != std::string_view::npos) {
    auto parsed = platform::ParseFraction(frac);
    if (!parsed) return bad();
    nanos = *parsed;
  }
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
  explicit Writer(std::string& out) : out_(out) {}

  Result<void> WriteMessage(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    switch (KindOf(d)) {
      case WellKnown::kTimestamp: {
        auto t = FormatRfc3339({r->GetInt64(m, d->field(0)), r->GetInt32(m, d->field(1))});
        if (!t) return Fail("invalid google.protobuf.Timestamp value");
        AppendString(*t, out_);
        return {};
      }
      case WellKnown::kDuration: {
        HM_ASSIGN_OR_RETURN(std::string t, FormatDuration(r->GetInt64(m, d->field(0)),
                                                            r->GetInt32(m, d->field(1))));
        AppendString(t, out_);
        return {};
      }
      case WellKnown::kWrapper:
        return WriteSingular(m, d->field(0), -1);
      case WellKnown::kEmpty:
      case WellKnown::kNone:
        break;
    }
    out_ += '{';
    bool first = true;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      bool absent = !f->is_repeated() && f->has_presence() && !r->HasField(m, f);
      // Unset oneof members, proto3 `optional` included, are left out altogether.
      if (absent && f->containing_oneof() != nullptr) continue;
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
        default: return Fail("unsupported map key type");
      }
      AppendString(k, out_);
      out_ += ':';
      HM_RETURN_IF_ERROR(WriteSingular(entry, value, -1));
    }
    out_ += '}';
    return {};
  }

  template <typename T>
  void AppendFloat(T v) {
    if (std::isnan(v)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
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
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          out_ += '"';
          out_ += base64::Encode(s, base64::Alphabet::kStandard, true);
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

Result<UnixTime> ParseTimestamp(std::string_view text) {
  auto t = ParseRfc3339(text);
  if (!t) return Fail(fmt::format("invalid google.protobuf.Timestamp value \"{}\"", text));
  return *t;
}

Result<void> ReadMessage(Message& m, const json::value& v);

std::unexpected<Error> InvalidValue(const FieldDescriptor* f, const json::value& v) {
  return Fail(fmt::format("invalid value for {} field {}: {}", f->type_name(), f->json_name(), Shown(v)));
}

// The number that a JSON string holds ("12", "1e3"), with no space around it.
std::optional<json::value> NumberInString(std::string_view s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back()))) {
    return std::nullopt;
  }
  json::error_code ec;
  json::value parsed = json::parse(s, ec);
  if (ec || !parsed.is_number()) return std::nullopt;
  return parsed;
}

// The integral value of a JSON number, or of a string holding a JSON number.
template <typename T>
Result<T> ReadInteger(const FieldDescriptor* f, const json::value& v) {
  auto bad = [&] { return InvalidValue(f, v); };
  const json::value* num = &v;
  std::optional<json::value> parsed;
  if (v.is_string()) {
    parsed = NumberInString(v.get_string());
    if (!parsed) return bad();
    num = &*parsed;
  }
  if (num->is_int64()) {
    int64_t x = num->get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return bad();
    } else {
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

Result<double> ReadFloat(const FieldDescriptor* f, const json::value& v) {
  auto bad = [&] { return InvalidValue(f, v); };
  double d = 0;
  if (v.is_number()) {
    d = v.to_number<double>();
  } else if (v.is_string()) {
    std::string_view s = v.get_string();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    std::optional<json::value> parsed = NumberInString(s);
    if (!parsed) return bad();
    d = parsed->to_number<double>();
  } else {
    return bad();
  }
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && std::isfinite(d) &&
      std::fabs(d) > std::numeric_limits<float>::max()) {
    return bad();
  }
  return d;
}

// Sets (singular) or adds (repeated) one value of `f` from `v`, which is not null.
Result<void> ReadValue(Message& m, const FieldDescriptor* f, const json::value& v) {
  const Reflection* r = m.GetReflection();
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
        auto decoded = base64::Decode(s, base64::kAnyForm);
        if (!decoded) return bad();
        s = std::move(*decoded);
      }
      rep ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      auto res = ReadMessage(*sub, v);
      if (!res) {
        return Fail(Error::Wrap(fmt::format("field {}: {}", f->json_name(), res.error().Message()),
                                res.error()));
      }
      return {};
    }
  }
  return bad();
}

Result<void> ReadMapKey(Message& entry, const FieldDescriptor* key, std::string_view text) {
  const Reflection* r = entry.GetReflection();
  auto bad = [&] { return Fail(fmt::format("invalid map key \"{}\"", text)); };
  auto decimal = [&]<typename T>(T& out) {
    auto n = DecimalText<T>(text);
    if (n) out = *n;
    return n.has_value();
  };
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: r->SetString(&entry, key, std::string(text)); return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      if (text != "true" && text != "false") return bad();
      r->SetBool(&entry, key, text == "true");
      return {};
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (!decimal(x)) return bad();
      r->SetInt32(&entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (!decimal(x)) return bad();
      r->SetInt64(&entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (!decimal(x)) return bad();
      r->SetUInt32(&entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (!decimal(x)) return bad();
      r->SetUInt64(&entry, key, x);
      return {};
    }
    default: return bad();
  }
}

Result<void> ReadField(Message& m, const FieldDescriptor* f, const json::value& v) {
  if (v.is_null()) return {};
  const Reflection* r = m.GetReflection();
  if (f->is_map()) {
    if (!v.is_object()) return Fail(fmt::format("field {}: expected an object", f->json_name()));
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    for (const auto& kv : v.get_object()) {
      Message* entry = r->AddMessage(&m, f);
      HM_RETURN_IF_ERROR(ReadMapKey(*entry, key, kv.key()));
      if (!kv.value().is_null()) HM_RETURN_IF_ERROR(ReadValue(*entry, value, kv.value()));
    }
    return {};
  }
  if (f->is_repeated()) {
    if (!v.is_array()) return Fail(fmt::format("field {}: expected an array", f->json_name()));
    for (const json::value& e : v.get_array()) {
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
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

Result<void> ReadMessage(Message& m, const json::value& v) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  switch (KindOf(d)) {
    case WellKnown::kTimestamp: {
      if (!v.is_string()) return Fail("invalid google.protobuf.Timestamp value " + Shown(v));
      HM_ASSIGN_OR_RETURN(UnixTime t, ParseTimestamp(v.get_string()));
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
      return ReadField(m, d->field(0), v);
    case WellKnown::kEmpty:
    case WellKnown::kNone:
      break;
  }
  if (!v.is_object()) return Fail(fmt::format("expected an object for {}, got {}", d->name(), Shown(v)));
  std::vector<const FieldDescriptor*> seen;
  for (const auto& kv : v.get_object()) {
    const FieldDescriptor* f = FindField(d, kv.key());
    if (f == nullptr) continue;  // unknown keys are ignored
    for (const FieldDescriptor* s : seen) {
      if (s == f) return Fail(fmt::format("duplicate field {}", f->json_name()));
      if (f->real_containing_oneof() != nullptr && s->real_containing_oneof() == f->real_containing_oneof() &&
          !kv.value().is_null()) {
        return Fail(fmt::format("more than one field of oneof {} set", f->real_containing_oneof()->name()));
      }
    }
    if (!kv.value().is_null()) seen.push_back(f);
    HM_RETURN_IF_ERROR(ReadField(m, f, kv.value()));
  }
  return {};
}

Result<json::value> ParseJson(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 100;
  json::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return Fail(fmt::format("invalid JSON: {}", ec.message()));
  return v;
}

}  // namespace

Result<void> AppendMarshal(const google::protobuf::Message& msg, std::string& out) {
  return Writer(out).WriteMessage(msg);
}

Result<std::string> Marshal(const google::protobuf::Message& msg) {
  std::string out;
  HM_RETURN_IF_ERROR(AppendMarshal(msg, out));
  return out;
}

Result<void> Unmarshal(std::string_view text, google::protobuf::Message& msg) {
  HM_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  return ReadMessage(msg, v);
}

Result<void> UnmarshalField(std::string_view text, google::protobuf::Message& msg,
                            const google::protobuf::FieldDescriptor* field) {
  HM_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  return ReadField(msg, field, v);
}

Result<void> SetFromText(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* f,
                         std::string_view text) {
  if (f->is_map()) return Fail(fmt::format("unsupported field type for {}: map", f->name()));
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid value for field {}: parsing \"{}\": {}", f->name(), text, why));
  };
  const Reflection* r = msg.GetReflection();
  const bool rep = f->is_repeated();
  auto decimal = [&]<typename T>(T& out) -> std::string_view {
    auto n = DecimalText<T>(text);
    if (!n) return integer::Reason(n.error());
    out = *n;
    return {};
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (auto why = decimal(x); !why.empty()) return bad(why);
      rep ? r->AddInt32(&msg, f, x) : r->SetInt32(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (auto why = decimal(x); !why.empty()) return bad(why);
      rep ? r->AddInt64(&msg, f, x) : r->SetInt64(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (auto why = decimal(x); !why.empty()) return bad(why);
      rep ? r->AddUInt32(&msg, f, x) : r->SetUInt32(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (auto why = decimal(x); !why.empty()) return bad(why);
      rep ? r->AddUInt64(&msg, f, x) : r->SetUInt64(&msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double x;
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
      if (const auto* ev = f->enum_type()->FindValueByName(std::string(text))) {
        number = ev->number();
      } else {
        int32_t x;
        if (auto why = decimal(x); !why.empty()) return bad(why);
        if (f->enum_type()->FindValueByNumber(x) == nullptr) return bad("unknown enum value");
        number = x;
      }
      rep ? r->AddEnumValue(&msg, f, number) : r->SetEnumValue(&msg, f, number);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s(text);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto decoded = base64::Decode(s, base64::kAnyForm);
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
        std::unique_ptr<Message> tmp(msg.GetReflection()->GetMessageFactory()->GetPrototype(d)->New());
        HM_RETURN_IF_ERROR(SetFromText(*tmp, d->field(0), text));
        Message* sub = rep ? r->AddMessage(&msg, f) : r->MutableMessage(&msg, f);
        sub->CopyFrom(*tmp);
        return {};
      }
      return Fail(fmt::format("unsupported message type for field {}: {}", f->name(), d->full_name()));
    }
  }
  return bad("unsupported type");
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void AppendString(std::string_view s, std::string& out) {
  jsonw::AppendString(out, s, jsonw::Escaping::kMinimal);
}

}  // namespace hollowmark::platform::protojson
