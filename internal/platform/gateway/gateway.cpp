#include "internal/platform/gateway/gateway.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/httprule/httprule.h"
#include "internal/platform/integer/integer.h"
#include "internal/platform/protojson/protojson.h"

namespace hollowmark::platform::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
namespace beast_http = http::beast_http;

using FieldPath = std::vector<const FieldDescriptor*>;

struct Segment {
  bool variable = false;
  std::string literal;  // literal segments
  std::string name;     // variables: the field path as written, "id" or "a.b"
  FieldPath fields;
};

enum class Body { kNone, kWhole, kField };

struct Route {
  std::string verb;
  std::vector<Segment> segments;
  std::string method;  // "/package.Service/Method"
  const Message* request = nullptr;
  const Message* response = nullptr;
  Body body = Body::kNone;
  const FieldDescriptor* body_field = nullptr;
  std::vector<FieldPath> bound;  // filled from the path or the body, never from the query
  bool reads_query = false;      // some field is left for the query string to fill
  bool raw_response = false;     // google.api.HttpBody: data and content type as they are
  std::shared_ptr<grpc::GenericStub> stub;
};

// A failed step: gRPC code and message, answered as the error record.
struct Failure {
  int code;
  std::string message;
};

const FieldDescriptor* FindField(const Descriptor* d, std::string_view name, bool json_too) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->name() == name || (json_too && f->json_name() == name)) return f;
  }
  return nullptr;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  protojson::AppendString(s, out);
  return out;
}

// A path value read as an integer of `bits`, with the error worded as
// strconv words it.
template <typename T>
Result<T> PathInteger(std::string_view text, int bits) {
  integer::Parsed<T> n;
  if constexpr (std::is_signed_v<T>) {
    n = integer::ParseInt(text, integer::Base::kPrefixed, bits);
  } else {
    n = integer::ParseUint(text, integer::Base::kPrefixed, bits);
  }
  if (!n) return Fail(fmt::format("parsing {}: {}", Quote(text), integer::Reason(n.error())));
  return *n;
}

