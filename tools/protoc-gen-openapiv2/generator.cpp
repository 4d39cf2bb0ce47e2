/*
 * Turns one proto file's descriptors into a Swagger 2.0 JSON document and writes it as a plugin
 * output file. `Generate` calls `BuildDocument`, which runs a `Builder` once: names are settled
 * first, then each method becomes an operation, and the message definitions those operations refer
 * to are rendered last. Operations hand over that work through two shared maps, `needed_` and
 * `bodies_`, so both must be complete before definitions are written. Proto features without
 * support here end the run with an error naming the element. Sorted maps and insertion-ordered
 * JSON objects keep the output the same from run to run.
 */
#include "tools/protoc-gen-openapiv2/generator.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/platform/httprule/httprule.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"

namespace hollowmark::openapiv2 {

namespace {

namespace json = boost::json;
namespace pb = google::protobuf;
namespace oa = grpc::gateway::protoc_gen_openapiv2::options;
using platform::Fail;
using platform::Result;

// Separates paragraphs both when comments are joined and when `SplitSummary` takes them apart, so
// the two sides must agree on it.
constexpr std::string_view kParagraph = "\n\n";

// A security requirement list, schemes in name order as the generator writes them.
json::array SecurityList(const pb::RepeatedPtrField<oa::SecurityRequirement>& requirements) {
  json::array list;
  for (const auto& req : requirements) {
    // Protobuf maps iterate in an unspecified order; copying into a sorted map keeps the output
    // stable.
    std::map<std::string, std::vector<std::string>> sorted;
    for (const auto& [scheme, value] : req.security_requirement()) {
      sorted[scheme].assign(value.scope().begin(), value.scope().end());
    }
    json::object entry;
    for (const auto& [scheme, scopes] : sorted) {
      // The array is created even without scopes, so a scheme that has none is written as `"name":
      // []` rather than as null.
      json::array& s = entry[scheme].emplace_array();
      for (const auto& scope : scopes) s.emplace_back(scope);
    }
    list.emplace_back(std::move(entry));
  }
  return list;
}

// ---- text ----

std::string TrimSpace(std::string_view s) {
  // A string of nothing but these characters ends up empty: both loops test for that before they
  // look at a character.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Like Go's strings.Split: n separators give n+1 parts.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // Empty input still yields one empty part, so the result has at least one element, which
  // `SplitSummary` counts on. `sep` must not be empty: it would match at position 0 forever.
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  parts.emplace_back(s);
  return parts;
}

// Gives an empty string when `from` is at or past the end, as happens for the description of a
// one-paragraph comment.
std::string Join(const std::vector<std::string>& parts, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// The search resumes after the inserted text, so a replacement is not scanned again. Replacing "\n
// " by "\n" in "\n  x" therefore gives "\n x": one space goes and deeper indentation survives.
// `from` must not be empty.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The comment of a declaration: leading comment, then trailing, one space
// of indentation removed from continuation lines.
template <typename D>
std::string CommentsOf(const D* d) {
  // Descriptors built without source information, such as the record from `StatusFile`, have no
  // location and so no comment.
  pb::SourceLocation loc;
  if (!d->GetSourceLocation(&loc)) return "";
  // Trimming deals with the first line's leading space, the replacement with the lines after it. A
  // line holding a single space becomes empty too, and so counts as a paragraph break.
  std::string out = ReplaceAll(TrimSpace(loc.leading_comments), "\n ", "\n");
  if (!loc.trailing_comments.empty()) {
    std::string trailing = TrimSpace(loc.trailing_comments);
    // Beside a leading comment the trailing one becomes a paragraph of its own, so `SplitSummary`
    // puts it in the description and not in the summary.
    out = out.empty() ? trailing : out + std::string(kParagraph) + trailing;
  }
  return out;
}

// ---- document model, members in the order the generator writes them ----

struct Schema {
  // An empty string or null pointer means the member is absent, and `ToJson` leaves it out. A
  // default `Schema` is thus written as `{}`, which in JSON Schema accepts any value.
  std::string type, format, ref;
  // A pointer because a schema can't contain itself by value. Copies of a `Schema` share what it
  // points to, so a change through one copy shows in the others.
  std::shared_ptr<Schema> items;
  // Set by `AddProperty`, so a message without fields gets no "properties" member instead of an
  // empty one.
  bool has_properties = false;
  // Parallel to `property_values`: entry i of one belongs to entry i of the other. Adding through
  // `AddProperty` keeps them in step, and their order is the order in the document.
  std::vector<std::string> property_names;
  std::vector<Schema> property_values;
  std::shared_ptr<Schema> additional_properties;
  std::string description, title;
  bool read_only = false;

  void AddProperty(std::string name, Schema value) {
    has_properties = true;
    property_names.push_back(std::move(name));
    property_values.push_back(std::move(value));
  }

  // `boost::json::object` keeps insertion order, so the order of these statements is the order of
  // members in the output. Nested schemas are rendered by recursion.
  json::object ToJson() const {
    json::object j;
    if (!type.empty()) j["type"] = type;
    if (!format.empty()) j["format"] = format;
    if (!ref.empty()) j["$ref"] = ref;
    if (items) j["items"] = items->ToJson();
    if (has_properties) {
      json::object& props = j["properties"].emplace_object();
      for (size_t i = 0; i < property_names.size(); ++i) props[property_names[i]] = property_values[i].ToJson();
    }
    if (additional_properties) j["additionalProperties"] = additional_properties->ToJson();
    if (!description.empty()) j["description"] = description;
    if (!title.empty()) j["title"] = title;
    if (read_only) j["readOnly"] = true;
    return j;
  }
};

// A path or query parameter describes its value with `type`, `format` and `items`; a body
// parameter uses `schema` instead. `name`, `in` and `required` are written in either case, even
// when `required` is false.
struct Parameter {
  std::string name, description, in;
  bool required = false;
  std::string type, format;
  std::shared_ptr<Schema> items;
  std::string collection_format;
  std::shared_ptr<Schema> schema;

  json::object ToJson() const {
    json::object j;
    j["name"] = name;
    if (!description.empty()) j["description"] = description;
    j["in"] = in;
    j["required"] = required;
    if (!type.empty()) j["type"] = type;
    if (!format.empty()) j["format"] = format;
    if (items) j["items"] = items->ToJson();
    if (!collection_format.empty()) j["collectionFormat"] = collection_format;
    if (schema) j["schema"] = schema->ToJson();
    return j;
  }
};

// A comment's first paragraph and the paragraphs after it, each trimmed.
std::pair<std::string, std::string> SplitSummary(const std::string& comment) {
  // "Title\n\nOne.\n\nTwo." gives "Title" and "One.\n\nTwo.": later paragraph breaks are put back
  // by the join.
  std::vector<std::string> paragraphs = Split(comment, kParagraph);
  return {TrimSpace(paragraphs[0]), TrimSpace(Join(paragraphs, 1, kParagraph))};
}

// Applies a comment to a schema: a first paragraph without a final period is
// its title and the rest its description; otherwise all of it describes it.
void ApplyComments(Schema& s, const std::string& comment) {
  if (comment.empty()) return;
  // Matches the exact phrase anywhere in the comment, and the phrase stays in the text.
  if (comment.find("Output only.") != std::string::npos) s.read_only = true;
  auto [summary, description] = SplitSummary(comment);
  // "Player name\n\nShown in lists." gives the title "Player name" and the description "Shown in
  // lists."; "The name.\n\nShown in lists." has no title and goes into the description whole.
  if (!summary.empty() && summary.back() != '.') {
    s.title = summary;
    if (!description.empty() && s.description.empty()) s.description = description;
    return;
  }
  // A description that is already set wins over the comment, here as in the title case above.
  if (s.description.empty()) s.description = comment;
}

// ---- well-known types ----

std::optional<Schema> WellKnown(std::string_view full_name) {
  // Messages whose JSON form is not an object of their fields, or is free-form, with the type and
  // format to write. Callers also use a hit as the sign that a message is written in place and
  // needs no definition. `google.protobuf.Any` is absent on purpose of that rule: it gets a
  // definition, which `MessageSchema` reshapes.
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>> kTypes = {
      {"google.protobuf.FieldMask", {"string", ""}},
      {"google.protobuf.Timestamp", {"string", "date-time"}},
      {"google.protobuf.Duration", {"string", ""}},
      {"google.protobuf.StringValue", {"string", ""}},
      {"google.protobuf.BytesValue", {"string", "byte"}},
      {"google.protobuf.Int32Value", {"integer", "int32"}},
      {"google.protobuf.UInt32Value", {"integer", "int64"}},
      {"google.protobuf.Int64Value", {"string", "int64"}},
      {"google.protobuf.UInt64Value", {"string", "uint64"}},
      {"google.protobuf.FloatValue", {"number", "float"}},
      {"google.protobuf.DoubleValue", {"number", "double"}},
      {"google.protobuf.BoolValue", {"boolean", ""}},
      {"google.protobuf.Empty", {"object", ""}},
      {"google.protobuf.Struct", {"object", ""}},
      {"google.protobuf.Value", {"", ""}},
      {"google.protobuf.ListValue", {"array", ""}},
      {"google.protobuf.NullValue", {"string", ""}},
  };
  auto it = kTypes.find(full_name);
  if (it == kTypes.end()) return std::nullopt;
  Schema s;
  s.type = it->second.first;
  s.format = it->second.second;
  // Swagger 2.0 requires "items" on an array. The "object" element type also makes
  // `QueryParameters` leave such a field out.
  if (full_name == "google.protobuf.ListValue") {
    s.items = std::make_shared<Schema>();
    s.items->type = "object";
  }
  return s;
}

// Follows the protobuf JSON mapping: 64-bit integers travel as strings, since a JSON number read
// as a double is exact only up to 2^53. Unsigned 32-bit values take the format int64, because
// 4294967295 does not fit int32. Messages and enums fall to the empty pair; `FieldSchema` deals
// with both before it calls this.
std::pair<std::string, std::string> Primitive(pb::FieldDescriptor::Type t) {
  using F = pb::FieldDescriptor;
  switch (t) {
    case F::TYPE_DOUBLE: return {"number", "double"};
    case F::TYPE_FLOAT: return {"number", "float"};
    case F::TYPE_INT64: return {"string", "int64"};
    case F::TYPE_UINT64: return {"string", "uint64"};
    case F::TYPE_INT32: return {"integer", "int32"};
    case F::TYPE_FIXED64: return {"string", "uint64"};
    case F::TYPE_FIXED32: return {"integer", "int64"};
    case F::TYPE_BOOL: return {"boolean", ""};
    case F::TYPE_STRING: return {"string", ""};
    case F::TYPE_BYTES: return {"string", "byte"};
    case F::TYPE_UINT32: return {"integer", "int64"};
    case F::TYPE_SFIXED32: return {"integer", "int32"};
    case F::TYPE_SFIXED64: return {"string", "int64"};
    case F::TYPE_SINT32: return {"integer", "int32"};
    case F::TYPE_SINT64: return {"string", "int64"};
    default: return {"", ""};
  }
}

// google/rpc/status.proto as the generator knows it without its sources: the
// error record of the default response.
pb::FileDescriptorProto StatusFile() {
  pb::FileDescriptorProto f;
  f.set_name("google/rpc/status.proto");
  f.set_package("google.rpc");
  f.set_syntax("proto3");
  // The pool that builds this file must already be able to find the import, which `Prepare` sees
  // to first.
  f.add_dependency("google/protobuf/any.proto");
  auto* m = f.add_message_type();
  m->set_name("Status");
  auto add = [&](const char* name, int number, pb::FieldDescriptorProto::Type type, bool repeated,
                 const char* type_name) {
    auto* fd = m->add_field();
    fd->set_name(name);
    // The JSON name can equal the proto name because the three names are single words without
    // underscores.
    fd->set_json_name(name);
    fd->set_number(number);
    fd->set_type(type);
    fd->set_label(repeated ? pb::FieldDescriptorProto::LABEL_REPEATED : pb::FieldDescriptorProto::LABEL_OPTIONAL);
    // The leading dot in a type name marks it as fully qualified, so it is not resolved relative
    // to google.rpc.
    if (type_name) fd->set_type_name(type_name);
  };
  add("code", 1, pb::FieldDescriptorProto::TYPE_INT32, false, nullptr);
  add("message", 2, pb::FieldDescriptorProto::TYPE_STRING, false, nullptr);
  add("details", 3, pb::FieldDescriptorProto::TYPE_MESSAGE, true, ".google.protobuf.Any");
  return f;
}

// ---- the generator ----

struct PathParam {
  std::string field;  // request field the segment fills
  // Not owned; it lives in the descriptor pool. It supplies the JSON name, type and comment of the
  // parameter, while `field` holds the proto name used to match fields.
  const pb::FieldDescriptor* descriptor;
};

// What `BindingOf` reads from a method's HTTP rule. It divides the request's fields: those in
// `params` go in the path, those covered by `body` in the body, and the rest are candidates for
// the query.
struct Binding {
  std::string verb;  // lower case: "get", "post", ...
  std::string path;  // OpenAPI template
  std::vector<PathParam> params;
  // Without a value the operation has no body parameter.
  std::optional<std::string> body;  // "*" or a field name
};

// Good for one `Build` per instance. A second run would append each name to `full_names_` again,
// no suffix would count as unique any more, and definitions would get their full names.
class Builder {
 public:
  // The compiler's pool becomes the underlay of `pool_`: lookups fall through to it, while files
  // added by `Prepare` stay in `pool_`. The compiler's pool, and `file` with it, must outlive the
  // builder.
  explicit Builder(const pb::FileDescriptor* file) : file_(file), pool_(file->pool()) {}

  Result<json::value> Build();

 private:
  Result<void> Prepare();
  void CollectNames(const pb::FileDescriptor* f, std::set<const pb::FileDescriptor*>& seen);
  std::string NameOf(const std::string& full_name) const;
  std::string RefTo(const pb::Descriptor* m) const { return "#/definitions/" + NameOf(m->full_name()); }

  Result<Binding> BindingOf(const pb::MethodDescriptor* m) const;
  Result<json::value> Operation(const pb::ServiceDescriptor* svc, const pb::MethodDescriptor* m, const Binding& b);
  // A "$ref" in the result does not register its target; the caller has to see that `Need` or
  // `NeedNested` covers the message.
  Result<Schema> FieldSchema(const pb::FieldDescriptor* f);
  Result<Schema> MessageSchema(const pb::Descriptor* m, const std::vector<PathParam>& exclude);
  Result<void> QueryParameters(const pb::Descriptor* m, const std::string& prefix, const Binding& b,
                               std::vector<const pb::Descriptor*>& visiting, std::vector<Parameter>& out);
  void Need(const pb::Descriptor* m);
  void NeedNested(const pb::Descriptor* m);

  const pb::FileDescriptor* file_;
  pb::DescriptorPool pool_;  // the request's files, and the status record when they lack it
  // Null until `Prepare` has run; after that the default response of each operation refers to it.
  const pb::Descriptor* status_ = nullptr;
  std::vector<std::string> full_names_;  // messages, enums and methods, for naming
  // Full name to definition name, filled by `Prepare`; `NameOf` reads it.
  std::map<std::string, std::string> names_;
  // Being keyed by the short name, it gives definitions in sorted order and holds a message once
  // however many methods use it.
  std::map<std::string, const pb::Descriptor*> needed_;  // definitions to render, by name
  std::map<std::string, Schema> bodies_;                 // "<Service><Method>Body" definitions
};

void Builder::CollectNames(const pb::FileDescriptor* f, std::set<const pb::FileDescriptor*>& seen) {
  // A file imported along several routes must be collected once. A name entered twice would look
  // shared with another and would never get a short form.
  if (!seen.insert(f).second) return;
  for (int i = 0; i < f->dependency_count(); ++i) CollectNames(f->dependency(i), seen);
  // A `std::function` because the lambda calls itself for nested messages.
  std::function<void(const pb::Descriptor*)> message = [&](const pb::Descriptor* m) {
    full_names_.push_back(m->full_name());
    for (int i = 0; i < m->nested_type_count(); ++i) message(m->nested_type(i));
    for (int i = 0; i < m->enum_type_count(); ++i) full_names_.push_back(m->enum_type(i)->full_name());
  };
  for (int i = 0; i < f->message_type_count(); ++i) message(f->message_type(i));
  for (int i = 0; i < f->enum_type_count(); ++i) full_names_.push_back(f->enum_type(i)->full_name());
  for (int i = 0; i < f->service_count(); ++i) {
    // Methods take part because `Operation` derives the names of body definitions from them.
    for (int j = 0; j < f->service(i)->method_count(); ++j) full_names_.push_back(f->service(i)->method(j)->full_name());
  }
}

Result<void> Builder::Prepare() {
  // Finds the record in the request's own files as well, through the underlay; in that case its
  // real definition and comments are used.
  status_ = pool_.FindMessageTypeByName("google.rpc.Status");
  if (!status_) {
    // `StatusFile` imports this file, so it has to be in the pool before the build below. The copy
    // comes from the descriptor compiled into the protobuf library.
    if (!pool_.FindFileByName("google/protobuf/any.proto")) {
      pb::FileDescriptorProto any;
      pb::Any::descriptor()->file()->CopyTo(&any);
      if (!pool_.BuildFile(any)) return Fail("cannot load google/protobuf/any.proto");
    }
    const pb::FileDescriptor* f = pool_.BuildFile(StatusFile());
    if (!f) return Fail("cannot load google/rpc/status.proto");
    status_ = f->message_type(0);
  }
  // Shared by both calls, so files that the input and the status record both import are collected
  // once.
  std::set<const pb::FileDescriptor*> seen;
  CollectNames(file_, seen);
  CollectNames(status_->file(), seen);

  // The shortest suffix of at least two name parts that no other name shares,
  // joined without dots: "hollowmark_serverGame", "rpcStatus".
  std::vector<std::vector<std::string>> parts;
  for (const auto& n : full_names_) parts.push_back(Split(n, "."));
  // The minimum keeps the unsigned subtraction from wrapping when a name has fewer than n parts;
  // such a name is then taken whole.
  auto suffix = [](const std::vector<std::string>& p, size_t n) {
    return Join(p, p.size() - std::min(n, p.size()), ".");
  };
  // Given "a.v1.Game" and "b.v1.Game", "v1.Game" counts 2, n reaches 3, and the loop ends with the
  // full name: "av1Game". For "google.rpc.Status" the suffix "rpc.Status" counts 1, itself, and
  // gives "rpcStatus". Since the names depend on each other, a new message in an import can rename
  // existing definitions.
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t n = 2;
    for (; n < parts[i].size(); ++n) {
      std::string mine = suffix(parts[i], n);
      size_t same = 0;
      for (const auto& p : parts) same += suffix(p, n) == mine;
      if (same == 1) break;
    }
    names_[full_names_[i]] = ReplaceAll(suffix(parts[i], n), ".", "");
  }
  return {};
}

std::string Builder::NameOf(const std::string& full_name) const {
  // A name that was not collected falls back to its full form without dots.
  auto it = names_.find(full_name);
  return it == names_.end() ? ReplaceAll(full_name, ".", "") : it->second;
}

Result<Binding> Builder::BindingOf(const pb::MethodDescriptor* m) const {
  HM_ASSIGN_OR_RETURN(std::vector<platform::httprule::Binding> rules, platform::httprule::Read(m));
  if (rules.empty()) return Fail(m->full_name() + ": no google.api.http binding");
  const platform::httprule::Binding& rule = rules.front();
  // Refused rather than dropped, since a document that left them out would misdescribe the API.
  if (rules.size() > 1 || !rule.response_body.empty()) {
    return Fail(m->full_name() + ": additional bindings and response_body are not supported");
  }
  if (rule.custom) return Fail(m->full_name() + ": custom HTTP verbs are not supported");
  Binding b;
  // The arithmetic is right for the letters A to Z alone: 'G' - 'A' + 'a' is 'g'. Custom verbs,
  // which could contain other characters, were refused just above.
  for (char c : rule.method) b.verb += static_cast<char>(c - 'A' + 'a');
  if (!rule.body.empty()) b.body = rule.body;
  // Variables "{field}" or "{field=*}" become "{jsonName}".
  const platform::httprule::Template& t = rule.path;
  // `first` is the index of the segment where a variable starts, so each segment is either the
  // start of a variable or written as it stands.
  for (size_t i = 0; i < t.segments.size(); ++i) {
    b.path += '/';
    auto var = std::find_if(t.variables.begin(), t.variables.end(),
                            [&](const platform::httprule::Variable& v) { return v.first == i; });
    if (var == t.variables.end()) {
      using Kind = platform::httprule::Segment::Kind;
      const auto& seg = t.segments[i];
      b.path += seg.kind == Kind::kLiteral ? seg.literal : seg.kind == Kind::kWildcard ? "*" : "**";
      continue;
    }
    if (var->count != 1 || t.segments[i].kind != platform::httprule::Segment::Kind::kWildcard) {
      return Fail(m->full_name() + ": path patterns are not supported: " + var->field_path);
    }
    // The lookup takes one plain field name, so a dotted path such as "game.id" finds nothing and
    // is refused here too.
    const pb::FieldDescriptor* f = m->input_type()->FindFieldByName(var->field_path);
    if (!f || f->is_repeated() || f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      return Fail(m->full_name() + ": path variable " + var->field_path + " is not a scalar field of the request");
    }
    // The proto name is kept for matching against request fields, while the template shows the
    // JSON name: `game_id` appears as "{gameId}".
    b.params.push_back({var->field_path, f});
    b.path += "{" + f->json_name() + "}";
  }
  if (!t.verb.empty()) b.path += ":" + t.verb;
  // `Operation` looks this field up again and uses it without a null check, so it has to be proven
  // present here.
  if (b.body && *b.body != "*" && !m->input_type()->FindFieldByName(*b.body)) {
    return Fail(m->full_name() + ": body field " + *b.body + " is not in the request");
  }
  return b;
}

void Builder::Need(const pb::Descriptor* m) {
  // Well-known types are written in place and map entries appear as "additionalProperties", so
  // neither is the target of a reference. This records `m` alone; a `NeedNested` call for the same
  // message must follow, as `Build` does, because `NeedNested` does not expand a message it finds
  // recorded already.
  if (WellKnown(m->full_name()) || m->options().map_entry()) return;
  needed_.emplace(NameOf(m->full_name()), m);
}

// Every message reachable through the fields of m.
void Builder::NeedNested(const pb::Descriptor* m) {
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::Descriptor* t = m->field(i)->message_type();
    if (!t) continue;
    std::string name = NameOf(t->full_name());
    if (WellKnown(t->full_name()) || t->options().map_entry()) {
      // A map entry gets no definition, but its value type may need one, so the walk goes through
      // it.
      if (t->options().map_entry()) NeedNested(t);
      continue;
    }
    // Stops the recursion on messages that contain themselves. That works because a message is
    // recorded before its fields are visited.
    if (needed_.count(name)) continue;
    needed_.emplace(name, t);
    NeedNested(t);
  }
}

Result<Schema> Builder::FieldSchema(const pb::FieldDescriptor* f) {
  if (f->options().HasExtension(oa::openapiv2_field)) {
    return Fail(f->full_name() + ": openapiv2_field options are not supported");
  }
  const pb::FieldDescriptor* value = f;
  bool map = false;
  if (f->is_map()) {
    map = true;
    // JSON object keys are strings whatever the key type, so the value type alone shapes the
    // schema.
    value = f->message_type()->map_value();
  }
  Schema core;
  if (const pb::Descriptor* t = value->message_type()) {
    // Written in place as a string, number and so on; other messages become a reference to their
    // definition.
    if (auto wk = WellKnown(t->full_name())) {
      core = *wk;
    } else {
      core.ref = RefTo(t);
    }
  } else if (value->enum_type()) {
    return Fail(f->full_name() + ": enums are not supported");
  } else {
    auto [type, format] = Primitive(value->type());
    core.type = type;
    core.format = format;
  }
  Schema s;
  // Has to come before the repeated test: protobuf represents a map as a repeated field of
  // entries, so `is_repeated` holds for maps too.
  if (map) {
    s.type = "object";
    s.additional_properties = std::make_shared<Schema>(std::move(core));
  } else if (f->is_repeated()) {
    // Array elements that refer to a message carry "type": "object" beside "$ref"; single fields
    // and map values carry the reference alone.
    if (value->message_type() && !WellKnown(value->message_type()->full_name())) core.type = "object";
    s.type = "array";
    s.items = std::make_shared<Schema>(std::move(core));
  } else {
    s = std::move(core);
  }
  return s;
}

// `exclude` lists fields to leave out, matched by proto name. `Operation` passes the path
// parameters to describe what remains for the body; `Build` passes none for ordinary definitions.
Result<Schema> Builder::MessageSchema(const pb::Descriptor* m, const std::vector<PathParam>& exclude) {
  if (m->options().HasExtension(oa::openapiv2_schema)) {
    return Fail(m->full_name() + ": openapiv2_schema options are not supported");
  }
  Schema s;
  s.type = "object";
  ApplyComments(s, CommentsOf(m));
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::FieldDescriptor* f = m->field(i);
    bool bound = std::any_of(exclude.begin(), exclude.end(), [&](const PathParam& p) { return p.field == f->name(); });
    if (bound) continue;
    HM_ASSIGN_OR_RETURN(Schema fs, FieldSchema(f));
    // Also applies to a field that is a plain reference, so title and description can stand beside
    // "$ref".
    ApplyComments(fs, CommentsOf(f));
    s.AddProperty(f->json_name(), std::move(fs));
  }
  // Any is written by its JSON form: "@type" beside the packed message's own fields.
  if (m->full_name() == "google.protobuf.Any") {
    Schema any;
    any.type = s.type;
    any.description = s.description;
    any.title = s.title;
    any.read_only = s.read_only;
    // Rebuilds the property list: "typeUrl", the JSON name of `type_url`, is renamed to "@type" in
    // its place, and "value" is dropped because the packed bytes don't appear in the JSON form.
    for (size_t i = 0; i < s.property_names.size(); ++i) {
      if (s.property_names[i] == "typeUrl") {
        any.AddProperty("@type", s.property_values[i]);
      } else if (s.property_names[i] != "value") {
        any.AddProperty(s.property_names[i], s.property_values[i]);
      }
    }
    // An empty schema, written as `"additionalProperties": {}`, lets the packed message's fields
    // have any name and type.
    any.additional_properties = std::make_shared<Schema>();
    return any;
  }
  return s;
}

