#include "internal/platform/gateway/response.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "internal/platform/gateway/metadata.h"
#include "internal/platform/protojson/protojson.h"

namespace hollowmark::platform::gateway {
namespace {

namespace beast_http = http::beast_http;
using google::protobuf::Descriptor;

// Any text but control characters, which could split the header: the writer
// does not check values.
bool SafeHeaderValue(std::string_view v) {
  // The `c >= 0` test lets bytes from 0x80 up through where char is signed, so UTF-8 text is
  // accepted.
  return std::none_of(v.begin(), v.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; });
}

}  // namespace

http::Response ErrorResponse(int code, std::string_view message) {
  http::Response res;
  res.result(HttpStatusFromCode(code));
  res.set(beast_http::field::content_type, "application/json");
  if (code == grpc::StatusCode::UNAUTHENTICATED && SafeHeaderValue(message)) {
    res.set(beast_http::field::www_authenticate, message);
  }
  // Unavailable for now: clients may try again soon, and nobody keeps the answer.
  if (code == grpc::StatusCode::UNAVAILABLE) {
    res.set(beast_http::field::retry_after, "1");
    res.set(beast_http::field::cache_control, "no-store");
  }
  std::string body = fmt::format("{{\"code\":{},\"message\":", code);
  protojson::AppendString(message, body);
  body += ",\"details\":[]}";
  res.body() = std::move(body);
  return res;
}

http::Response MessageResponse(const Route& route, const google::protobuf::Message& rsp,
                               const std::vector<std::pair<std::string_view, std::string_view>>& initial_metadata) {
  http::Response res{beast_http::status::ok, 11};
  for (const auto& [k, v] : initial_metadata) {
    if (k.size() > 4 && k.substr(k.size() - 4) == "-bin") continue;
    // insert, unlike set, keeps repeated keys as separate header lines.
    if (PrintableAscii(v)) res.insert("Grpc-Metadata-" + std::string(k), v);
  }
  if (route.raw_response) {
    const Descriptor* d = rsp.GetDescriptor();
    const auto* r = rsp.GetReflection();
    // A raw route's response type must have singular string or bytes fields named "content_type"
    // and "data"; reflection does not tolerate a missing or differently typed field.
    const std::string& type = r->GetString(rsp, d->FindFieldByName("content_type"));
    res.set(beast_http::field::content_type, SafeHeaderValue(type) ? type : std::string());
    res.body() = r->GetString(rsp, d->FindFieldByName("data"));
    return res;
  }
  res.set(beast_http::field::content_type, "application/json");
  // Room for the text at once, from the size a caller checked the answer
  // against (0 when none did): JSON with its keys runs to about twice that.
  res.body().reserve(static_cast<size_t>(rsp.GetCachedSize()) * 2 + 256);
  auto written = protojson::AppendMarshal(rsp, res.body());
  // A fresh response replaces `res`, so neither half-written JSON nor the metadata headers reach
  // the client.
  if (!written) return ErrorResponse(grpc::StatusCode::UNKNOWN, written.error().Message());
  return res;
}

unsigned HttpStatusFromCode(int code) {
  // The cases are the standard gRPC status codes, and several share a status: 3, 9 and 11 all give
  // 400. Numbers outside 0 to 16 count as server errors.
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