// The route's segments from a template, refusing what matching does not
// serve: only literals and single-segment variables of scalar fields.
Result<std::vector<Segment>> RouteSegments(const httprule::Template& t, const Descriptor* request) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("path template \"{}\": {}", t.text, why)); };
  if (!t.verb.empty()) return bad("wildcards and custom verbs are not served");
  std::vector<Segment> out;
  for (size_t i = 0; i < t.segments.size(); ++i) {
    auto var = std::find_if(t.variables.begin(), t.variables.end(),
                            [&](const httprule::Variable& v) { return v.first == i; });
    Segment seg;
    if (var != t.variables.end()) {
      if (var->count != 1 || t.segments[i].kind != httprule::Segment::Kind::kWildcard) {
        return bad("only single-segment variables are served");
      }
      auto fields = httprule::ResolveFieldPath(request, var->field_path);
      if (!fields) return bad(fields.error().Message());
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

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool PrintableAscii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Keys that the transport owns; a header must not smuggle them into the call.
bool ReservedKey(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kReserved = {
      "content-type", "te", "user-agent", "host", "connection", "transfer-encoding",
      "upgrade", "keep-alive", "proxy-connection"};
  return key.rfind("grpc-", 0) == 0 || std::find(kReserved.begin(), kReserved.end(), key) != kReserved.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Grpc-Timeout: a number and a unit (H, M, S, m, u, n).
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  int64_t unit_ns;
  switch (s.back()) {
    case 'H': unit_ns = 3600'000'000'000; break;
    case 'M': unit_ns = 60'000'000'000; break;
    case 'S': unit_ns = 1'000'000'000; break;
    case 'm': unit_ns = 1'000'000; break;
    case 'u': unit_ns = 1'000; break;
    case 'n': unit_ns = 1; break;
    default: return std::nullopt;
  }
  auto n = integer::ParseInt(s.substr(0, s.size() - 1), integer::Base::kDecimal, 64);
  if (!n) return std::nullopt;
  int64_t ns;
  if (__builtin_mul_overflow(*n, unit_ns, &ns)) {
    ns = *n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return std::chrono::nanoseconds(ns);
}

Result<void> AddMetadata(grpc::ClientContext& ctx, const http::Request& req, const http::Peer& peer,
                         const HeaderMatcher& matcher) {
  // Values grouped by canonical name, in order of first appearance. The index
  // keeps a request of thousands of distinct headers linear.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> headers;
  std::unordered_map<std::string, size_t> index;
  for (const auto& field : req) {
    std::string name = CanonicalHeaderKey(field.name_string());
    auto [it, added] = index.try_emplace(name, headers.size());
    if (added) headers.emplace_back(std::move(name), std::vector<std::string_view>{});
    headers[it->second].second.push_back(field.value());
  }
  auto find = [&](const std::string& name) -> const std::vector<std::string_view>* {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &headers[it->second].second;
  };
  for (const auto& [name, values] : headers) {
    if (name == "Authorization") {
      for (std::string_view v : values) {
        if (PrintableAscii(v)) ctx.AddMetadata("authorization", std::string(v));
      }
    }
    std::optional<std::string> key = matcher(name);
    if (!key) continue;
    std::string k = Lower(*key);
    if (!ValidKey(k) || ReservedKey(k)) continue;
    const bool binary = k.size() > 4 && k.compare(k.size() - 4, 4, "-bin") == 0;
    for (std::string_view v : values) {
      if (!PrintableAscii(v)) continue;
      if (binary) {
        auto decoded = base64::Decode(v, base64::kAnyForm);
        if (!decoded) return Fail(fmt::format("invalid binary header {}: {}", k, decoded.error().Message()));
        ctx.AddMetadata(k, *decoded);
      } else {
        ctx.AddMetadata(k, std::string(v));
      }
    }
  }
  std::string_view host = req[beast_http::field::host];
  if (const auto* fwd = find("X-Forwarded-Host"); fwd != nullptr && !fwd->front().empty()) host = fwd->front();
  if (!host.empty() && PrintableAscii(host)) ctx.AddMetadata("x-forwarded-host", std::string(host));
  std::string forwarded;
  if (const auto* fwd = find("X-Forwarded-For")) {
    for (std::string_view v : *fwd) {
      if (v.empty()) continue;
      forwarded.append(v);
      forwarded += ", ";
    }
  }
  forwarded += peer.address;
  if (PrintableAscii(forwarded)) ctx.AddMetadata("x-forwarded-for", forwarded);
  if (const auto* tm = find("Grpc-Timeout")) {
    auto timeout = ParseTimeout(tm->front());
    if (!timeout) return Fail(fmt::format("invalid grpc-timeout: {}", tm->front()));
    auto now = std::chrono::system_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout);
    // Far-off deadlines saturate instead of overflowing the clock.
    auto limit = std::chrono::system_clock::time_point::max() - now;
    ctx.set_deadline(left >= limit ? std::chrono::system_clock::time_point::max() : now + left);
  }
  return {};
}

using Params = std::map<std::string, std::vector<std::string>>;

Result<void> ParseQuery(std::string_view query, Params& out) {
  if (query.empty()) return {};
  for (std::string_view pair : Split(query, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return Fail(fmt::format("invalid URL escape in \"{}\"", pair));
    if (key->empty()) continue;
    out[*key].push_back(std::move(*value));
  }
  return {};
}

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
      const FieldDescriptor* f = FindField(d, parts[i], true);
      bool last = i + 1 == parts.size();
      if (f == nullptr || (!last && (f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE))) {
        known = false;
        break;
      }
      path.push_back(f);
      if (!last) d = f->message_type();
    }
    if (!known) continue;  // keys that name no field are ignored
    if (std::any_of(bound.begin(), bound.end(), [&](const FieldPath& b) { return HasPrefix(path, b); })) continue;
    const FieldDescriptor* leaf = path.back();
    if (!leaf->is_repeated() && values.size() > 1) {
      std::string joined;
      for (size_t i = 0; i < values.size(); ++i) joined += (i > 0 ? ", " : "") + values[i];
      return Fail(fmt::format("too many values for field \"{}\": {}", leaf->name(), joined));
    }
    Message* m = &msg;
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
  auto mismatch = [&](const Error& e) {
    return Fail(fmt::format("type mismatch, parameter: {}, error: {}", seg.name, e.Message()));
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v = PathInteger<int32_t>(value, 32);
      if (!v) return mismatch(v.error());
      r->SetInt32(m, f, static_cast<int32_t>(*v));
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = PathInteger<int64_t>(value, 64);
      if (!v) return mismatch(v.error());
      r->SetInt64(m, f, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = PathInteger<uint32_t>(value, 32);
      if (!v) return mismatch(v.error());
      r->SetUInt32(m, f, static_cast<uint32_t>(*v));
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = PathInteger<uint64_t>(value, 64);
      if (!v) return mismatch(v.error());
      r->SetUInt64(m, f, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING:
      if (f->type() == FieldDescriptor::TYPE_STRING) {
        // The call could not carry it: protobuf refuses such strings.
        if (!protojson::ValidUtf8(value)) return mismatch(Error("invalid UTF-8"));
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

struct Gateway::Impl {
  HeaderMatcher matcher;
  google::protobuf::DynamicMessageFactory factory;
  std::deque<Route> routes;                                           // registration order
  std::unordered_map<std::string, std::vector<const Route*>> by_verb;  // same order, per verb

  const Message* Prototype(const Descriptor* d) {
    factory.SetDelegateToGeneratedFactory(true);
    return factory.GetPrototype(d);
  }

  static bool Matches(const Route& r, const std::vector<std::string>& segs) {
    if (r.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!r.segments[i].variable && r.segments[i].literal != segs[i]) return false;
    }
    return true;
  }

  // The last registered route of `verb` that matches wins.
  const Route* Find(const std::string& verb, const std::vector<std::string>& segs) const {
    auto it = by_verb.find(verb);
    if (it == by_verb.end()) return nullptr;
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
      if (Matches(**r, segs)) return *r;
    }
    return nullptr;
  }

  bool AnyMatches(const std::vector<std::string>& segs) const {
    return std::any_of(routes.begin(), routes.end(), [&](const Route& r) { return Matches(r, segs); });
  }

  Result<void> AddRoute(const MethodDescriptor* method, const httprule::Binding& rule,
                        const std::shared_ptr<grpc::GenericStub>& stub) {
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
      const FieldPath whole = {req->field(i)};
      r.reads_query = std::find(r.bound.begin(), r.bound.end(), whole) == r.bound.end();
    }
    if (!rule.response_body.empty()) {
      return Fail(fmt::format("{}: response_body is not served", method->full_name()));
    }
    r.method = "/" + method->service()->full_name() + "/" + method->name();
    r.request = Prototype(req);
    r.response = Prototype(method->output_type());
    if (r.request == nullptr || r.response == nullptr) {
      return Fail(fmt::format("{}: no message prototype", method->full_name()));
    }
    r.raw_response = method->output_type()->full_name() == "google.api.HttpBody";
    r.stub = stub;
    routes.push_back(std::move(r));
    by_verb[routes.back().verb].push_back(&routes.back());
    return {};
  }
};

namespace {

// Any text but control characters, which could split the header: the writer
// does not check values.
bool SafeHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; });
}

http::Response ErrorResponse(int code, std::string_view message) {
  http::Response res;
  res.result(HttpStatusFromCode(code));
  res.set(beast_http::field::content_type, "application/json");
  if (code == grpc::StatusCode::UNAUTHENTICATED && SafeHeaderValue(message)) {
    res.set(beast_http::field::www_authenticate, message);
  }
  std::string body = fmt::format("{{\"code\":{},\"message\":", code);
  protojson::AppendString(message, body);
  body += ",\"details\":[]}";
  res.body() = std::move(body);
  return res;
}

// One call in flight: owned by the completion callback.
struct Call {
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  const Route* route = nullptr;
  http::Reply reply;
};

http::Response Answer(Call& call, const grpc::Status& status) {
  if (!status.ok()) return ErrorResponse(status.error_code(), status.error_message());
  const Route& route = *call.route;
  std::unique_ptr<Message> rsp(route.response->New());
  grpc::Status parsed = grpc::SerializationTraits<Message>::Deserialize(&call.response, rsp.get());
  if (!parsed.ok()) return ErrorResponse(grpc::StatusCode::INTERNAL, parsed.error_message());
  http::Response res{beast_http::status::ok, 11};
  for (const auto& [key, value] : call.ctx.GetServerInitialMetadata()) {
    std::string_view k(key.data(), key.size()), v(value.data(), value.size());
    if (k.size() > 4 && k.substr(k.size() - 4) == "-bin") continue;
    if (PrintableAscii(v)) res.insert("Grpc-Metadata-" + std::string(k), v);
  }
  if (route.raw_response) {
    const Descriptor* d = rsp->GetDescriptor();
    const auto* r = rsp->GetReflection();
    const std::string& type = r->GetString(*rsp, d->FindFieldByName("content_type"));
    res.set(beast_http::field::content_type, SafeHeaderValue(type) ? type : std::string());
    res.body() = r->GetString(*rsp, d->FindFieldByName("data"));
    return res;
  }
  res.set(beast_http::field::content_type, "application/json");
  auto written = protojson::AppendMarshal(*rsp, res.body());
  if (!written) return ErrorResponse(grpc::StatusCode::UNKNOWN, written.error().Message());
  return res;
}

}  // namespace

