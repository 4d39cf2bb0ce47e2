#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/embed/embed.h"
#include "internal/platform/http/http.h"

// The HTTP face of port 8090: CORS around everything, the router with its
// three prefixes, the documentation page, the OpenAPI document, and the rule
// that picks the headers which travel to the gRPC call. All handlers are
// stateless and serve many requests at once.
namespace hollowmark::front {

// The metadata key for a request header (canonical name), or nullopt to drop
// it: X-Real-IP and X-Password by name, the rest by the gateway's default rule.
std::optional<std::string> HeaderRule(std::string_view name);

// Sets the three CORS headers on every answer and answers OPTIONS itself,
// on every path.
platform::http::Handler Cors(platform::http::Handler next);

// "/docs/" and below, "/swagger/doc.json" exactly, "/api/" and below; "/docs"
// and "/api" are redirected to the path with the slash; anything else is a
// plain-text 404.
platform::http::Handler NewRouter(platform::http::Handler docs, platform::http::Handler swagger,
                                  platform::http::Handler api);

// The files of `bundle` below "/docs/" ("/docs/" itself is index.html),
// gzip-compressed when the client accepts it. `bundle` must outlive the handler.
platform::http::Handler DocsHandler(const platform::embed::Bundle& bundle);

// `document` for every verb, as application/json. `document` must outlive the handler.
platform::http::Handler OpenApiHandler(std::string_view document);

// Whether an Accept-Encoding value admits gzip ("gzip", "x-gzip" or "*" with q > 0).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace hollowmark::front
