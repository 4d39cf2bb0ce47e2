/*
 * Fills a route's request message from an HTTP request by way of protobuf reflection. BindRequest
 * sets the order of the writes: body, then path segments, then query parameters, and the first
 * error ends the binding. A path variable overwrites the same field from the body because it is
 * written later, whereas query keys that fall under one of the route's bound fields are skipped
 * instead of written. The helpers work on the message they are given and keep no state between
 * calls.
 */
#include "internal/platform/gateway/binding.h"

#include <algorithm>
#include <cassert>
#include <type_traits>

#include <fmt/format.h>

#include "internal/platform/gateway/url.h"
#include "internal/platform/integer/integer.h"
#include "internal/platform/protojson/protojson.h"
#include "internal/platform/utf8/utf8.h"

namespace hollowmark::platform::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string Quote(std::string_view s) {
  std::string out;
  protojson::AppendString(s, out);
  return out;
}

// A path value read as an integer of `bits`, with the error worded as
// strconv words it.
template <typename T>
Result<T> PathInteger(std::string_view text, int bits) {
  // With kPrefixed the text picks its own base: 0x10 reads as 16 and 010 as 8, while 08 fails
  // because 8 is no octal digit.
  integer::Parsed<T> n;
  if constexpr (std::is_signed_v<T>) {
    n = integer::ParseInt(text, integer::Base::kPrefixed, bits);
  } else {
    n = integer::ParseUint(text, integer::Base::kPrefixed, bits);
  }
  if (!n) return Fail(fmt::format("parsing {}: {}", Quote(text), integer::Reason(n.error())));
  // The cast loses nothing: callers pass the width of T as `bits`, and the parse has already
  // refused what does not fit.
  return static_cast<T>(*n);
}

// Equal paths count too. A bound `inner` covers `inner.note`, but a bound `inner.note` does not
// cover `inner`. The size test must come first, since std::equal reads prefix.size() elements of
// `path`.
bool HasPrefix(const FieldPath& path, const FieldPath& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Result<void> PopulateQuery(Message& msg, const Params& params, const std::vector<FieldPath>& bound) {
  for (const auto& [key, values] : params) {
    FieldPath path;
    const Descriptor* d = msg.GetDescriptor();
    bool known = true;
    auto parts = Split(key, '.');
    for (size_t i = 0; i < parts.size(); ++i) {
      const FieldDescriptor* f = protojson::FindField(d, parts[i]);
      bool last = i + 1 == parts.size();
      // A dotted key can step only through singular message fields; a repeated or scalar field is
      // accepted just as the last part.
      if (f == nullptr || (!last && (f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE))) {
        known = false;
        break;
      }
      path.push_back(f);
      if (!last) d = f->message_type();
    }
    if (!known) continue;  // keys that name no field are ignored
    // This comes before the count check below, so a bound field given twice in the query is
    // ignored and not refused.
    if (std::any_of(bound.begin(), bound.end(), [&](const FieldPath& b) { return HasPrefix(path, b); })) continue;
    const FieldDescriptor* leaf = path.back();
    if (!leaf->is_repeated() && values.size() > 1) {
      std::string joined;
      for (size_t i = 0; i < values.size(); ++i) joined += (i > 0 ? ", " : "") + values[i];
      return Fail(fmt::format("too many values for field \"{}\": {}", leaf->name(), joined));
    }
    Message* m = &msg;
    // MutableMessage creates the parents that are not set yet, so `inner.note=z` also makes
    // `inner` present.
    for (size_t i = 0; i + 1 < path.size(); ++i) m = m->GetReflection()->MutableMessage(m, path[i]);
    for (const std::string& v : values) HM_RETURN_IF_ERROR(protojson::SetFromText(*m, leaf, v));
  }
  return {};
}

Result<void> SetPathValue(Message& msg, const Segment& seg, const std::string& value) {
  Message* m = &msg;
  for (size_t i = 0; i + 1 < seg.fields.size(); ++i) m = m->GetReflection()->MutableMessage(m, seg.fields[i]);
  const FieldDescriptor* f = seg.fields.back();
  const auto* r = m->GetReflection();
  // Names the variable around the parser's own text, as in: type mismatch, parameter: id, error:
  // parsing "abc": invalid syntax.
  auto mismatch = [&](const Error& e) {
    return Fail(fmt::format("type mismatch, parameter: {}, error: {}", seg.name, e.Message()));
  };
  auto set_integer = [&]<typename T>(Result<T> v, void (Reflection::*set)(Message*, const FieldDescriptor*, T) const)
      -> Result<void> {
    if (!v) return mismatch(v.error());
    (r->*set)(m, f, *v);
    return {};
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return set_integer(PathInteger<int32_t>(value, 32), &Reflection::SetInt32);
    case FieldDescriptor::CPPTYPE_INT64: return set_integer(PathInteger<int64_t>(value, 64), &Reflection::SetInt64);
    case FieldDescriptor::CPPTYPE_UINT32: return set_integer(PathInteger<uint32_t>(value, 32), &Reflection::SetUInt32);
    case FieldDescriptor::CPPTYPE_UINT64: return set_integer(PathInteger<uint64_t>(value, 64), &Reflection::SetUInt64);
    case FieldDescriptor::CPPTYPE_STRING:
      // CPPTYPE_STRING covers both string and bytes fields; bytes need not be UTF-8 and go on to
      // the general conversion.
      if (f->type() == FieldDescriptor::TYPE_STRING) {
        // The call could not carry it: protobuf refuses such strings.
        if (!utf8::Valid(value)) return mismatch(Error("invalid UTF-8"));
        r->SetString(m, f, value);
        return {};
      }
      [[fallthrough]];
    default: {
      auto res = protojson::SetFromText(*m, f, value);
      if (!res) return mismatch(res.error());
      return {};
    }
  }
}

bool Blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<std::unique_ptr<Message>> BindRequest(const Route& route, const http::Request& req,
                                             const std::vector<std::string>& segs, std::string_view query,
                                             bool form_as_query) {
  assert(route.request != nullptr && segs.size() == route.segments.size());
  std::unique_ptr<Message> msg(route.request->New());
  // When the form stands in for the query, the body is not JSON and must not reach the JSON
  // parser.
  if (route.body != Body::kNone && !form_as_query && !Blank(req.body())) {
    HM_RETURN_IF_ERROR(route.body == Body::kWhole ? protojson::Unmarshal(req.body(), *msg)
                                                  : protojson::UnmarshalField(req.body(), *msg, route.body_field));
  }
  for (size_t i = 0; i < route.segments.size(); ++i) {
    if (route.segments[i].variable) HM_RETURN_IF_ERROR(SetPathValue(*msg, route.segments[i], segs[i]));
  }
  // A route with no field left for the query does not even parse it, so a malformed one passes
  // there.
  if (route.reads_query) {
    Params params;
    // The form goes in first, so its values lead: tags=p in the body and tags=q in the target give
    // p, q.
    if (form_as_query) HM_RETURN_IF_ERROR(ParseQuery(req.body(), params));
    HM_RETURN_IF_ERROR(ParseQuery(query, params));
    HM_RETURN_IF_ERROR(PopulateQuery(*msg, params, route.bound));
  }
  return msg;
}

}  // namespace hollowmark::platform::gateway