Gateway::Gateway(HeaderMatcher header_matcher) : impl_(std::make_unique<Impl>()) {
  impl_->matcher = header_matcher ? std::move(header_matcher) : DefaultHeaderMatcher;
}

Gateway::~Gateway() = default;

Result<void> Gateway::Register(const google::protobuf::ServiceDescriptor* service,
                               std::shared_ptr<grpc::Channel> channel) {
  if (service == nullptr || channel == nullptr) return Fail("gateway: no service or channel");
  auto stub = std::make_shared<grpc::GenericStub>(channel);
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    if (m->client_streaming() || m->server_streaming()) continue;
    HM_ASSIGN_OR_RETURN(std::vector<httprule::Binding> bindings, httprule::Read(m));
    for (const httprule::Binding& b : bindings) HM_RETURN_IF_ERROR(impl_->AddRoute(m, b, stub));
  }
  return {};
}

void Gateway::Handle(http::Request&& req, const http::Peer& peer, http::Reply reply) const {
  auto fail = [&](int code, std::string message) { reply(ErrorResponse(code, message)); };
  std::string_view target = req.target();
  size_t qpos = target.find('?');
  std::string_view path = target.substr(0, qpos);
  std::string_view query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);

  // Split on the encoded form, so that %2F stays inside its segment.
  std::vector<std::string> segs;
  if (path.empty() || path.front() != '/') return fail(grpc::StatusCode::NOT_FOUND, "Not Found");
  for (std::string_view raw : Split(path.substr(1), '/')) {
    auto s = PercentDecode(raw, false);
    if (!s) return fail(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("invalid URL escape in \"{}\"", raw));
    segs.push_back(std::move(*s));
  }

  std::string verb(req.method_string());
  bool form = verb == "POST" && req[beast_http::field::content_type] == "application/x-www-form-urlencoded";
  if (form) {
    if (std::string_view o = req["X-HTTP-Method-Override"]; !o.empty()) {
      verb = std::string(o);
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      form = verb == "POST";  // still a form post, with its GET fallback
    }
  }
  const Route* route = impl_->Find(verb, segs);
  bool form_as_query = false;
  if (route == nullptr && form) {
    // A form POST to a GET path is that GET with the form fields as its query.
    route = impl_->Find("GET", segs);
    form_as_query = route != nullptr;
  }
  if (route == nullptr) {
    if (impl_->AnyMatches(segs)) return fail(grpc::StatusCode::UNIMPLEMENTED, "Method Not Allowed");
    return fail(grpc::StatusCode::NOT_FOUND, "Not Found");
  }

  auto call = std::make_unique<Call>();
  call->route = route;
  if (auto md = AddMetadata(call->ctx, req, peer, impl_->matcher); !md) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, md.error().Message());
  }

  std::unique_ptr<Message> msg(route->request->New());
  if (route->body != Body::kNone && !form_as_query && !Blank(req.body())) {
    auto r = route->body == Body::kWhole ? protojson::Unmarshal(req.body(), *msg)
                                         : protojson::UnmarshalField(req.body(), *msg, route->body_field);
    if (!r) return fail(grpc::StatusCode::INVALID_ARGUMENT, r.error().Message());
  }
  for (size_t i = 0; i < route->segments.size(); ++i) {
    if (!route->segments[i].variable) continue;
    if (auto r = SetPathValue(*msg, route->segments[i], segs[i]); !r) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT, r.error().Message());
    }
  }
  if (route->reads_query) {
    Params params;
    if (form_as_query) {
      if (auto r = ParseQuery(req.body(), params); !r) {
        return fail(grpc::StatusCode::INVALID_ARGUMENT, r.error().Message());
      }
    }
    if (auto r = ParseQuery(query, params); !r) return fail(grpc::StatusCode::INVALID_ARGUMENT, r.error().Message());
    if (auto r = PopulateQuery(*msg, params, route->bound); !r) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT, r.error().Message());
    }
  }

  bool own_buffer = false;
  grpc::Status serialized = grpc::SerializationTraits<Message>::Serialize(*msg, &call->request, &own_buffer);
  if (!serialized.ok()) return fail(grpc::StatusCode::INTERNAL, serialized.error_message());
  msg.reset();
  req = {};  // the body may be large: let it go before the call
  call->reply = std::move(reply);
  Call* raw = call.release();
  raw->route->stub->UnaryCall(&raw->ctx, raw->route->method, grpc::StubOptions(), &raw->request, &raw->response,
                              [raw](grpc::Status status) {
                                std::unique_ptr<Call> own(raw);
                                http::Response res = Answer(*own, status);
                                own->reply(std::move(res));
                              });
}

