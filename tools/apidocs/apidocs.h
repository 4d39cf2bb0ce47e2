#pragma once

#include "internal/platform/embed/embed.h"

// The API documentation built into the binary: the Swagger UI page and its
// assets. All data is static and safe to share between threads.
namespace hollowmark::apidocs {

// The documentation page's files, keyed by their path below "/docs/"
// ("index.html", "swagger-ui.css", "swagger-ui-bundle.js", ...), with gzip
// bodies for the compressible ones.
const platform::embed::Bundle& SwaggerUi();

}  // namespace hollowmark::apidocs
