#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/platform/gateway/routes.h"
#include "internal/platform/http/http.h"

// The HTTP answer of a finished call, whichever backend ran it.
namespace hollowmark::platform::gateway {

// The HTTP status for a gRPC status code (NOT_FOUND 404, UNAUTHENTICATED 401, ...).
unsigned HttpStatusFromCode(int code);

// The error record {"code","message","details":[]} with the status of `code`;
// UNAUTHENTICATED also names the message in WWW-Authenticate, UNAVAILABLE
// (503) says Retry-After: 1 and Cache-Control: no-store.
http::Response ErrorResponse(int code, std::string_view message);

// 200 with `rsp` as JSON, or as raw data and content type for HttpBody
// routes; each printable, non-binary entry of the server's initial metadata
// as a "Grpc-Metadata-" header.
http::Response MessageResponse(const Route& route, const google::protobuf::Message& rsp,
                               const std::vector<std::pair<std::string_view, std::string_view>>& initial_metadata);

}  // namespace hollowmark::platform::gateway
