#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "internal/platform/error/error.h"
#include "internal/platform/http/http.h"
#include "internal/platform/httprule/httprule.h"

// The gateway's routes: what each HTTP binding of a method serves, and which
// route a request's verb and path select.
namespace hollowmark::platform::gateway {

using FieldPath = std::vector<const google::protobuf::FieldDescriptor*>;

struct Segment {
  bool variable = false;
  std::string literal;  // literal segments
  std::string name;     // variables: the field path as written, "id" or "a.b"
  FieldPath fields;
};

enum class Body { kNone, kWhole, kField };

// One binding of one method. Immutable once added.
struct Route {
  std::string verb;
  std::vector<Segment> segments;
  std::string method;  // "/package.Service/Method"
  const google::protobuf::Message* request = nullptr;   // prototypes, owned by the table
  const google::protobuf::Message* response = nullptr;
  Body body = Body::kNone;
  const google::protobuf::FieldDescriptor* body_field = nullptr;
  std::vector<FieldPath> bound;  // filled from the path or the body, never from the query
  bool reads_query = false;      // some field is left for the query string to fill
  bool raw_response = false;     // google.api.HttpBody: data and content type as they are
  size_t backend = 0;            // which backend the gateway sends the call to
};

// What a request selects.
struct Match {
  const Route* route = nullptr;  // nullptr: none
  bool form_as_query = false;    // a form POST served by a GET route, its body as the query
  bool path_known = false;       // with no route: some route has this path (405 rather than 404)
};

// Routes of the five verbs and custom ones. Filled at start-up, then read
// only: Find and Select may run on many threads at once, Add may not run
// beside them. Descriptors must outlive the table.
class Routes {
 public:
  Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // The route of one binding of `method`, sending to `backend`; refuses what
  // it cannot serve: wildcards, custom verbs, multi-segment variables,
  // variables naming messages or repeated fields, response_body.
  Result<Route> Build(const google::protobuf::MethodDescriptor* method, const httprule::Binding& binding,
                      size_t backend);
  // Adds a route that Build made. Later routes win over earlier ones.
  void Add(Route route);

  // The last added route of `verb` whose template matches `segs`.
  const Route* Find(std::string_view verb, const std::vector<std::string>& segs) const;
  // The route of a request: its verb, or for a form POST the verb of
  // X-HTTP-Method-Override, and a GET route for a form POST that has no route.
  Match Select(const http::Request& req, const std::vector<std::string>& segs) const;

 private:
  bool AnyMatches(const std::vector<std::string>& segs) const;

  google::protobuf::DynamicMessageFactory factory_;
  std::deque<Route> routes_;                                            // order of adding
  std::unordered_map<std::string, std::vector<const Route*>> by_verb_;  // same order, per verb
};

}  // namespace hollowmark::platform::gateway
