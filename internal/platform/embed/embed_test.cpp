#include "internal/platform/embed/embed.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hollowmark::platform::embed::testdata {
const Bundle& TestBundle();
}

namespace hollowmark::platform::embed {
namespace {

std::string ReadSource(std::string_view rel) {
  std::ifstream in(std::filesystem::path(HM_EMBED_TESTDATA) / rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

const Bundle& B() { return testdata::TestBundle(); }

TEST(EmbedTest, FindsFilesByPathBelowTheBase) {
  std::vector<std::string_view> paths;
  for (const File& f : B().Files()) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"dir/all-bytes.bin", "page.html", "x.txt"}));

  for (std::string_view p : {"dir/all-bytes.bin", "page.html", "x.txt"}) {
    const File* f = B().Find(p);
    ASSERT_NE(f, nullptr) << p;
    EXPECT_EQ(f->path, p);
  }
  for (std::string_view p : {"", "dir", "dir/", "all-bytes.bin", "/page.html", "page.htm", "page.html/",
                             "PAGE.HTML", "y.txt"}) {
    EXPECT_EQ(B().Find(p), nullptr) << p;
  }
}

TEST(EmbedTest, KeepsEveryByte) {
  // NUL, quotes, backslashes, "??=" and every other byte value survive the
  // trip through the generated source.
  for (const File& f : B().Files()) {
    EXPECT_EQ(f.data, ReadSource(f.path)) << f.path;
  }
  EXPECT_EQ(B().Find("dir/all-bytes.bin")->data.size(), 256u + 8u);
}

TEST(EmbedTest, GzipCopyOnlyWhereItPays) {
  const File* page = B().Find("page.html");
  ASSERT_FALSE(page->gzip.empty());
  EXPECT_LT(page->gzip.size(), page->data.size());
  ASSERT_GE(page->gzip.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(page->gzip[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(page->gzip[1]), 0x8b);
  EXPECT_EQ(Gunzip(page->gzip), page->data);

  EXPECT_TRUE(B().Find("x.txt")->gzip.empty()) << "one byte does not shrink";
  EXPECT_TRUE(B().Find("dir/all-bytes.bin")->gzip.empty()) << "not a compressible type";
}

TEST(EmbedTest, ContentTypesByExtension) {
  struct Case {
    std::string_view path, type;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"index.html", "text/html; charset=utf-8"},
           {"swagger-ui.css", "text/css; charset=utf-8"},
           {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
           {"favicon-32x32.png", "image/png"},
           {"doc.json", "application/json"},
           {"swagger-ui.css.map", "application/json"},
           {"TERMS.md", "text/markdown; charset=utf-8"},
           {"LOGO.PNG", "image/png"},
           {"dir.js/file", "application/octet-stream"},
           {"a/b/c.svg", "image/svg+xml"},
           {"noext", "application/octet-stream"},
           {".html", "application/octet-stream"},
           {"archive.tar.gz", "application/gzip"},
       }) {
    EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
  }
  EXPECT_EQ(B().Find("page.html")->content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(Compressible("text/javascript; charset=utf-8"));
  EXPECT_TRUE(Compressible("application/json"));
  EXPECT_FALSE(Compressible("image/png"));
  EXPECT_FALSE(Compressible("application/octet-stream"));
}

}  // namespace
}  // namespace hollowmark::platform::embed
