#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

// The document is a Boost.JSON value, whose objects keep their members in
// insertion order; the text is ours, since Boost.JSON writes neither Go's
// indented form nor its escapes.
namespace hollowmark::openapiv2 {

// The whole text the way Go's encoding/json encoder writes with a two-space
// indent (the form of the usual OpenAPI generator's output): indented
// members, "\n" at the end. Numbers are written as Boost.JSON writes them.
std::string Encode(const boost::json::value& doc);

// A JSON string literal as Go writes it: <, > and & as \u003c, \u003e and
// \u0026, control characters, U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace hollowmark::openapiv2
