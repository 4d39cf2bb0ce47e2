/*
 * Tests the time conversions and the RFC 3339 texts with tables of cases. The tables pair a value
 * with its expected form, and where both directions exist they are run against each other, so a
 * writer and a reader that disagree show up. The edges of the range and texts that must be refused
 * are tried as well.
 */
#include "internal/platform/time/time.h"

#include <gtest/gtest.h>

namespace hollowmark::platform {
namespace {

// The middle case is the one that needs flooring: one microsecond before the epoch belongs to
// second -1.
TEST(Time, UnixRoundTripKeepsNanosNonNegative) {
  const std::pair<Time, UnixTime> cases[] = {
      {kZeroTime, {-62135596800, 0}},
      {Time(std::chrono::microseconds(-1)), {-1, 999'999'000}},
      {Time(std::chrono::microseconds(1'500'000)), {1, 500'000'000}},
  };
  for (const auto& [t, u] : cases) {
    UnixTime got = ToUnix(t);
    EXPECT_EQ(got.seconds, u.seconds);
    EXPECT_EQ(got.nanos, u.nanos);
    // The way back is exact because nanos from ToUnix are whole microseconds.
    EXPECT_EQ(FromUnix(got.seconds, got.nanos), t);
  }
  // 1999 ns holds one whole microsecond; the other 999 ns are lost.
  EXPECT_EQ(FromUnix(0, 1999), Time(std::chrono::microseconds(1)));
}

TEST(Rfc3339, FractionHasZeroThreeSixOrNineDigits) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* want;
  };
  // The rows cover each fraction length, a time before the epoch, and the first and last moments
  // of the range.
  for (const Case& c : std::initializer_list<Case>{
           {0, 0, "1970-01-01T00:00:00Z"},
           {1700000000, 100000000, "2023-11-14T22:13:20.100Z"},
           {1700000000, 120000, "2023-11-14T22:13:20.000120Z"},
           {1700000000, 5, "2023-11-14T22:13:20.000000005Z"},
           {-62135596800, 0, "0001-01-01T00:00:00Z"},
           {-1, 999000000, "1969-12-31T23:59:59.999Z"},
           {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
       }) {
    auto got = FormatRfc3339({c.seconds, c.nanos});
    // ASSERT rather than EXPECT: the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
    auto back = ParseRfc3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->seconds, c.seconds);
    EXPECT_EQ(back->nanos, c.nanos);
  }
  // One second before the range, then one nanosecond more than a second can hold.
  EXPECT_FALSE(FormatRfc3339({-62135596801, 0}).has_value());
  EXPECT_FALSE(FormatRfc3339({0, 1000000000}).has_value());
}

TEST(Rfc3339, AppendKeepsWhatIsThereAndWritesNothingOutOfRange) {
  std::string out = "at ";
  EXPECT_TRUE(AppendRfc3339({1700000000, 120000000}, out));
  EXPECT_EQ(out, "at 2023-11-14T22:13:20.120Z");
  // One second past the range and a negative fraction; the text from the first call must survive
  // both.
  EXPECT_FALSE(AppendRfc3339({253402300800, 0}, out));
  EXPECT_FALSE(AppendRfc3339({0, -1}, out));
  EXPECT_EQ(out, "at 2023-11-14T22:13:20.120Z");
}

TEST(Rfc3339, InputTakesAnyOffset) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  };
  // The first three rows differ in offset yet name the same second, with half a second added in
  // the third.
  for (const Case& c : std::initializer_list<Case>{
           {"2023-11-14T22:13:20Z", 1700000000, 0},
           {"2023-11-15T01:13:20+03:00", 1700000000, 0},
           {"2023-11-14T20:13:20.5-02:00", 1700000000, 500000000},
           {"2023-11-14t22:13:20.123456789z", 1700000000, 123456789},
       }) {
    auto got = ParseRfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->seconds, c.seconds) << c.text;
    EXPECT_EQ(got->nanos, c.nanos) << c.text;
  }
  // In order: a space for the "T", no zone, a day that does not exist, hour 24, ten fractional
  // digits, a time below the range once in UTC, an offset without its colon, and a point without
  // digits.
  for (const char* bad : {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.1234567891Z",
                          "0001-01-01T00:00:00+01:00", "2023-11-14T22:13:20+0300", "2023-11-14T22:13:20.Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
}

TEST(Rfc3339, FractionDigits) {
  for (auto [digits, nanos] : std::initializer_list<std::pair<const char*, int32_t>>{
           {"5", 500000000}, {"000120", 120000}, {"123456789", 123456789}}) {
    EXPECT_EQ(ParseFraction(digits), nanos) << digits;
  }
  // A sign is no digit, so "+1" fails although a general number parser might take it.
  for (const char* bad : {"", "1234567890", "1a", "+1"}) EXPECT_EQ(ParseFraction(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace hollowmark::platform
