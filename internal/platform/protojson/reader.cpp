/*
 * Turns JSON text into protobuf fields in two steps: the whole text is parsed into a Boost.JSON
 * value, then that value is walked alongside the message's descriptor and set through reflection.
 * ReadMessage matches keys to fields, ReadField deals with null, maps and lists, and ReadValue
 * converts one value, calling ReadMessage again for nested messages. Fields are set as they are
 * met, so an error in a later one leaves the earlier ones in the message. On the way out of nested
 * messages each level puts its field name in front of the error text.
 */
#include "internal/platform/protojson/protojson.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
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

// Builds the value as json::parse does, but reads each fractional or
// exponent number from its text with std::from_chars: Boost.JSON's own
// conversion may be off by an ulp or two, so a double would not survive
// being written and read again.
class ExactNumbers {
 public:
  // basic_parser takes these four limits from its handler; the containers' own maximum sizes add
  // no tighter bound.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Finished values wait here until their container closes: push_object(n) and push_array(n)
  // replace the last n members or elements with one value. That is why the begin callbacks have
  // nothing to do. For `[1,2]` the stack holds 1, then 1 and 2, then the one array.
  json::value_stack st;

  // Returning true lets the parser go on; the callbacks that push use the comma operator for this.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) { return st.push_object(n), true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) { return st.push_array(n), true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return st.push_chars(s), true; }
  bool on_key(json::string_view s, std::size_t, json::error_code&) { return st.push_key(s), true; }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return st.push_chars(s), true; }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return st.push_string(s), true; }
  // The text of a number may come in pieces. They gather in number_, the closing callback adds the
  // last piece, and each closing callback clears number_ so that the next number starts empty.
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    // "-0" is the integer 0 to Boost; as a double (how -0.0 is written) it
    // keeps its sign, and integer fields read it as 0 all the same.
    if (i == 0 && number_.front() == '-') {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    number_.clear();
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    return st.push_uint64(u), true;
  }
  // `d` is Boost's own reading, kept only as a fallback. The check on `end` makes sure that
  // from_chars used the whole text and did not stop at a prefix of it.
  bool on_double(double d, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    double exact = 0;
    auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    // Out of range keeps Boost's reading (an infinity or a zero).
    if (ec == std::errc() && end == number_.data() + number_.size()) d = exact;
    number_.clear();
    return st.push_double(d), true;
  }
  bool on_bool(bool b, json::error_code&) { return st.push_bool(b), true; }
  bool on_null(json::error_code&) { return st.push_null(), true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::string number_;  // the parts of a number read so far
};

// One JSON text, all of it, into a value.
std::optional<json::value> ParseText(std::string_view text, json::error_code& ec) {
  json::parse_options opts;
  // Deeper nesting is a parse error, which also bounds the recursion of ReadValue and ReadMessage
  // over the parsed value.
  opts.max_depth = 100;
  json::basic_parser<ExactNumbers> p(opts);
  // The stack has to be reset before a new top-level value is built on it.
  p.handler().st.reset();
  // `false` says that no more input follows, so a text cut short, such as `{"a":`, is an error and
  // not a wait for the rest.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // write_some stops once a value is complete. For `1 2` it stops before the 2, and without this
  // check the text would pass as 1.
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return std::nullopt;
  return p.handler().st.release();
}

// Declared ahead because ReadValue and ReadMessage call each other for nested messages.
Result<void> ReadMessage(Message& m, const json::value& v);

// Returns a bare unexpected, so that readers with different Result types can all return it as it
// is.
std::unexpected<Error> InvalidValue(const FieldDescriptor* f, const json::value& v) {
  return Fail(fmt::format("invalid value for {} field {}: {}", f->type_name(), f->json_name(), Shown(v)));
}

// The number that a JSON string holds ("12", "1e3"), with no space around it.
std::optional<json::value> NumberInString(std::string_view s) {
  // The parser skips whitespace around a value, so " 7" would otherwise pass. The empty check must
  // come first, as front() and back() need a character, and the cast keeps bytes above 127 from
  // reaching isspace as negative numbers.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back()))) {
    return std::nullopt;
  }
  json::error_code ec;
  std::optional<json::value> parsed = ParseText(s, ec);
  // The string may hold other valid JSON, such as `true` or `[]`, which is no number.
  if (!parsed || !parsed->is_number()) return std::nullopt;
  return parsed;
}

// The integral value of a JSON number, or of a string holding a JSON number.
template <typename T>
Result<T> ReadInteger(const FieldDescriptor* f, const json::value& v) {
  auto bad = [&] { return InvalidValue(f, v); };
  const json::value* num = &v;
  // Declared outside the `if` because `num` may point into it until the function ends.
  std::optional<json::value> parsed;
  if (v.is_string()) {
    parsed = NumberInString(v.get_string());
    if (!parsed) return bad();
    num = &*parsed;
  }
  // Boost keeps an integer as int64 when it fits, as uint64 when it is larger, and as a double
  // beyond that, so each form needs its own range check.
  if (num->is_int64()) {
    int64_t x = num->get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return bad();
    } else {
      // The sign is tested first; the cast alone would turn -1 into the largest uint64.
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) return bad();
    }
    return static_cast<T>(x);
  }
  // Only values above the int64 maximum arrive in this form, so of the four integer types only
  // uint64_t can take them.
  if (num->is_uint64()) {
    uint64_t x = num->get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return bad();
    return static_cast<T>(x);
  }
  if (num->is_double()) {
    // `1e2` arrives as 100.0 and is accepted, while 1.5 fails the trunc test. The upper bound is
    // 2^digits: for int32, 2147483647.0 passes and 2147483648.0 does not. Converting the int64
    // maximum to double instead would round it up to 2^63 and let a value through that the cast
    // cannot hold.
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
    // These three names are not JSON numbers, so they have to be matched before NumberInString
    // sees them. The match is case-sensitive.
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    std::optional<json::value> parsed = NumberInString(s);
    if (!parsed) return bad();
    d = parsed->to_number<double>();
  } else {
    return bad();
  }
  // 1e39, for example, is an ordinary double but lies beyond the largest float, about 3.4e38.
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && std::isfinite(d) &&
      std::fabs(d) > std::numeric_limits<float>::max()) {
    return bad();
  }
  return d;
}

