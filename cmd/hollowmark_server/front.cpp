/*
 * Routes HTTP requests by path and answers them from embedded files, a fixed document or a handler
 * passed in. Cors wraps another handler and adds its headers on the way back, while NewRouter
 * picks one of four handlers or answers with a redirect or a 404 itself. The handlers for the
 * documentation and the web client cut a prefix of fixed length off the path, so they must sit
 * behind a router that has already matched it. Both look the rest up in a bundle and share
 * FileResponse, which chooses between the plain and the gzip bytes. An answer leaves through the
 * reply callback, which is moved along with the request.
 */
#include "cmd/hollowmark_server/front.h"

#include <cctype>

#include <boost/beast/core/string.hpp>

#include "internal/platform/gateway/gateway.h"

namespace hollowmark::front {
namespace {

namespace http = platform::http;
namespace beast_http = http::beast_http;

// Without a query find returns npos and the whole target is the path. The result is a view into
// the target, so it must not be used after the request is gone.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The question mark stays in the result, so it can be appended to a path as it is; without a query
// the result is empty.
std::string_view QueryOf(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q);
}

http::Response NotFound() {
  http::Response res{beast_http::status::not_found, 11};
  res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
  return res;
}

// The query is the client's text: escaped before it goes into markup.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Each character is replaced once and the output is not scanned again, so the ampersands of
    // the entities are not escaped a second time: a&< becomes a&amp;&lt;.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

http::Response Redirect(std::string location, beast_http::verb verb,
                        beast_http::status status = beast_http::status::moved_permanently) {
  http::Response res{status, 11};
  // Only GET and HEAD get the short HTML page; for other verbs the Location header alone carries
  // the target.
  if (verb == beast_http::verb::get || verb == beast_http::verb::head) {
    res.set(beast_http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + HtmlEscape(location) + "\">" + std::string(beast_http::obsolete_reason(status)) +
                 "</a>.\n\n";
  }
  // This must come after the body is built, because the move empties the string that the link is
  // made from.
  res.set(beast_http::field::location, std::move(location));
  return res;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // A blank string ends here, since the length computed below needs a first and a last character.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Names match in any case, but the keys returned are lower-case, as gRPC requires of metadata
// keys.
std::optional<std::string> HeaderRule(std::string_view name) {
  if (boost::beast::iequals(name, "X-Real-IP")) return "x-real-ip";
  if (boost::beast::iequals(name, "X-Password")) return "x-password";
  return platform::gateway::DefaultHeaderMatcher(name);
}

http::Handler Cors(http::Handler next) {
  return [next = std::move(next)](http::Request&& req, const http::Peer& peer, http::Reply reply) {
    auto with_cors = [](http::Response& res) {
      res.set("Access-Control-Allow-Origin", "*");
      res.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
      res.set("Access-Control-Allow-Headers",
              "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization, ResponseType, X-Id, X-Password");
    };
    // OPTIONS ends here and never reaches the wrapped handler, so a browser's preflight succeeds
    // even on a path that has no route.
    if (req.method_string() == "OPTIONS") {
      http::Response res{beast_http::status::ok, 11};
      with_cors(res);
      return reply(std::move(res));
    }
    // The wrapper owns the original reply, so the wrapped handler may answer after this call has
    // returned. Setting a header replaces one of the same name, so an answer does not end up with
    // two.
    next(std::move(req), peer, [reply = std::move(reply), with_cors](http::Response res) {
      with_cors(res);
      reply(std::move(res));
    });
  };
}

http::Handler NewRouter(http::Handler docs, http::Handler swagger, http::Handler api, http::Handler app) {
  return [docs = std::move(docs), swagger = std::move(swagger), api = std::move(api), app = std::move(app)](
             http::Request&& req, const http::Peer& peer, http::Reply reply) {
    // The path points into the request, so it must not be read once the request is handed on; each
    // branch that moves the request also returns.
    std::string_view path = PathOf(req.target());
    if (path == "/swagger/doc.json") return swagger(std::move(req), peer, std::move(reply));
    if (path.starts_with("/docs/")) return docs(std::move(req), peer, std::move(reply));
    if (path.starts_with("/api/")) return api(std::move(req), peer, std::move(reply));
    if (path.starts_with("/app/")) return app(std::move(req), peer, std::move(reply));
    // The query survives the redirect: /docs?x=1 goes to /docs/?x=1.
    if (path == "/docs" || path == "/api" || path == "/app") {
      return reply(Redirect(std::string(path) + "/" + std::string(QueryOf(req.target())), req.method()));
    }
    // Found, not Moved Permanently: browsers keep a permanent redirect for good.
    if (path == "/") return reply(Redirect("/app/", req.method(), beast_http::status::found));
    reply(NotFound());
  };
}

bool AcceptsGzip(std::string_view accept_encoding) {
  // A gzip entry of its own outranks "*", so "gzip;q=0, *" refuses it.
  std::optional<bool> named, any;
  size_t start = 0;
  // The bound is inclusive so that an empty value or a trailing comma gives one last empty item,
  // which is skipped; the last item sets start past the end and stops the loop.
  while (start <= accept_encoding.size()) {
    size_t comma = accept_encoding.find(',', start);
    std::string_view item =
        accept_encoding.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? accept_encoding.size() + 1 : comma + 1;
    size_t semi = item.find(';');
    std::string name = Trim(item.substr(0, semi));
    if (!boost::beast::iequals(name, "gzip") && !boost::beast::iequals(name, "x-gzip") && name != "*") continue;
    // A coding without a weight counts as fully accepted. A weight that cannot be read as a number
    // becomes 0 below, which refuses the coding.
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string param = Trim(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        try {
          q = std::stod(param.substr(2));
        } catch (...) {
          q = 0;
        }
      }
    }
    if (name == "*") {
      any = q > 0;
    } else {
      // One accepted entry is enough: "gzip;q=0, x-gzip" gives true, whatever the order.
      named = named.value_or(false) || q > 0;
    }
  }
  // For "gzip;q=0, *" named is false and any is true, so the answer is false. With neither entry
  // present it is false as well, and the client gets plain bytes.
  return named.value_or(any.value_or(false));
}

namespace {

// An embedded file's answer, gzip-compressed when the client accepts it.
http::Response FileResponse(const platform::embed::File& file, const http::Request& req) {
  http::Response res{beast_http::status::ok, 11};
  res.set(beast_http::field::content_type, file.content_type);
  if (!file.gzip.empty()) {
    // Vary is set on the plain answer too, so a cache does not give one client's encoding to
    // another that cannot read it.
    res.set(beast_http::field::vary, "Accept-Encoding");
    if (AcceptsGzip(req[beast_http::field::accept_encoding])) {
      res.set(beast_http::field::content_encoding, "gzip");
      res.body() = std::string(file.gzip);
      return res;
    }
  }
  res.body() = std::string(file.data);
  return res;
}

// "scheme://authority" of an absolute http(s) URL, or empty.
std::string_view OriginOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view name = url.substr(0, scheme);
  if (!boost::beast::iequals(name, "http") && !boost::beast::iequals(name, "https")) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string_view origin = url.substr(0, end);
  if (origin.size() == scheme + 3) return {};
  // Only what a source expression may hold: no quotes, spaces or separators.
  for (char c : origin) {
    // The origin is pasted into the policy, where a space would start another source and a
    // semicolon another directive. The cast is needed because isalnum is undefined for negative
    // char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(":/.-_[]").find(c) == std::string_view::npos) {
      return {};
    }
  }
  return origin;
}

}  // namespace

