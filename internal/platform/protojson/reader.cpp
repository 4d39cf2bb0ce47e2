#include "internal/platform/protojson/protojson.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <google/protobuf/reflection.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/protojson/wellknown.h"

// The JSON reader: messages by the input rules.
namespace hollowmark::platform::protojson {
namespace {

namespace json = boost::json;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using namespace detail;

std::string Shown(const json::value& v) { return json::serialize(v); }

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
  auto bad = [&] { return InvalidValue(f, v); };
  auto put = [&](auto read) -> Result<void> {
    if (!read) return std::unexpected(read.error());
    Put(m, f, *read);
    return {};
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return put(ReadInteger<int32_t>(f, v));
    case FieldDescriptor::CPPTYPE_INT64: return put(ReadInteger<int64_t>(f, v));
    case FieldDescriptor::CPPTYPE_UINT32: return put(ReadInteger<uint32_t>(f, v));
    case FieldDescriptor::CPPTYPE_UINT64: return put(ReadInteger<uint64_t>(f, v));
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: return put(ReadFloat(f, v));
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_bool()) return bad();
      Put(m, f, v.get_bool());
      return {};
    case FieldDescriptor::CPPTYPE_ENUM: {
      if (!v.is_string()) return put(ReadInteger<int32_t>(f, v));
      const auto* ev = f->enum_type()->FindValueByName(std::string(v.get_string()));
      if (ev == nullptr) return bad();
      Put(m, f, static_cast<int32_t>(ev->number()));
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
      Put(m, f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      auto res = ReadMessage(*PutMessage(m, f), v);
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
  auto bad = [&] { return Fail(fmt::format("invalid map key \"{}\"", text)); };
  auto decimal = [&](auto zero) -> Result<void> {
    auto n = DecimalText<decltype(zero)>(text);
    if (!n) return bad();
    Put(entry, key, *n);
    return {};
  };
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: Put(entry, key, std::string(text)); return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      if (text != "true" && text != "false") return bad();
      Put(entry, key, text == "true");
      return {};
    case FieldDescriptor::CPPTYPE_INT32: return decimal(int32_t{});
    case FieldDescriptor::CPPTYPE_INT64: return decimal(int64_t{});
    case FieldDescriptor::CPPTYPE_UINT32: return decimal(uint32_t{});
    case FieldDescriptor::CPPTYPE_UINT64: return decimal(uint64_t{});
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

Result<void> ReadMessage(Message& m, const json::value& v) {
  const Descriptor* d = m.GetDescriptor();
  switch (KindOf(d)) {
    case WellKnown::kTimestamp: {
      if (!v.is_string()) return Fail("invalid google.protobuf.Timestamp value " + Shown(v));
      HM_ASSIGN_OR_RETURN(UnixTime t, ParseTimestamp(v.get_string()));
      SetSecondsNanos(m, t.seconds, t.nanos);
      return {};
    }
    case WellKnown::kDuration: {
      if (!v.is_string()) return Fail("invalid google.protobuf.Duration value " + Shown(v));
      HM_ASSIGN_OR_RETURN(auto sn, ParseDuration(v.get_string()));
      SetSecondsNanos(m, sn.first, sn.second);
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

// Messages are small, a scan is cheap.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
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

}  // namespace hollowmark::platform::protojson