std::optional<std::string> DefaultHeaderMatcher(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kPermanent = {
      "Accept",        "Accept-Charset",      "Accept-Language",       "Accept-Ranges", "Authorization",
      "Cache-Control", "Content-Type",        "Cookie",                "Date",          "Expect",
      "From",          "Host",                "If-Match",              "If-Modified-Since",
      "If-None-Match", "If-Schedule-Tag-Match", "If-Unmodified-Since", "Max-Forwards",  "Origin",
      "Pragma",        "Referer",             "User-Agent",            "Via",           "Warning"};
  if (std::find(kPermanent.begin(), kPermanent.end(), name) != kPermanent.end()) {
    return "grpcgateway-" + std::string(name);
  }
  constexpr std::string_view kPrefix = "Grpc-Metadata-";
  if (name.size() > kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix) {
    return std::string(name.substr(kPrefix.size()));
  }
  return std::nullopt;
}

std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  if (!std::all_of(name.begin(), name.end(), token)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

unsigned HttpStatusFromCode(int code) {
  switch (code) {
    case 0: return 200;
    case 1: return 499;
    case 2: return 500;
    case 3: return 400;
    case 4: return 504;
    case 5: return 404;
    case 6: return 409;
    case 7: return 403;
    case 8: return 429;
    case 9: return 400;
    case 10: return 409;
    case 11: return 400;
    case 12: return 501;
    case 13: return 500;
    case 14: return 503;
    case 15: return 500;
    case 16: return 401;
    default: return 500;
  }
}

}  // namespace hollowmark::platform::gateway
