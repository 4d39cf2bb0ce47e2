#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/platform/error/error.h"
#include "internal/platform/gateway/routes.h"
#include "internal/platform/http/http.h"

// Request binding: an HTTP request turned into the request message of the
// route it selected. Knows nothing of how the call is then sent.
namespace hollowmark::platform::gateway {

// A new request message of `route`, filled in this order: the JSON body (when
// the route takes one and it is not blank), the path variables from `segs`
// (the decoded path segments that matched), then the query string `query`,
// preceded by the form body when `form_as_query`. Query keys that name no
// field, or a field the path or body fills, are ignored. Fails with the text
// a client is shown for INVALID_ARGUMENT.
Result<std::unique_ptr<google::protobuf::Message>> BindRequest(const Route& route, const http::Request& req,
                                                               const std::vector<std::string>& segs,
                                                               std::string_view query, bool form_as_query);

}  // namespace hollowmark::platform::gateway
