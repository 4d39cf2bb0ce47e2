/*
 * Pins the exact text the JSON writer produces, byte for byte: first string escaping, then layout
 * and member order. Both tests compare whole strings, so a change in spacing or escaping fails
 * them.
 */
#include "tools/protoc-gen-openapiv2/json.h"

#include <gtest/gtest.h>

namespace hollowmark::openapiv2 {
namespace {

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
  Json doc = Json::Object();
  doc.Set("z", "last?");
  // This reference is used up before the next Set on doc, which may move the stored values.
  Json& list = doc.Set("list", Json::Array());
  list.Push(true);
  list.Push(Json::Object());
  doc.Set("empty", Json::Array());
  doc.Set("nested", Json::Object()).Set("k", Json());
  doc.Set("z", "first");  // replaced in place
  EXPECT_EQ(doc.Encode(),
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
