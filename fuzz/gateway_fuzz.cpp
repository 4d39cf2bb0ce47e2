// The REST gateway's route matching and request binding on any request, over
// the routes of HollowmarkServer, with a backend that keeps what it is sent.
// The first byte picks the verb; then come the target ("/api/...?..."), header
// lines ("Name: value") up to an empty line, and the body, as HTTP writes them.
// Checks: exactly one answer; an error answer is JSON; a bound request has
// valid UTF-8 in every string, writes as JSON, and holds each path variable as
// the path gave it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/platform/gateway/backend.h"
#include "internal/platform/gateway/gateway.h"
#include "internal/platform/gateway/routes.h"
#include "internal/platform/gateway/url.h"
#include "internal/platform/integer/integer.h"
#include "internal/platform/protojson/protojson.h"
#include "internal/platform/utf8/utf8.h"
#include "main.pb.h"

namespace {

namespace pb = google::protobuf;
namespace gateway = hollowmark::platform::gateway;
namespace http = hollowmark::platform::http;
namespace integer = hollowmark::platform::integer;
namespace protojson = hollowmark::platform::protojson;
namespace utf8 = hollowmark::platform::utf8;

[[noreturn]] void Broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// What the backend was last sent.
struct Sent {
  const gateway::Route* route = nullptr;
  std::unique_ptr<pb::Message> request;
};

class KeepingBackend final : public gateway::Backend {
 public:
  explicit KeepingBackend(Sent& sent) : sent_(sent) {}
  void Send(const gateway::Route& route, std::unique_ptr<pb::Message> request, gateway::Metadata,
            http::Reply reply) override {
    sent_.route = &route;
    sent_.request = std::move(request);
    http::Response rsp{http::beast_http::status::ok, 11};
    reply(std::move(rsp));
  }

 private:
  Sent& sent_;
};

struct Fixture {
  Sent sent;
  gateway::Gateway gw{nullptr};

  Fixture() {
    const pb::ServiceDescriptor* service =
        ferrule::hollowmark_server::PingReq::descriptor()->file()->FindServiceByName(
            "HollowmarkServer");
    if (service == nullptr) std::abort();
    if (!gw.Register(service, std::make_shared<KeepingBackend>(sent))) std::abort();
  }
};

bool TokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strings must be valid UTF-8 for the call to carry them.
void CheckStrings(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int i = 0; i < n; ++i) {
        std::string s = f->is_repeated() ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
        if (!utf8::Valid(s)) Broken("bound a string that is not UTF-8", f->full_name());
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int i = 0; i < n; ++i) {
        CheckStrings(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
      }
    }
  }
}

// The route's literals are the path's, and each path variable holds what its
// segment says: the path is bound after the body, and the query never
// overrides it.
void CheckPathValues(const gateway::Route& route, const pb::Message& msg,
                     const std::vector<std::string>& segs) {
  if (route.segments.size() != segs.size()) Broken("a route of another length", route.method);
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const gateway::Segment& seg = route.segments[i];
    if (!seg.variable) {
      if (seg.literal != segs[i]) Broken("a route whose literal is not in the path", route.method);
      continue;
    }
    const pb::Message* m = &msg;
    for (size_t k = 0; k + 1 < seg.fields.size(); ++k) {
      m = &m->GetReflection()->GetMessage(*m, seg.fields[k]);
    }
    const pb::FieldDescriptor* f = seg.fields.back();
    const pb::Reflection* r = m->GetReflection();
    const std::string& text = segs[i];
    bool same = true;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING:
        same = f->type() != pb::FieldDescriptor::TYPE_STRING || r->GetString(*m, f) == text;
        break;
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        auto want = integer::ParseInt(text, integer::Base::kPrefixed, 32);
        same = want && *want == r->GetInt32(*m, f);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_INT64: {
        auto want = integer::ParseInt(text, integer::Base::kPrefixed, 64);
        same = want && *want == r->GetInt64(*m, f);
        break;
      }
      default:
        break;
    }
    if (!same) Broken("a path variable holds another value", seg.name + " from \"" + text + "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;  // lives for the whole run
  if (size == 0) return 0;
  static constexpr std::string_view kVerbs[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "PURGE"};
  const std::string_view verb = kVerbs[data[0] % std::size(kVerbs)];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto line = [&in]() {
    size_t nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return l;
  };
  http::Request req;
  req.version(11);
  req.method_string(verb);
  std::string_view target = line();
  // What an HTTP parser lets through: no controls, no spaces in the target.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return 0;
  }
  req.target(target);
  while (!in.empty()) {
    std::string_view h = line();
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    std::string_view name = h.substr(0, colon), value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    bool ok = true;
    for (char c : name) ok = ok && TokenChar(c);
    for (char c : value) ok = ok && c != '\r' && c != '\0';
    if (ok) req.insert(name, value);
  }
  req.body() = std::string(in);
  req.prepare_payload();

  Sent& sent = fixture->sent;
  sent = {};
  int answers = 0;
  http::Response answer;
  fixture->gw.Handle(http::Request(req), http::Peer{"127.0.0.1", 40000}, [&](http::Response rsp) {
    ++answers;
    answer = std::move(rsp);
  });
  if (answers != 1) Broken("answers", std::to_string(answers));

  if (sent.request == nullptr) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(answer.body(), ec);
    if (ec || !v.is_object() || !v.as_object().contains("message")) {
      Broken("an error answer that is not the error record", answer.body());
    }
    return 0;
  }
  CheckStrings(*sent.request);
  if (auto text = protojson::Marshal(*sent.request); !text) {
    Broken("a bound request that does not write", text.error().Message());
  }
  std::string_view path = target.substr(0, target.find('?'));
  auto segs = gateway::PathSegments(path);
  if (!segs) Broken("bound a path that does not split", path);
  CheckPathValues(*sent.route, *sent.request, *segs);
  sent = {};
  return 0;
}
