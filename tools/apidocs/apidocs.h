#pragma once

#include <string_view>

#include "internal/platform/embed/embed.h"

// The API documentation built into the binary: the OpenAPI document of the
// API and the Swagger UI page that shows it. All data is static and safe to
// share between threads.
namespace hollowmark::apidocs {

// The OpenAPI document served at /swagger/doc.json, byte for byte.
std::string_view OpenApiDocument();

// The documentation page's files, keyed by their path below "/docs/"
// ("index.html", "swagger-ui.css", "swagger-ui-bundle.js", ...), with gzip
// bodies for the compressible ones.
const platform::embed::Bundle& SwaggerUi();

}  // namespace hollowmark::apidocs
