/*
 * Hands out the embedded documentation: the OpenAPI bundle's first file as the document, the
 * Swagger UI bundle whole.
 */
#include "tools/apidocs/apidocs.h"

namespace hollowmark::apidocs {

namespace assets {
const platform::embed::Bundle& SwaggerUiFiles();
const platform::embed::Bundle& OpenApiFiles();
}

std::string_view OpenApiDocument() { return assets::OpenApiFiles().Files().front().data; }

const platform::embed::Bundle& SwaggerUi() { return assets::SwaggerUiFiles(); }

}  // namespace hollowmark::apidocs