Result<void> Builder::QueryParameters(const pb::Descriptor* m, const std::string& prefix, const Binding& b,
                                      std::vector<const pb::Descriptor*>& visiting, std::vector<Parameter>& out) {
  // Flattens nested messages into dotted names: a request field `page` whose message has
  // `page_size` becomes the parameter "page.pageSize". `prefix` carries the part collected so far.
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::FieldDescriptor* f = m->field(i);
    // Path and body bindings name fields of the request itself. Below the top level a field of the
    // same name is a different one and must not be skipped.
    if (prefix.empty()) {
      bool bound = std::any_of(b.params.begin(), b.params.end(), [&](const PathParam& p) { return p.field == f->name(); });
      if (bound || (b.body && (*b.body == "*" || *b.body == f->name()))) continue;
    }
    HM_ASSIGN_OR_RETURN(Schema s, FieldSchema(f));
    const pb::Descriptor* t = f->message_type();
    if (t && !WellKnown(t->full_name())) {
      if (f->is_repeated() || f->is_map()) continue;  // no query form for these
      // `visiting` holds the messages on the way down to this field, starting with the request.
      // Meeting one again means a cycle, which would recurse without end.
      if (std::find(visiting.begin(), visiting.end(), t) != visiting.end()) continue;
      visiting.push_back(t);
      HM_RETURN_IF_ERROR(QueryParameters(t, prefix + f->json_name() + ".", b, visiting, out));
      // Removed again so that two sibling fields of the same message type are both expanded; only
      // nesting within itself is cut off.
      visiting.pop_back();
      continue;
    }
    // Left at this point are scalars and well-known types. Free-form objects, and arrays whose
    // elements are objects or have no type, can't be written as a query value.
    if (s.type == "object" || (s.items && (s.items->type.empty() || s.items->type == "object"))) continue;
    ApplyComments(s, CommentsOf(f));
    Parameter p;
    p.name = prefix + f->json_name();
    // `ApplyComments` may have split the comment into title and description; a parameter has no
    // title, so both are joined. Trimming removes the separator when either is empty.
    p.description = TrimSpace(s.title + std::string(kParagraph) + s.description);
    p.in = "query";
    p.type = s.type;
    p.format = s.format;
    p.items = s.items;
    // In Swagger 2.0 "multi" means the name is repeated for each element: `id=1&id=2`.
    if (p.type == "array") p.collection_format = "multi";
    out.push_back(std::move(p));
  }
  return {};
}

