/*
 * Compares the encoder's text byte for byte, first for single strings and then for a whole
 * document.
 */
#include "tools/protoc-gen-openapiv2/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace hollowmark::openapiv2 {
namespace {

namespace json = boost::json;

TEST(JsonTest, QuotesLikeGo) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain", R"("plain")"},
           {"Bearer <token>", R"("Bearer \u003ctoken\u003e")"},
           {"a&b", R"("a\u0026b")"},
           {"say \"hi\"\\", R"("say \"hi\"\\")"},
           {"line\nnext\ttab\rcr", R"("line\nnext\ttab\rcr")"},
           {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
           {"Документация", "\"Документация\""},
           {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
           {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate is not UTF-8
       }) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonTest, IndentsTwoSpacesKeepingMemberOrder) {
  json::object doc;
  doc["z"] = "last?";
  // This reference points into doc, where adding a member may move the others, so the list is
  // filled before "empty" is added.
  json::array& list = doc["list"].emplace_array();
  list.emplace_back(true);
  list.emplace_back(json::object());
  doc["empty"] = json::array();
  doc["nested"].emplace_object()["k"] = nullptr;
  doc["z"] = "first";  // replaced in place
  EXPECT_EQ(Encode(doc),
            "{\n"
            "  \"z\": \"first\",\n"
            "  \"list\": [\n"
            "    true,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace hollowmark::openapiv2
