#include "internal/modules/cleaner/cleaner.h"

#include <gtest/gtest.h>

#include <string>

namespace hollowmark::cleaner {
namespace {

struct Case {
  std::string in, want;
};

TEST(ClearCodeTest, NormalisesCodes) {
  const service c = NewCleaner();
  const Case cases[] = {
      {"(A-1)", "а1"},  // Cyrillic а
      {"([X5])", "х5"},
      {" (a)", "(а"},    // the space hides "(" from the bracket step
      {"[(a)]", "(а)"},  // "[" and "]" come off; the inner pair stays
      {"((a))", "(а)"},  // one bracket of each kind at each end
      {"a)]", "а)"},     // ")" is looked for before "]"
      {"a])", "а"},
      {"(a]", "а"},
      {"()", ""},
      {"( a )", "а"},  // trimming follows the bracket removal
      {"- a", " а"},   // hyphens go after trimming
      {"Д-12", "д12"},
      {"HOME", "номе"},
      {"Dig", "dig"},
      {"", ""},
      {"A1", "а1"},
      {"а1", "а1"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "авсdеfgнijкlмnорqrsтиvwхуz"},
      {"ЁЖ-Б", "ёжб"},
      {"\xC2\xA0" "10\xE3\x80\x80", "10"},  // Unicode white space
      {"\xE2\x84\xAA" "1", "к1"},           // KELVIN SIGN lower-cases to k
      {"A\xFF", "а\xFF"},                   // invalid bytes are kept
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.ClearCode(k.in), k.want) << k.in;
  }
}

TEST(ClearTextTest, RemovesCodeMarkers) {
  const service c = NewCleaner();
  const Case cases[] = {
      {"Иди в ([А-12]) подвал", "Иди в  подвал"},
      {"([ab c])", "([ab c])"},  // no space inside a marker
      {"([ёж])", "([ёж])"},      // ё lies outside the ranges
      {"([ЁЖ])", "([ЁЖ])"},
      {"([a_b])", "([a_b])"},
      {"([])", "([])"},
      {"([\xD9\xA1])", "([\xD9\xA1])"},  // only ASCII digits
      {"  ([A1])  ", ""},
      {"([a])([b])x([Я-9-z])", "x"},
      {"(([a]))", "()"},
      {"([a]", "([a]"},
      {"Вход ([Б-10]).\n", "Вход ."},
      {"  текст\t", "текст"},
      {"", ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.ClearText(k.in), k.want) << k.in;
  }
}

TEST(CleanerTest, ServesBothInterfaces) {
  const service c = NewCleaner();
  const ICleaner& own = c;
  const storytelling::ICleaner& engines = c;
  EXPECT_EQ(own.ClearCode("(B-1)"), "в1");
  EXPECT_EQ(engines.ClearCode("(B-1)"), "в1");
  EXPECT_EQ(engines.ClearText(" a ([b]) "), "a");
}

}  // namespace
}  // namespace hollowmark::cleaner