http::Handler DocsHandler(const platform::embed::Bundle& bundle) {
  return [&bundle](http::Request&& req, const http::Peer&, http::Reply reply) {
    // The path must have at least these six characters, or substr throws; the router's prefix
    // check ensures it.
    std::string_view rel = PathOf(req.target()).substr(6);  // after "/docs/"
    if (rel.empty()) rel = "index.html";
    const platform::embed::File* file = bundle.Find(rel);
    if (file == nullptr) return reply(NotFound());
    reply(FileResponse(*file, req));
  };
}

std::string AppContentSecurityPolicy(std::string_view files_prefix) {
  std::string images = "'self'";
  if (std::string_view origin = OriginOf(files_prefix); !origin.empty()) images += " " + std::string(origin);
  return "default-src 'self'; img-src " + images +
         "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

http::Handler AppHandler(const platform::embed::Bundle& bundle, std::string_view files_prefix) {
  // The policy is built once, when the handler is made, and copied into each answer.
  return [&bundle, csp = AppContentSecurityPolicy(files_prefix)](http::Request&& req, const http::Peer&,
                                                                  http::Reply reply) {
    std::string_view rel = PathOf(req.target()).substr(5);  // after "/app/"
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole of rel is the
    // last segment.
    std::string_view last = rel.substr(rel.rfind('/') + 1);
    // A page of the client is index.html; a file that is not there is missing.
    bool page = last.find('.') == std::string_view::npos;
    // A path such as teams/7 has no dot in its last segment and gets index.html, while a missing
    // app.js stays a 404 instead of returning HTML in place of a script.
    const platform::embed::File* file = bundle.Find(page ? "index.html" : rel);
    http::Response res = file == nullptr ? NotFound() : FileResponse(*file, req);
    if (file != nullptr) {
      // Decided by the file found, not by the path asked for, so page paths and a direct request
      // for index.html are treated alike. Caching that file would keep clients on old asset names.
      bool hashed = file->path != "index.html";
      res.set(beast_http::field::cache_control, hashed ? "public, max-age=31536000, immutable" : "no-store");
    }
    // These are set after the choice of answer, so the 404 carries them too.
    res.set("Content-Security-Policy", csp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    reply(std::move(res));
  };
}

http::Handler OpenApiHandler(std::string_view document) {
  // The capture is only a view; each answer copies the text into its own body.
  return [document](http::Request&&, const http::Peer&, http::Reply reply) {
    http::Response res{beast_http::status::ok, 11};
    res.set(beast_http::field::content_type, "application/json");
    res.body() = std::string(document);
    reply(std::move(res));
  };
}

}  // namespace hollowmark::front
