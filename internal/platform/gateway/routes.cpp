/*
 * Turns the HTTP rules of gRPC methods into routes and picks the route for a request. Build checks
 * a rule's path template and body against the request descriptor and resolves the fields,
 * prototypes and call name ahead of time; Add then stores the route and indexes it by verb. At
 * request time Select works out the effective verb and has Find compare the decoded path segments
 * with the stored ones. The index points into the route store, so adding must be over before other
 * threads look routes up.
 */
#include "internal/platform/gateway/routes.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace hollowmark::platform::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
namespace beast_http = http::beast_http;

// The route's segments from a template, refusing what matching does not
// serve: only literals and single-segment variables of scalar fields.
Result<std::vector<Segment>> RouteSegments(const httprule::Template& t, const Descriptor* request) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("path template \"{}\": {}", t.text, why)); };
  if (!t.verb.empty()) return bad("wildcards and custom verbs are not served");
  std::vector<Segment> out;
  for (size_t i = 0; i < t.segments.size(); ++i) {
    // A variable is looked up by its first segment, so one that spans several is met there and
    // refused by the count check below.
    auto var = std::find_if(t.variables.begin(), t.variables.end(),
                            [&](const httprule::Variable& v) { return v.first == i; });
    Segment seg;
    if (var != t.variables.end()) {
      if (var->count != 1 || t.segments[i].kind != httprule::Segment::Kind::kWildcard) {
        return bad("only single-segment variables are served");
      }
      auto fields = httprule::ResolveFieldPath(request, var->field_path);
      if (!fields) return bad(fields.error().Message());
      // A path segment is a single text, which cannot fill a message.
      if (fields->back()->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return bad("variable names a message");
      seg.variable = true;
      seg.name = var->field_path;
      seg.fields = std::move(*fields);
    } else if (t.segments[i].kind != httprule::Segment::Kind::kLiteral) {
      return bad("wildcards and custom verbs are not served");
    } else {
      seg.literal = t.segments[i].literal;
    }
    out.push_back(std::move(seg));
  }
  return out;
}

// A variable takes exactly one segment, and an empty one will do. With the template
// /v1/items/{id}, the segments v1, items, 7 match; v1, items do not.
bool Matches(const Route& r, const std::vector<std::string>& segs) {
  if (r.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (!r.segments[i].variable && r.segments[i].literal != segs[i]) return false;
  }
  return true;
}

}  // namespace

// A descriptor from the generated pool then yields its compiled class; others get a dynamic
// message.
Routes::Routes() { factory_.SetDelegateToGeneratedFactory(true); }

// The result takes no part in lookups until it is added. Its prototypes belong to factory_, so a
// route must not outlive this table.
Result<Route> Routes::Build(const google::protobuf::MethodDescriptor* method, const httprule::Binding& rule,
                            size_t backend) {
  Route r;
  r.verb = rule.method;
  const Descriptor* req = method->input_type();
  auto segments = RouteSegments(rule.path, req);
  if (!segments) return Fail(fmt::format("{}: {}", method->full_name(), segments.error().Message()));
  r.segments = std::move(*segments);
  for (const Segment& s : r.segments) {
    if (s.variable) r.bound.push_back(s.fields);
  }
  if (rule.body == "*") {
    r.body = Body::kWhole;
  } else if (!rule.body.empty()) {
    const FieldDescriptor* f = req->FindFieldByName(rule.body);
    if (f == nullptr) return Fail(fmt::format("{}: no body field {}", method->full_name(), rule.body));
    r.body = Body::kField;
    r.body_field = f;
    r.bound.push_back({f});
  }
  // A call whose fields all come from the path or the body ignores the query
  // string altogether, malformed or not.
  for (int i = 0; r.body != Body::kWhole && !r.reads_query && i < req->field_count(); ++i) {
    // Compares whole top-level fields: a variable a.b binds the path {a, b}, which is not {a}, so
    // the rest of a can still come from the query.
    const FieldPath whole = {req->field(i)};
    r.reads_query = std::find(r.bound.begin(), r.bound.end(), whole) == r.bound.end();
  }
  if (!rule.response_body.empty()) {
    return Fail(fmt::format("{}: response_body is not served", method->full_name()));
  }
  r.method = "/" + method->service()->full_name() + "/" + method->name();
  r.request = factory_.GetPrototype(req);
  r.response = factory_.GetPrototype(method->output_type());
  if (r.request == nullptr || r.response == nullptr) {
    return Fail(fmt::format("{}: no message prototype", method->full_name()));
  }
  r.raw_response = method->output_type()->full_name() == "google.api.HttpBody";
  r.backend = backend;
  return r;
}

void Routes::Add(Route route) {
  routes_.push_back(std::move(route));
  // The deque keeps its elements in place when it grows at the end, so these pointers stay good; a
  // vector would move the routes.
  by_verb_[routes_.back().verb].push_back(&routes_.back());
}

const Route* Routes::Find(std::string_view verb, const std::vector<std::string>& segs) const {
  auto it = by_verb_.find(std::string(verb));
  if (it == by_verb_.end()) return nullptr;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (Matches(**r, segs)) return *r;
  }
  return nullptr;
}

bool Routes::AnyMatches(const std::vector<std::string>& segs) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return Matches(r, segs); });
}

Match Routes::Select(const http::Request& req, const std::vector<std::string>& segs) const {
  std::string verb(req.method_string());
  bool form = verb == "POST" && req[beast_http::field::content_type] == "application/x-www-form-urlencoded";
  if (form) {
    if (std::string_view o = req["X-HTTP-Method-Override"]; !o.empty()) {
      verb = std::string(o);
      // The index is case-sensitive, so an override of patch must become PATCH. The unsigned char
      // cast keeps toupper defined for bytes above 0x7F.
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      form = verb == "POST";  // still a form post, with its GET fallback
    }
  }
  Match m;
  m.route = Find(verb, segs);
  if (m.route == nullptr && form) {
    // A form POST to a GET path is that GET with the form fields as its query.
    m.route = Find("GET", segs);
    m.form_as_query = m.route != nullptr;
  }
  // This scan ignores the verb, and is needed only to tell a wrong verb from an unknown path.
  if (m.route == nullptr) m.path_known = AnyMatches(segs);
  return m;
}

}  // namespace hollowmark::platform::gateway
