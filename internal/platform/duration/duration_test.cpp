/*
 * Runs ParseDuration over two tables, one of texts with the value they stand for and one of texts
 * with the exact error message. Both lean on the edges of the signed 64-bit range, where a wrong
 * overflow check would show.
 */
#include "internal/platform/duration/duration.h"

#include <gtest/gtest.h>

namespace hollowmark::platform {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Accepts) {
  // The last two rows are the ends of the range; the negative one has a magnitude of 2^63, one
  // more than a positive duration may have.
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"2m", 2min},
      {"500ms", 500ms},
      {"15s", 15s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-5s", -5s},
      {"+5s", 5s},
      {"0", 0s},
      {"-0", 0s},
      {"0s", 0s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"7ns", 7ns},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseDuration, Rejects) {
  // A sign counts only at the front, so in "1h-2m" the minus is read as part of the unit. 3000000h
  // is 1.08e19 ns, above 2^63 at about 9.22e18.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1h-2m", "time: unknown unit \"h-\" in duration \"1h-2m\""},
      {"\xC2\xB5s", "time: invalid duration \"\xC2\xB5s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      // Two terms of 2^63 each: their sum wraps to 0 in 64 bits.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"-2562047h47m16.854775808s2562047h47m16.854775808s",
       "time: invalid duration \"-2562047h47m16.854775808s2562047h47m16.854775808s\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseDuration(text);
    // Stops at the first text that parses by mistake, since error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), message);
  }
}

}  // namespace
}  // namespace hollowmark::platform
