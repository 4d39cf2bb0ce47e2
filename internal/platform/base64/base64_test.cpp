/*
 * Checks the base64 functions against tables of known texts, then by encoding bytes and decoding
 * them again. The decoding table runs each text through both presets, so one row shows where the
 * lenient and the strict form part ways.
 */
#include "internal/platform/base64/base64.h"

#include <gtest/gtest.h>

namespace hollowmark::platform::base64 {
namespace {

// The inputs leave zero, one and two bytes over after the groups of three. FB FF BF splits into
// 62, 63, 62, 63, the only values in which the alphabets differ.
TEST(Base64, EncodeBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string in, standard_padded, url_bare;
  };
  // The row with a zero byte gives its length, since a string built from the bare literal would
  // end at that byte.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\xff", 2), "AP8=", "AP8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in, Alphabet::kStandard, true), c.standard_padded);
    EXPECT_EQ(Encode(c.in, Alphabet::kUrl, false), c.url_bare);
  }
}

TEST(Base64, DecodeAnyFormAndCanonicalUrl) {
  struct Case {
    const char* in;
    // What kAnyForm must yield; `url` is the same for kCanonicalUrl, null again meaning refused.
    const char* any;  // nullptr: refused
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Zm9v", "foo", "foo"},
      {"Zg==", "f", nullptr},      // padding
      {"Zg", "f", "f"},
      {"Zm8=", "fo", nullptr},
      {"Zh", "f", nullptr},        // spare bits set
      {"-_-_", "\xfb\xff\xbf", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf", nullptr},
      {"+_-/", "\xfb\xff\xbf", nullptr},  // mixed alphabets
      {"Zg=", nullptr, nullptr},   // padding short of four
      {"Z===", nullptr, nullptr},
      {"Q", nullptr, nullptr},     // a lone character is no byte
      {"Zm9v=", nullptr, nullptr},
      {"Zm 9v", nullptr, nullptr},
      {"Zg=a", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto any = Decode(c.in, kAnyForm);
    auto url = Decode(c.in, kCanonicalUrl);
    if (c.any) {
      // With value_or, an unexpected refusal shows up as a plain mismatch.
      EXPECT_EQ(any.value_or("<refused>"), c.any) << c.in;
    } else {
      EXPECT_FALSE(any.has_value()) << c.in;
    }
    if (c.url) {
      EXPECT_EQ(url.value_or("<refused>"), c.url) << c.in;
    } else {
      EXPECT_FALSE(url.has_value()) << c.in;
    }
  }
  EXPECT_EQ(Decode("*", kAnyForm).error().Message(), "illegal base64 data");
}

TEST(Base64, DecodeUndoesEncode) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= 5; ++n) {
    // Lengths 250 to 255 meet each remainder by three twice: 250 leaves 1, 251 leaves 2, 252
    // leaves none.
    std::string data = all.substr(0, 250 + n);
    EXPECT_EQ(Decode(Encode(data, Alphabet::kStandard, true), kAnyForm).value_or(""), data);
    EXPECT_EQ(Decode(Encode(data, Alphabet::kUrl, false), kCanonicalUrl).value_or(""), data);
  }
}

}  // namespace
}  // namespace hollowmark::platform::base64