// Sets (singular) or adds (repeated) one value of `f` from `v`, which is not null.
Result<void> ReadValue(Message& m, const FieldDescriptor* f, const json::value& v) {
  auto bad = [&] { return InvalidValue(f, v); };
  // Passes on the error of a failed read before anything is set, else stores the value.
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
      // The number is not looked up in the enum, so one that the schema does not list goes to the
      // field as well; SetFromText refuses such a number.
      if (!v.is_string()) return put(ReadInteger<int32_t>(f, v));
      const auto* ev = f->enum_type()->FindValueByName(std::string(v.get_string()));
      if (ev == nullptr) return bad();
      Put(m, f, static_cast<int32_t>(ev->number()));
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return bad();
      std::string s(v.get_string());
      // Only bytes need decoding. Text needs no UTF-8 check here, since the parser by default
      // rejects invalid UTF-8 in strings.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto decoded = base64::Decode(s, base64::kAnyForm);
        if (!decoded) return bad();
        s = std::move(*decoded);
      }
      Put(m, f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The nested message is made before its content is read, so `{}` still marks a singular
      // field as present, or adds an empty element to a list.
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

// JSON object keys are always strings, so number and bool keys are parsed from the text. Protobuf
// allows no float, enum or message as a map key, hence the default case.
Result<void> ReadMapKey(Message& entry, const FieldDescriptor* key, std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("invalid map key \"{}\"", text)); };
  // The argument matters only for its type, which sets the width and sign of the parsed integer.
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
  // Returns before the message is touched: a field that already held a value before the merge
  // keeps it.
  if (v.is_null()) return {};
  const Reflection* r = m.GetReflection();
  // Must come before the test for repeated fields, because a map field counts as repeated as well.
  if (f->is_map()) {
    if (!v.is_object()) return Fail(fmt::format("field {}: expected an object", f->json_name()));
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    for (const auto& kv : v.get_object()) {
      // To reflection a map is a list of entry messages with a key and a value, so an entry is
      // added and then filled.
      Message* entry = r->AddMessage(&m, f);
      HM_RETURN_IF_ERROR(ReadMapKey(*entry, key, kv.key()));
      // The entry stays even when its value is null: `{"a":null}` maps "a" to the default of the
      // value type.
      if (!kv.value().is_null()) HM_RETURN_IF_ERROR(ReadValue(*entry, value, kv.value()));
    }
    return {};
  }
  if (f->is_repeated()) {
    if (!v.is_array()) return Fail(fmt::format("field {}: expected an array", f->json_name()));
    // Elements are appended, so a list that was not empty before the merge grows.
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
      // A wrapper has no object form: the JSON value is read straight into its only field, so `4`
      // sets the inner value to 4.
      return ReadField(m, d->field(0), v);
    case WellKnown::kEmpty:
    case WellKnown::kNone:
      break;
  }
  if (!v.is_object()) return Fail(fmt::format("expected an object for {}, got {}", d->name(), Shown(v)));
  // Fields given a non-null value so far. A json::object holds each key once, so a field can come
  // up twice only through its two names, as with `signedSmall` and `signed_small`.
  std::vector<const FieldDescriptor*> seen;
  for (const auto& kv : v.get_object()) {
    const FieldDescriptor* f = FindField(d, kv.key());
    if (f == nullptr) continue;  // unknown keys are ignored
    for (const FieldDescriptor* s : seen) {
      if (s == f) return Fail(fmt::format("duplicate field {}", f->json_name()));
      // real_containing_oneof is null for a proto3 `optional` field, whose oneof is synthetic. A
      // null member does not count as set, so `{"word":"a","number":null}` is accepted.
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
  json::error_code ec;
  std::optional<json::value> v = ParseText(text, ec);
  if (!v) return Fail(fmt::format("invalid JSON: {}", ec.message()));
  return std::move(*v);
}

}  // namespace

// Messages are small, a scan is cheap.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Both names are tried on each field before moving on, so the earliest declared match wins.
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

Result<void> Unmarshal(std::string_view text, google::protobuf::Message& msg) {
  // The text is parsed in full first, so malformed JSON leaves `msg` untouched; a wrong value
  // found later does not undo the fields set before it.
  HM_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  return ReadMessage(msg, v);
}

Result<void> UnmarshalField(std::string_view text, google::protobuf::Message& msg,
                            const google::protobuf::FieldDescriptor* field) {
  HM_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  // Goes through ReadField, so a repeated field expects an array, and `null` succeeds without
  // setting anything; Unmarshal refuses a bare `null` for an ordinary message.
  return ReadField(msg, field, v);
}

}  // namespace hollowmark::platform::protojson
