#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/embed/embed.h"
#include "internal/platform/http/http.h"

// The HTTP face of port 8090: CORS around everything, the router with its
// four prefixes, the web client, the documentation page, the OpenAPI document, and the rule
// that picks the headers which travel to the gRPC call. All handlers are
// stateless and serve many requests at once.
namespace hollowmark::front {

// The metadata key for a request header (canonical name), or nullopt to drop
// it: X-Real-IP and X-Password by name, the rest by the gateway's default rule.
std::optional<std::string> HeaderRule(std::string_view name);

// Sets the three CORS headers on every answer and answers OPTIONS itself,
// on every path.
platform::http::Handler Cors(platform::http::Handler next);

// "/docs/" and below, "/swagger/doc.json" exactly, "/api/" and below, "/app/"
// and below; "/docs", "/api" and "/app" are redirected to the path with the
// slash, and "/" to "/app/"; anything else is a plain-text 404.
platform::http::Handler NewRouter(platform::http::Handler docs, platform::http::Handler swagger,
                                  platform::http::Handler api, platform::http::Handler app);

// The web client below "/app/". Its files have content-hashed names and are
// cached for a year; index.html, which names them and which also answers
// every page path (one whose last segment has no dot), is never cached.
// Every answer carries a Content-Security-Policy that admits the server's own
// origin alone, and for pictures also the origin of `files_prefix` (the
// address stored pictures are served from, FILE_PREFIX_DOMAIN) when that is
// an absolute http(s) URL. `bundle` must outlive the handler.
platform::http::Handler AppHandler(const platform::embed::Bundle& bundle, std::string_view files_prefix);

// The Content-Security-Policy of the web client's answers (see AppHandler).
std::string AppContentSecurityPolicy(std::string_view files_prefix);

// The files of `bundle` below "/docs/" ("/docs/" itself is index.html),
// gzip-compressed when the client accepts it. `bundle` must outlive the handler.
platform::http::Handler DocsHandler(const platform::embed::Bundle& bundle);

// `document` for every verb, as application/json. `document` must outlive the handler.
platform::http::Handler OpenApiHandler(std::string_view document);

// Whether an Accept-Encoding value admits gzip ("gzip", "x-gzip" or "*" with q > 0).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace hollowmark::front
