#include "internal/platform/base64/base64.h"

#include <gtest/gtest.h>

namespace hollowmark::platform::base64 {
namespace {

TEST(Base64, EncodeBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string in, standard_padded, url_bare;
  };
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

}  // namespace
}  // namespace hollowmark::platform::base64
