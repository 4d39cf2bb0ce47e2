#include "internal/modules/string_tools/string_tools.h"

#include <gtest/gtest.h>

#include <string>

namespace hollowmark::string_tools {
namespace {

TEST(TransliterateTest, MakesObjectNames) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Мой Файл.png", "moy_faylpng"},  // the dot goes like any other character
      {"  Щука  ", "schuka"},
      {"Объём", "obyom"},
      {"a - b", "a_b"},
      {"???", ""},
      {"", ""},
      {"ЁЛКА Хата", "yolka_hata"},  // capitals are lowered first; х is one letter
      {"Съешь же ещё этих мягких булок", "sesh_zhe_eschyo_etih_myagkih_bulok"},
      {"__a__  __b__", "a_b"},  // runs collapse, ends are trimmed
      {"Photo_2024 (1).JPG", "photo_2024_1jpg"},
      {"tab\there\nnew", "tabherenew"},  // only the space becomes "_"
      {"café naïve", "caf_nave"},        // letters with diacritics are dropped
      {"Ελληνικά 1", "1"},
      {"a\xA0" "b", "ab"},                // no-break space is not the space
      {"bad\xFF\xC0utf8", "badutf8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Transliterate(c.in), c.want) << c.in;
  }
}

TEST(DecodeRuneTest, ReportsMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xD0\x96", U'Ж', 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xC0\x80", 0xFFFD, 1, false},      // overlong lead
      {"\xE0\x80\x80", 0xFFFD, 1, false},  // overlong three-byte form
      {"\xE2\x82", 0xFFFD, 2, false},      // truncated, one subpart
      {"\xE2\x82" "A", 0xFFFD, 2, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},  // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
  }
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                 // U+00A0
      {"\xC2\x85x\xE3\x80\x80", "x"},             // U+0085, U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},         // U+2028, U+2029
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},         // nor is the byte order mark
      {" x\x80 ", "x\x80"},                        // an invalid byte stops the trim
      {" \xA0", "\xA0"},                           // a lone continuation byte is no space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(ToLowerTest, LowersEveryAlphabetAndKeepsInvalidBytes) {
  EXPECT_EQ(ToLower("ПРИВЕТ World ЁЖ ÄÖ ΣΑ"), "привет world ёж äö σα");
  EXPECT_EQ(ToLower("A\xFF" "B\xE2\x82"), "a\xFF" "b\xE2\x82");
  EXPECT_EQ(ToLower("\xE2\x84\xAA"), "k");  // KELVIN SIGN
}

}  // namespace
}  // namespace hollowmark::string_tools