Result<json::value> Builder::Operation(const pb::ServiceDescriptor* svc, const pb::MethodDescriptor* m, const Binding& b) {
  // Filled in the order path, body, query, which is also the order in the document.
  std::vector<Parameter> params;
  for (const PathParam& pp : b.params) {
    auto [type, format] = Primitive(pp.descriptor->type());
    Parameter p;
    p.name = pp.descriptor->json_name();
    p.description = CommentsOf(pp.descriptor);
    p.in = "path";
    p.required = true;
    p.type = type;
    p.format = format;
    params.push_back(std::move(p));
  }
  if (b.body) {
    Parameter p;
    p.name = "body";
    p.in = "body";
    p.required = true;
    p.schema = std::make_shared<Schema>();
    if (*b.body == "*") {
      // Built in both cases below: as a definition when the path takes some fields, otherwise just
      // for its description. An unsupported field fails the call here either way.
      HM_ASSIGN_OR_RETURN(Schema whole, MessageSchema(m->input_type(), b.params));
      if (b.params.empty()) {
        // With no fields taken by the path, the body is the whole request and can share its
        // ordinary definition.
        p.schema->ref = RefTo(m->input_type());
        p.description = whole.description;
        Need(m->input_type());
      } else {
        // The body without the fields that the path fills, as a definition of its own.
        std::string name = NameOf(m->full_name()) + "Body";
        // Named after the method and not the message, because another method may take different
        // fields of the same request into its path. A method "Games.Join" whose suffix is unique
        // gives "GamesJoinBody".
        bodies_[name] = std::move(whole);
        p.schema->ref = "#/definitions/" + name;
      }
    } else {
      // Not null, as `BindingOf` has checked the name. The field's comment goes to the parameter
      // and its schema stays bare.
      const pb::FieldDescriptor* f = m->input_type()->FindFieldByName(*b.body);
      HM_ASSIGN_OR_RETURN(Schema fs, FieldSchema(f));
      p.description = CommentsOf(f);
      *p.schema = std::move(fs);
    }
    params.push_back(std::move(p));
  }
  // Starts with the request itself, so a field that nests the request's own type is not expanded.
  std::vector<const pb::Descriptor*> visiting = {m->input_type()};
  HM_RETURN_IF_ERROR(QueryParameters(m->input_type(), "", b, visiting, params));

  // Summary and description from the comments, then from the annotation.
  std::string summary, description;
  if (std::string c = CommentsOf(m); !c.empty()) std::tie(summary, description) = SplitSummary(c);
  // The same name that `Build` lists in the document's tags; tags from the annotation replace it
  // instead of adding to it.
  std::vector<std::string> tags = {svc->name()};
  std::string operation_id = svc->name() + "_" + m->name();
  bool deprecated = m->options().deprecated();
  std::optional<json::array> security;
  if (m->options().HasExtension(oa::openapiv2_operation)) {
    const oa::Operation& op = m->options().GetExtension(oa::openapiv2_operation);
    // Options that would otherwise be lost from the output stop the run, so an annotation is not
    // ignored unnoticed.
    if (op.has_external_docs() || op.consumes_size() || op.produces_size() || op.responses_size() ||
        op.schemes_size() || op.extensions_size() || op.has_parameters()) {
      return Fail(m->full_name() + ": openapiv2_operation uses options that are not supported");
    }
    if (!op.summary().empty()) summary = op.summary();
    if (!op.description().empty()) description = op.description();
    if (op.tags_size()) tags.assign(op.tags().begin(), op.tags().end());
    if (!op.operation_id().empty()) operation_id = op.operation_id();
    deprecated = deprecated || op.deprecated();
    // Left unset when the annotation lists none. No "security" is then written for the operation,
    // and in Swagger 2.0 the document-wide requirements apply.
    if (op.security_size()) security = SecurityList(op.security());
  }

  json::object op;
  if (!summary.empty()) op["summary"] = summary;
  if (!description.empty()) op["description"] = description;
  op["operationId"] = operation_id;
  // A reference into `op`. Adding another member to `op` may move its storage, so the responses
  // are completed before "parameters" is inserted.
  json::object& responses = op["responses"].emplace_object();
  json::object ok;
  ok["description"] = "A successful response.";
  Schema rsp;
  // A well-known result is described in place; any other refers to a definition, which `Build`
  // registers after this returns.
  if (auto wk = WellKnown(m->output_type()->full_name())) {
    rsp = *wk;
  } else {
    rsp.ref = RefTo(m->output_type());
  }
  ok["schema"] = rsp.ToJson();
  responses["200"] = std::move(ok);
  json::object error;
  error["description"] = "An unexpected error response.";
  Schema err;
  err.ref = RefTo(status_);
  error["schema"] = err.ToJson();
  responses["default"] = std::move(error);
  if (!params.empty()) {
    json::array& list = op["parameters"].emplace_array();
    for (const auto& p : params) list.emplace_back(p.ToJson());
  }
  json::array& tag_list = op["tags"].emplace_array();
  for (const auto& t : tags) tag_list.emplace_back(t);
  if (deprecated) op["deprecated"] = true;
  if (security) op["security"] = std::move(*security);
  return op;
}

