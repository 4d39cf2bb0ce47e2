/*
 * Checks the embedded Swagger UI bundle: that the page finds what it refers to, and that the
 * stored bodies are plausible gzip and PNG data.
 */
#include "tools/apidocs/apidocs.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace hollowmark::apidocs {
namespace {

TEST(ApiDocsTest, PageLoadsOnlyWhatTheBundleHolds) {
  const auto* index = SwaggerUi().Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  std::string page(index->data);
  EXPECT_NE(page.find("<title>API</title>"), std::string::npos);
  EXPECT_NE(page.find("url: \"/swagger/doc.json\""), std::string::npos);

  // Every local script, style sheet and icon the page names is served.
  std::regex ref(R"((?:src|href)="\./([^"]+)\")");
  int refs = 0;
  // Group 1 is the path after "./", which is the bundle's key: href="./swagger-ui.css" looks up
  // "swagger-ui.css".
  for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it, ++refs) {
    EXPECT_NE(SwaggerUi().Find((*it)[1].str()), nullptr) << (*it)[1].str();
  }
  // Without this count, a pattern that matched nothing would let the loop above pass unnoticed.
  EXPECT_EQ(refs, 5);
  // The package's own page and initializer would point at the petstore.
  EXPECT_EQ(SwaggerUi().Find("swagger-initializer.js"), nullptr);
}

TEST(ApiDocsTest, ScriptsAndStylesHaveGzipBodies) {
  for (const char* path : {"index.html", "swagger-ui.css", "swagger-ui-bundle.js",
                           "swagger-ui-standalone-preset.js"}) {
    const auto* f = SwaggerUi().Find(path);
    ASSERT_NE(f, nullptr) << path;
    ASSERT_GT(f->gzip.size(), 2u) << path;
    EXPECT_LT(f->gzip.size(), f->data.size()) << path;
    // Every gzip stream starts with the bytes 1f 8b, so this catches a body stored uncompressed.
    EXPECT_EQ(f->gzip.substr(0, 2), "\x1f\x8b") << path;
  }
  const auto* icon = SwaggerUi().Find("favicon-32x32.png");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/png");
  // A PNG file has the byte 89 before these three letters, hence the offset of 1.
  EXPECT_EQ(icon->data.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace hollowmark::apidocs
