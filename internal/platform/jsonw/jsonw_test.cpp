/*
 * Runs AppendString over each sample with both escaping modes and compares the exact bytes
 * written, quotes included.
 */
#include "internal/platform/jsonw/jsonw.h"

#include <gtest/gtest.h>

namespace hollowmark::platform::jsonw {
namespace {

TEST(AppendString, Escaping) {
  struct Case {
    std::string in;
    std::string html_safe;
    std::string minimal;
  };
  // The truncated \xE2\x82 is a valid beginning and counts as one invalid sequence. In \xC0\xAF
  // and \xED\xA0\x80 no two bytes can begin a character, so each byte gets its own replacement.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")", R"("\n\r\t\b\f\u0001\u001f")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")", R"("<a & b>")"},
      {"Привет", "\"Привет\"", "\"Привет\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", "\"\xE2\x80\xA8|\xE2\x80\xA9\""},
      // Invalid UTF-8: a stray continuation, a truncated sequence, an overlong form, a surrogate.
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd")", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string a, b;
    // Leaves the mode out, so the default argument is tested as well.
    AppendString(a, c.in);
    AppendString(b, c.in, Escaping::kMinimal);
    EXPECT_EQ(a, c.html_safe) << c.in;
    EXPECT_EQ(b, c.minimal) << c.in;
  }
}

}  // namespace
}  // namespace hollowmark::platform::jsonw