Result<json::value> Builder::Build() {
  // Comes first: references need the names, and operations need the status record that this sets.
  HM_RETURN_IF_ERROR(Prepare());

  json::object doc;
  doc["swagger"] = "2.0";
  json::object info;
  // Title and version are defaults, replaced below where the annotation sets them.
  info["title"] = file_->name();
  info["version"] = "version not set";
  json::array tags;
  for (int i = 0; i < file_->service_count(); ++i) {
    const pb::ServiceDescriptor* svc = file_->service(i);
    if (svc->options().HasExtension(oa::openapiv2_tag)) {
      return Fail(svc->full_name() + ": openapiv2_tag options are not supported");
    }
    json::object tag;
    tag["name"] = svc->name();
    if (std::string c = CommentsOf(svc); !c.empty()) tag["description"] = c;
    tags.emplace_back(std::move(tag));
  }
  json::array consumes;
  consumes.emplace_back("application/json");
  json::array produces;
  produces.emplace_back("application/json");
  std::optional<std::string> host, base_path;
  std::optional<json::array> schemes, security;
  std::optional<json::object> security_definitions, external_docs;

  if (file_->options().HasExtension(oa::openapiv2_swagger)) {
    const oa::Swagger& sw = file_->options().GetExtension(oa::openapiv2_swagger);
    // Checked before anything is taken over, for the same reason as in `Operation`: unsupported
    // options must not vanish silently.
    if (sw.responses_size() || sw.tags_size() || sw.extensions_size() ||
        (sw.has_info() && sw.info().extensions_size())) {
      return Fail(file_->name() + ": openapiv2_swagger uses options that are not supported");
    }
    if (!sw.swagger().empty()) doc["swagger"] = sw.swagger();
    if (sw.has_info()) {
      const oa::Info& in = sw.info();
      if (!in.title().empty()) info["title"] = in.title();
      // A fresh object is needed because "description" belongs between title and version, and
      // adding it to `info` would put it after both.
      json::object rebuilt;  // members in the generator's order
      rebuilt["title"] = info.at("title");
      if (!in.description().empty()) rebuilt["description"] = in.description();
      if (!in.terms_of_service().empty()) rebuilt["termsOfService"] = in.terms_of_service();
      rebuilt["version"] = in.version().empty() ? info.at("version") : json::value(in.version());
      if (in.has_contact()) {
        json::object& c = rebuilt["contact"].emplace_object();
        if (!in.contact().name().empty()) c["name"] = in.contact().name();
        if (!in.contact().url().empty()) c["url"] = in.contact().url();
        if (!in.contact().email().empty()) c["email"] = in.contact().email();
      }
      if (in.has_license()) {
        json::object& l = rebuilt["license"].emplace_object();
        // Written even when empty, since Swagger 2.0 requires a license to have a name.
        l["name"] = in.license().name();
        if (!in.license().url().empty()) l["url"] = in.license().url();
      }
      info = std::move(rebuilt);
    }
    if (!sw.host().empty()) host = sw.host();
    if (!sw.base_path().empty()) base_path = sw.base_path();
    if (sw.schemes_size()) {
      schemes.emplace();
      // Values outside the four cases add nothing to the list.
      for (int s : sw.schemes()) {
        switch (s) {
          case oa::HTTP: schemes->emplace_back("http"); break;
          case oa::HTTPS: schemes->emplace_back("https"); break;
          case oa::WS: schemes->emplace_back("ws"); break;
          case oa::WSS: schemes->emplace_back("wss"); break;
          default: break;
        }
      }
    }
    if (sw.consumes_size()) {
      // The annotation's list replaces the default "application/json"; it has to name that type
      // again to keep it.
      consumes = json::array();
      for (const auto& c : sw.consumes()) consumes.emplace_back(c);
    }
    if (sw.produces_size()) {
      produces = json::array();
      for (const auto& p : sw.produces()) produces.emplace_back(p);
    }
    if (sw.has_security_definitions() && sw.security_definitions().security_size()) {
      // Sorted by name for a stable order. The pointers refer into the file's options, which stay
      // unchanged meanwhile.
      std::map<std::string, const oa::SecurityScheme*> sorted;
      for (const auto& [name, scheme] : sw.security_definitions().security()) sorted[name] = &scheme;
      security_definitions.emplace();
      for (const auto& [name, sc] : sorted) {
        if (sc->flow() != oa::SecurityScheme::FLOW_INVALID || !sc->authorization_url().empty() ||
            !sc->token_url().empty() || sc->has_scopes() || sc->extensions_size()) {
          return Fail(file_->name() + ": OAuth2 security schemes are not supported");
        }
        json::object j;
        switch (sc->type()) {
          case oa::SecurityScheme::TYPE_BASIC: j["type"] = "basic"; break;
          case oa::SecurityScheme::TYPE_API_KEY: j["type"] = "apiKey"; break;
          case oa::SecurityScheme::TYPE_OAUTH2: j["type"] = "oauth2"; break;
          default: j["type"] = ""; break;
        }
        if (!sc->description().empty()) j["description"] = sc->description();
        if (!sc->name().empty()) j["name"] = sc->name();
        // "in" is left out when the scheme names neither place, as with basic authentication.
        if (sc->in() == oa::SecurityScheme::IN_QUERY) j["in"] = "query";
        if (sc->in() == oa::SecurityScheme::IN_HEADER) j["in"] = "header";
        (*security_definitions)[name] = std::move(j);
      }
    }
    if (sw.security_size()) security = SecurityList(sw.security());
    if (sw.has_external_docs()) {
      external_docs.emplace();
      if (!sw.external_docs().description().empty()) (*external_docs)["description"] = sw.external_docs().description();
      if (!sw.external_docs().url().empty()) (*external_docs)["url"] = sw.external_docs().url();
    }
  }

  // Paths: one item per template, operations under their verbs, templates sorted.
  std::map<std::string, std::map<std::string, json::value>> paths;
  for (int i = 0; i < file_->service_count(); ++i) {
    const pb::ServiceDescriptor* svc = file_->service(i);
    for (int j = 0; j < svc->method_count(); ++j) {
      const pb::MethodDescriptor* m = svc->method(j);
      if (m->client_streaming() || m->server_streaming()) {
        return Fail(m->full_name() + ": streaming calls are not supported");
      }
      HM_ASSIGN_OR_RETURN(Binding b, BindingOf(m));
      HM_ASSIGN_OR_RETURN(json::value op, Operation(svc, m, b));
      // Methods with the same template share one item: a GET and a DELETE on "/v1/games/{gameId}"
      // end up side by side. The same verb twice can't be expressed and is refused.
      auto& item = paths[b.path];
      if (item.count(b.verb)) return Fail(m->full_name() + ": a second operation for " + b.verb + " " + b.path);
      item.emplace(b.verb, std::move(op));
      // The response gets a definition here, while the request itself gets one just when
      // `Operation` asked for it. Messages nested in the request are registered even if its fields
      // go into the query.
      Need(m->output_type());
      NeedNested(m->input_type());
      NeedNested(m->output_type());
    }
  }
  Need(status_);
  // Reaches `google.protobuf.Any` through the status record's details, so that definition is
  // present too.
  NeedNested(status_);

  // Definitions, sorted by name like the generator's map.
  std::map<std::string, json::value> definitions;
  // `emplace` keeps the first entry, so on equal names a body definition would win over a message.
  for (auto& [name, schema] : bodies_) definitions.emplace(name, schema.ToJson());
  // `needed_` is final by now: `MessageSchema` writes references but registers nothing, so the map
  // does not change under the loop.
  for (const auto& [name, m] : needed_) {
    HM_ASSIGN_OR_RETURN(Schema s, MessageSchema(m, {}));
    definitions.emplace(name, s.ToJson());
  }

  // Members are added from here on in document order; "swagger" was inserted first and keeps its
  // place. The optional ones appear when the annotation supplied them.
  doc["info"] = std::move(info);
  doc["tags"] = std::move(tags);
  if (host) doc["host"] = std::move(*host);
  if (base_path) doc["basePath"] = std::move(*base_path);
  if (schemes) doc["schemes"] = std::move(*schemes);
  doc["consumes"] = std::move(consumes);
  doc["produces"] = std::move(produces);
  json::object& path_json = doc["paths"].emplace_object();
  // Fixes the order of verbs within a path. A verb missing from this list would be dropped without
  // an error, so supporting another one means adding it here.
  static const char* const kVerbs[] = {"get", "delete", "post", "put", "patch"};
  for (auto& [path, ops] : paths) {
    json::object& item = path_json[path].emplace_object();
    for (const char* verb : kVerbs) {
      if (auto it = ops.find(verb); it != ops.end()) item[verb] = std::move(it->second);
    }
  }
  // Filled before the next member is added to `doc`, which could invalidate the reference; the
  // same holds for `path_json` above.
  json::object& defs = doc["definitions"].emplace_object();
  for (auto& [name, schema] : definitions) defs[name] = std::move(schema);
  if (security_definitions) doc["securityDefinitions"] = std::move(*security_definitions);
  if (security) doc["security"] = std::move(*security);
  if (external_docs) doc["externalDocs"] = std::move(*external_docs);
  return doc;
}

}  // namespace

// The builder and its pool end with this call; the returned JSON has its own strings and keeps no
// descriptors.
Result<json::value> BuildDocument(const pb::FileDescriptor* file) {
  Builder b(file);
  return b.Build();
}

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  if (!parameter.empty()) {
    *error = "protoc-gen-openapiv2 takes no options";
    return false;
  }
  // A file without services succeeds with no output file.
  if (file->service_count() == 0) return true;
  auto doc = BuildDocument(file);
  if (!doc) {
    *error = doc.error().Message();
    return false;
  }
  std::string name = file->name();
  // "a/b.proto" becomes "a/b", and so "a/b.swagger.json". The 6 is the length of ".proto"; a name
  // that is nothing but the suffix stays as it is.
  if (name.size() > 6 && name.ends_with(".proto")) name.resize(name.size() - 6);
  // `Open` passes ownership of the stream to the caller. It is declared before `coded` so that it
  // is destroyed after it: the coded stream returns its unused buffer to `out` on destruction.
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(name + ".swagger.json"));
  pb::io::CodedOutputStream coded(out.get());
  std::string text = Encode(*doc);
  coded.WriteRaw(text.data(), static_cast<int>(text.size()));
  return true;
}

}  // namespace hollowmark::openapiv2
