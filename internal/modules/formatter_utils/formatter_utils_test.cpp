#include "internal/modules/formatter_utils/formatter_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace hollowmark::formatter_utils {
namespace {

struct Case {
  std::string in, want;
};

TEST(FormatStringTest, TrimsAndTurnsLeadingDoubleHyphenIntoDash) {
  const Case cases[] = {
      {"  --Привет ", "—Привет"},
      {"-Привет", "-Привет"},
      {"a -- b", "a -- b"},
      {"--- a", "—- a"},  // only the first two hyphens
      {"----", "—--"},
      {"\xE3\x80\x80--x\xC2\xA0", "—x"},  // Unicode white space
      {"—уже", "—уже"},
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatString(c.in), c.want) << c.in;
  }
}

TEST(FormatTextTest, IndentsParagraphsAndDialogue) {
  const Case cases[] = {
      {"Первый\n--Да\n\n  Третий  ", "Первый\n    —Да\n\n    Третий"},
      {"--Кто там?", "    —Кто там?"},
      {"— Я.", "    — Я."},  // a line opening with a real dash is dialogue too
      {"a\r\nb\n", "a\n    b"},
      {"a\r", "a"},
      {"a\rb\n", "a\rb"},  // a carriage return inside a line stays
      {"", ""},
      {"\n", ""},
      {"\n\n", "\n"},
      {"\nx", "\n    x"},
      {"a\n\n\nb\n\n", "a\n\n\n    b\n"},
      {"  --- a \n -- b", "    —- a\n    — b"},
      {"x -- y\n-z", "x -- y\n    -z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatText(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// A line scanner with a 64 KiB buffer would stop at the long line and drop it
// with everything after it; the author's text must survive whole.
TEST(FormatTextTest, KeepsLinesOfAnyLength) {
  const std::string long_line(70 * 1024, 'x');
  const std::string exact(65536, 'y');
  const std::string text = "Начало\n" + long_line + "\r\n" + exact + "\nКонец\n";
  EXPECT_EQ(FormatText(text), "Начало\n    " + long_line + "\n    " + exact + "\n    Конец");
}

}  // namespace
}  // namespace hollowmark::formatter_utils
