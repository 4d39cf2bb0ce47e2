/*
 * Tests validation and counting on raw byte strings, both well-formed and broken.
 */
#include "internal/platform/utf8/utf8.h"

#include <gtest/gtest.h>

namespace hollowmark::platform::utf8 {
namespace {

TEST(Valid, RefusesWhatProtobufRefusesInStrings) {
  // The refused rows include a stray byte, cut-off sequences, overlong forms, a surrogate and a
  // value past U+10FFFF.
  for (auto [text, valid] : std::initializer_list<std::pair<const char*, bool>>{
           {"", true}, {"abc", true}, {"кот", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
           {"\xff", false}, {"a\xc3", false}, {"\xc0\xaf", false}, {"\xe0\x80\xaf", false},
           {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false}, {"\x80", false}}) {
    EXPECT_EQ(Valid(text), valid) << testing::PrintToString(std::string(text));
  }
}

TEST(Length, CountsCharactersNotBytes) {
  // Each FF counts alone, while the cut-off E2 82 counts once. "b" is a literal of its own because
  // \xff would take it as another hex digit.
  for (auto [text, n] : std::initializer_list<std::pair<const char*, std::size_t>>{
           {"", 0}, {"abc", 3}, {"кот", 3}, {"\xf0\x9f\x98\x80!", 2}, {"a\xff\xff" "b", 4}, {"\xe2\x82", 1}}) {
    EXPECT_EQ(Length(text), n) << testing::PrintToString(std::string(text));
  }
}

}  // namespace
}  // namespace hollowmark::platform::utf8
