/*
 * Turns the google.api.http option of a protobuf method into bindings, each with an HTTP method, a
 * parsed path template and body settings. Read takes the rule from the options, then converts the
 * main pattern and each additional binding in turn, main first. ParseTemplate flattens a path into
 * one list of segments, in which a variable is a start index and a count. Failures come back as
 * Result errors, and the first one ends the whole read. ResolveFieldPath works apart from this,
 * walking a dotted name through message descriptors.
 */
#include "internal/platform/httprule/httprule.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include "google/api/annotations.pb.h"

namespace hollowmark::platform::httprule {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodDescriptor;

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Accepts dotted names whose parts are non-empty and don't start with a digit. "a.b" passes; "",
// "a." and "a.1b" fail, the second because the part after its last dot is empty.
bool ValidFieldPath(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    for (char c : part) {
      if (!IdentChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// One segment as written outside or inside a variable: "*", "**" or a literal.
Result<Segment> ReadSegment(std::string_view s) {
  Segment seg;
  if (s == "*") {
    seg.kind = Segment::Kind::kWildcard;
  } else if (s == "**") {
    seg.kind = Segment::Kind::kDeepWildcard;
  } else if (s.find_first_of("{}=*") != std::string_view::npos) {
    return Fail(fmt::format("bad segment \"{}\"", s));
  } else {
    // An empty string ends up here as an empty literal. ParseTemplate accepts that outside a
    // variable, so "/" yields one empty segment, but refuses it inside one.
    seg.literal = std::string(s);
  }
  return seg;
}

// The rule's own pattern, without its additional bindings.
Result<Binding> FromRule(const google::api::HttpRule& rule) {
  using google::api::HttpRule;
  Binding b;
  std::string_view path;
  switch (rule.pattern_case()) {
    case HttpRule::kGet: b.method = "GET"; path = rule.get(); break;
    case HttpRule::kPut: b.method = "PUT"; path = rule.put(); break;
    case HttpRule::kPost: b.method = "POST"; path = rule.post(); break;
    case HttpRule::kDelete: b.method = "DELETE"; path = rule.delete_(); break;
    case HttpRule::kPatch: b.method = "PATCH"; path = rule.patch(); break;
    case HttpRule::kCustom:
      b.method = rule.custom().kind();
      // The method is then whatever text the rule gave as its kind, so the flag tells it from the
      // fixed ones above.
      b.custom = true;
      path = rule.custom().path();
      break;
    case HttpRule::PATTERN_NOT_SET: return Fail("http rule without a pattern");
  }
  // The path is a view into the rule; ParseTemplate copies what it keeps, so the binding may
  // outlive the rule.
  HM_ASSIGN_OR_RETURN(b.path, ParseTemplate(path));
  b.body = rule.body();
  b.response_body = rule.response_body();
  return b;
}

// The option as a known extension, or as the unknown field a pool without the
// annotation protos leaves it in. False when the method carries none.
Result<bool> RuleOf(const google::protobuf::MethodOptions& options, google::api::HttpRule& rule) {
  if (options.HasExtension(google::api::http)) {
    rule = options.GetExtension(google::api::http);
    return true;
  }
  bool found = false;
  const google::protobuf::UnknownFieldSet& unknown = options.GetReflection()->GetUnknownFields(options);
  // The loop goes on after a match, since the option may be split over several occurrences: one
  // holding the pattern and another the body add up to one rule.
  for (int i = 0; i < unknown.field_count(); ++i) {
    const google::protobuf::UnknownField& f = unknown.field(i);
    if (f.number() != kHttpExtensionNumber) continue;
    if (f.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      return Fail("google.api.http option of the wrong wire type");
    }
    google::api::HttpRule part;
    if (!part.ParseFromString(f.length_delimited())) return Fail("google.api.http option does not parse");
    rule.MergeFrom(part);  // a repeated message field merges, as the wire format says
    found = true;
  }
  return found;
}

}  // namespace

Result<Template> ParseTemplate(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("path template \"{}\": {}", text, why)); };
  if (text.empty() || text.front() != '/') return bad("must begin with /");
  Template t;
  t.text = std::string(text);
  size_t pos = 1;
  while (true) {
    // The position may equal the size here, after a trailing slash; the other branch then adds an
    // empty literal.
    if (pos < text.size() && text[pos] == '{') {
      size_t close = text.find('}', pos);
      if (close == std::string_view::npos) return bad("unclosed variable");
      std::string_view inner = text.substr(pos + 1, close - pos - 1);
      // A bare {name} means the same as {name=*}, one segment of any value.
      std::string_view pattern = "*";
      if (size_t eq = inner.find('='); eq != std::string_view::npos) {
        pattern = inner.substr(eq + 1);
        inner = inner.substr(0, eq);
      }
      if (!ValidFieldPath(inner)) return bad(fmt::format("bad variable name \"{}\"", inner));
      // The closing brace found is the first one, so a nested variable such as {a=b/{c}} leaves a
      // '{' in the pattern and is refused here.
      if (pattern.empty() || pattern.find('{') != std::string_view::npos) return bad("bad variable pattern");
      // An index stays valid while the segment list grows; the count starts at zero and rises with
      // each segment pushed below.
      Variable v{std::string(inner), t.segments.size(), 0};
      size_t start = 0;
      while (true) {
        size_t slash = pattern.find('/', start);
        auto seg = ReadSegment(
            pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (!seg || (seg->kind == Segment::Kind::kLiteral && seg->literal.empty())) return bad("bad variable pattern");
        t.segments.push_back(std::move(*seg));
        ++v.count;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      t.variables.push_back(std::move(v));
      pos = close + 1;
    } else {
      // A literal stops at a slash or colon only, so in "/a{b}" the brace stays in the text and
      // ReadSegment refuses it.
      size_t end = text.find_first_of("/:", pos);
      if (end == std::string_view::npos) end = text.size();
      auto seg = ReadSegment(text.substr(pos, end - pos));
      if (!seg) return bad(seg.error().Message());
      t.segments.push_back(std::move(*seg));
      pos = end;
    }
    if (pos == text.size()) break;
    if (text[pos] == '/') {
      ++pos;
      continue;
    }
    // Only a variable can lead here with another character, as in "/{a}b".
    if (text[pos] != ':') return bad("a variable must fill whole segments");
    t.verb = std::string(text.substr(pos + 1));
    if (t.verb.empty() || t.verb.find_first_of("/{}:") != std::string::npos) return bad("bad custom verb");
    break;
  }
  return t;
}

Result<std::vector<Binding>> Read(const google::protobuf::MethodOptions& options) {
  google::api::HttpRule rule;
  HM_ASSIGN_OR_RETURN(bool found, RuleOf(options, rule));
  std::vector<Binding> out;
  // A method without the option is no error: it has no bindings.
  if (!found) return out;
  HM_ASSIGN_OR_RETURN(Binding main, FromRule(rule));
  out.push_back(std::move(main));
  for (const auto& extra : rule.additional_bindings()) {
    // FromRule ignores additional bindings, so without this check nested ones would be dropped
    // silently.
    if (extra.additional_bindings_size() > 0) return Fail("additional bindings must not nest");
    HM_ASSIGN_OR_RETURN(Binding b, FromRule(extra));
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::vector<Binding>> Read(const MethodDescriptor* method) {
  auto out = Read(method->options());
  // Template errors name only the path, so the method is put in front.
  if (!out) return Fail(fmt::format("{}: {}", method->full_name(), out.error().Message()));
  return out;
}

// Returns the fields from the outermost to the last, at least one on success. The descriptor must
// not be null.
Result<std::vector<const FieldDescriptor*>> ResolveFieldPath(const Descriptor* d, std::string_view path) {
  std::vector<const FieldDescriptor*> out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string name(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    const FieldDescriptor* f = d->FindFieldByName(name);
    if (f == nullptr) return Fail(fmt::format("no field {} in {}", path, d->full_name()));
    // This holds for the last field too, and for maps, which protobuf treats as repeated.
    if (f->is_repeated()) return Fail(fmt::format("field {} in {} is repeated", path, d->full_name()));
    out.push_back(f);
    if (dot == std::string_view::npos) return out;
    // Checked only when another part follows, so the last field may be a scalar or a message.
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      return Fail(fmt::format("field {} in {} is not a message", path, d->full_name()));
    }
    // From here on errors name the inner message, along with the full path.
    d = f->message_type();
    start = dot + 1;
  }
}

}  // namespace hollowmark::platform::httprule
