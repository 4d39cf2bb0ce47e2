#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "internal/platform/error/error.h"

// The one reader of a method's google.api.http option: the REST gateway, the
// OpenAPI generator and the API's own tests all take its bindings from here.
// It reads the whole option and the whole template grammar; what a reader
// cannot serve it refuses itself.
//
// The option is found as a known extension (the annotation protos linked in)
// or, failing that, among the unknown fields of the method's options, as a
// protoc plugin may receive it. Stateless; safe from many threads.
namespace hollowmark::platform::httprule {

// google.api.HttpRule's field number on google.protobuf.MethodOptions.
inline constexpr int kHttpExtensionNumber = 72295728;

// One segment of a path template.
struct Segment {
  enum class Kind {
    kLiteral,       // "api"
    kWildcard,      // "*": one segment
    kDeepWildcard,  // "**": the rest of the path
  };
  Kind kind = Kind::kLiteral;
  std::string literal;  // kLiteral only
};

// A "{field.path=...}" variable: the field it fills and the run of segments
// it covers; "{id}" covers one kWildcard segment.
struct Variable {
  std::string field_path;  // as written: "id", "a.b"
  size_t first = 0;        // index into Template::segments
  size_t count = 1;
};

struct Template {
  std::string text;  // as written: "/api/items/{id}"
  std::vector<Segment> segments;
  std::vector<Variable> variables;  // in order of appearance
  std::string verb;                 // the custom verb after ':' ("" when none)
};

// One binding: the rule itself or one of its additional_bindings.
struct Binding {
  std::string method;  // "GET", "PUT", "POST", "DELETE", "PATCH", or a custom kind as written
  bool custom = false;  // from HttpRule.custom
  Template path;
  std::string body;           // "", "*" or a request field name
  std::string response_body;  // "" or a response field name
};

// The bindings of `method`: the rule first, then its additional bindings in
// order. Empty when the method has no google.api.http option. Fails on a rule
// without a pattern, a nested additional binding or a malformed template, the
// error naming the method.
Result<std::vector<Binding>> Read(const google::protobuf::MethodDescriptor* method);
// The same from the options alone; errors do not name the method.
Result<std::vector<Binding>> Read(const google::protobuf::MethodOptions& options);

// Parses a path template ("/v1/{name=shelves/*}/books:list").
Result<Template> ParseTemplate(std::string_view text);

// The fields that a dotted path names in `message`, outermost first. Every
// step must be a singular field, and every step but the last a message.
Result<std::vector<const google::protobuf::FieldDescriptor*>> ResolveFieldPath(
    const google::protobuf::Descriptor* message, std::string_view path);

}  // namespace hollowmark::platform::httprule
