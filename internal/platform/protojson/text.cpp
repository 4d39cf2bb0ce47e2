/*
 * Sets one protobuf field from a plain text, choosing the parser by the field's C++ type. Each
 * branch parses first and touches the message only once the text has proved good, so a refused
 * text leaves the message as it was. A repeated field gains one element per call, so a caller with
 * several texts calls once for each. Wrappers are handled by a second call on their inner field.
 */
#include "internal/platform/protojson/protojson.h"

#include <charconv>
#include <memory>

#include <fmt/format.h>
#include <google/protobuf/reflection.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/protojson/wellknown.h"
#include "internal/platform/utf8/utf8.h"

// Bare texts, as query parameters carry them.
namespace hollowmark::platform::protojson {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::FieldDescriptor;
using namespace detail;

Result<void> SetFromText(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* f,
                         std::string_view text) {
  // A map field has the C++ type of a message, so it is turned away here, with an error that says
  // map.
  if (f->is_map()) return Fail(fmt::format("unsupported field type for {}: map", f->name()));
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid value for field {}: parsing \"{}\": {}", f->name(), text, why));
  };
  // A decimal integer of the width of `zero`'s type.
  auto decimal = [&](auto zero) -> Result<void> {
    auto n = DecimalText<decltype(zero)>(text);
    if (!n) return bad(integer::Reason(n.error()));
    Put(msg, f, *n);
    return {};
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return decimal(int32_t{});
    case FieldDescriptor::CPPTYPE_INT64: return decimal(int64_t{});
    case FieldDescriptor::CPPTYPE_UINT32: return decimal(uint32_t{});
    case FieldDescriptor::CPPTYPE_UINT64: return decimal(uint64_t{});
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double x;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
      // from_chars stops at the first character it cannot use, so `1.5x` must be caught by
      // comparing `p` with the end. On failure `x` has no value, which is why the check comes
      // before Put.
      if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return bad("invalid syntax");
      Put(msg, f, x);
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
      Put(msg, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int number = 0;
      // The name is tried before the number; enum names cannot start with a digit, so the two
      // forms never clash.
      if (const auto* ev = f->enum_type()->FindValueByName(std::string(text))) {
        number = ev->number();
      } else {
        auto x = DecimalText<int32_t>(text);
        if (!x) return bad(integer::Reason(x.error()));
        // A number must belong to a declared value, unlike in the JSON reader, which passes on
        // unlisted ones.
        if (f->enum_type()->FindValueByNumber(*x) == nullptr) return bad("unknown enum value");
        number = *x;
      }
      Put(msg, f, static_cast<int32_t>(number));
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s(text);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto decoded = base64::Decode(s, base64::kAnyForm);
        if (!decoded) return bad("invalid base64");
        s = std::move(*decoded);
      } else if (!utf8::Valid(s)) {
        return bad("invalid UTF-8");
      }
      Put(msg, f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Descriptor* d = f->message_type();
      WellKnown kind = KindOf(d);
      if (kind == WellKnown::kTimestamp) {
        auto t = ParseTimestamp(text);
        if (!t) return bad(t.error().Message());
        // PutMessage makes the field present or adds an element, so it waits until the parse has
        // succeeded.
        SetSecondsNanos(*PutMessage(msg, f), t->seconds, t->nanos);
        return {};
      }
      if (kind == WellKnown::kDuration) {
        auto t = ParseDuration(text);
        if (!t) return bad(t.error().Message());
        SetSecondsNanos(*PutMessage(msg, f), t->first, t->second);
        return {};
      }
      if (kind == WellKnown::kWrapper) {
        // Parsed into a temporary first, so that a bad text does not leave an empty wrapper in
        // `msg`. The prototype comes from the message's own factory, which gives dynamic messages
        // a matching type too.
        std::unique_ptr<Message> tmp(msg.GetReflection()->GetMessageFactory()->GetPrototype(d)->New());
        // Recurses once only, as the inner field of a wrapper is a scalar.
        HM_RETURN_IF_ERROR(SetFromText(*tmp, d->field(0), text));
        Message* sub = PutMessage(msg, f);
        sub->CopyFrom(*tmp);
        return {};
      }
      return Fail(fmt::format("unsupported message type for field {}: {}", f->name(), d->full_name()));
    }
  }
  return bad("unsupported type");
}

}  // namespace hollowmark::platform::protojson
