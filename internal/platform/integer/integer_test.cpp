/*
 * Checks the integer parsers on sample texts, for the value read as well as the kind of failure.
 * The signed table covers prefixes, signs, width limits and malformed text. The unsigned test adds
 * the full unsigned range, the refusal of signs and widths too narrow for a single digit.
 */
#include "internal/platform/integer/integer.h"

#include <gtest/gtest.h>

#include <optional>

namespace hollowmark::platform::integer {
namespace {

TEST(ParseInt, BasePrefixesSignsAndWidths) {
  struct Case {
    const char* text;
    Base base;
    int bits;
    std::optional<int64_t> want;  // nullopt: refused with `why`
    // Rows that leave this out expect a syntax failure.
    Failure why = Failure::kSyntax;
  };
  // "08" fails because 8 is no octal digit. The twenty nines followed by x give kRange, not
  // kSyntax, because the twentieth digit overflows before the x is reached.
  const Case cases[] = {
      {"0x7fffffff", Base::kPrefixed, 32, 2147483647},
      {"0x80000000", Base::kPrefixed, 32, std::nullopt, Failure::kRange},
      {"-0X10", Base::kPrefixed, 32, -16},
      {"0B101", Base::kPrefixed, 64, 5},
      {"0o17", Base::kPrefixed, 64, 15},
      {"017", Base::kPrefixed, 64, 15},
      {"017", Base::kDecimal, 64, 17},
      {"0x10", Base::kDecimal, 64, std::nullopt},
      {"0", Base::kPrefixed, 64, 0},
      {"08", Base::kPrefixed, 64, std::nullopt},
      {"0x", Base::kPrefixed, 64, std::nullopt},
      {"+7", Base::kDecimal, 32, 7},
      {"-2147483648", Base::kDecimal, 32, -2147483648},
      {"2147483648", Base::kDecimal, 32, std::nullopt, Failure::kRange},
      {"9223372036854775807", Base::kPrefixed, 64, 9223372036854775807},
      {"-9223372036854775808", Base::kDecimal, 64, std::numeric_limits<int64_t>::min()},
      {"18446744073709551616", Base::kPrefixed, 64, std::nullopt, Failure::kRange},
      {"99999999999999999999x", Base::kDecimal, 64, std::nullopt, Failure::kRange},
      {"1_000", Base::kPrefixed, 32, std::nullopt},
      {"--1", Base::kPrefixed, 32, std::nullopt},
      {"+-1", Base::kDecimal, 32, std::nullopt},
      {" 1", Base::kPrefixed, 32, std::nullopt},
      {"1 ", Base::kDecimal, 32, std::nullopt},
      {"", Base::kDecimal, 32, std::nullopt},
      {"-", Base::kDecimal, 32, std::nullopt},
      {"12x", Base::kPrefixed, 32, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseInt(c.text, c.base, c.bits);
    if (c.want) {
      // No row wants -1, so a refused text shows up as a mismatch.
      EXPECT_EQ(got.value_or(-1), *c.want) << c.text;
    } else {
      // Must stop here on a value: error() may only be called on a failed result.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.why) << c.text;
    }
  }
}

TEST(ParseUint, NoSignAndTheFullWidth) {
  // The same text is out of range for ParseInt at 32 bits, whose limit is 2147483647.
  EXPECT_EQ(ParseUint("0xffffffff", Base::kPrefixed, 32).value_or(0), 4294967295u);
  EXPECT_EQ(ParseUint("4294967296", Base::kDecimal, 32).error(), Failure::kRange);
  EXPECT_EQ(ParseUint("18446744073709551615", Base::kDecimal, 64).value_or(0), 18446744073709551615u);
  EXPECT_EQ(ParseUint("+1", Base::kDecimal, 32).error(), Failure::kSyntax);
  // Even a signed zero is refused, since '-' is not a digit.
  EXPECT_EQ(ParseUint("-0", Base::kDecimal, 32).error(), Failure::kSyntax);
  // Narrow widths: a single digit can be beyond the largest value.
  EXPECT_EQ(ParseUint("3", Base::kDecimal, 2).value_or(0), 3u);
  // The largest 2-bit value is 3, so the digit 7 is refused before max - d could wrap.
  EXPECT_EQ(ParseUint("7", Base::kDecimal, 2).error(), Failure::kRange);
  EXPECT_EQ(ParseUint("0x7fffffff", Base::kPrefixed, 2).error(), Failure::kRange);
  EXPECT_EQ(Reason(Failure::kSyntax), "invalid syntax");
  EXPECT_EQ(Reason(Failure::kRange), "value out of range");
}

}  // namespace
}  // namespace hollowmark::platform::integer
