#include "internal/modules/password_generator/password_generator.h"

#include <map>

#include <gtest/gtest.h>

namespace hollowmark::password_generator {
namespace {

TEST(PasswordGeneratorTest, LengthAndAlphabet) {
  for (int length : {0, 1, 12, 100}) {
    auto p = NewGenerator(length)->Generate();
    ASSERT_TRUE(p.has_value()) << length;
    EXPECT_EQ(std::ssize(*p), length);
    EXPECT_EQ(p->find_first_not_of(kAlphabet), std::string::npos) << *p;
  }
}

// 62 * 4000 characters: a chi-square statistic over 61 degrees of freedom stays
// far below 120 (p < 1e-5) for a uniform draw; a modulo-reduced byte would put
// the first eight characters 25 % above the rest and lands in the thousands.
TEST(PasswordGeneratorTest, EveryCharacterIsEquallyLikely) {
  constexpr int kPerChar = 4000;
  auto gen = NewGenerator(static_cast<int>(kAlphabet.size()) * kPerChar);
  auto p = gen->Generate();
  ASSERT_TRUE(p.has_value());
  std::map<char, int> seen;
  for (char c : *p) ++seen[c];
  double chi2 = 0;
  for (char c : kAlphabet) {
    double d = seen[c] - kPerChar;
    chi2 += d * d / kPerChar;
  }
  EXPECT_LT(chi2, 120.0);
  EXPECT_GT(seen['8'], 0);
  EXPECT_GT(seen['9'], 0);
}

TEST(PasswordGeneratorTest, BytesThatWouldBiasTheDrawAreSkipped) {
  // 248..255 are refused; 61 is "9", 0 is "a", 62 wraps to "a" again, 247 is "9".
  auto gen = NewGenerator(4, [](std::span<unsigned char> out) -> platform::Result<void> {
    const unsigned char bytes[] = {248, 61, 255, 0, 62, 250, 247};
    for (size_t i = 0; i < out.size(); ++i) out[i] = i < std::size(bytes) ? bytes[i] : 255;
    return {};
  });
  EXPECT_EQ(gen->Generate().value(), "9aa9");
}

TEST(PasswordGeneratorTest, AFailingSourceGivesItsErrorAndNoText) {
  const platform::Error broken("entropy gone");
  int calls = 0;
  // The first batch succeeds with bytes that are all refused, the second fails:
  // nothing of a partial password may come out.
  auto gen = NewGenerator(12, [&](std::span<unsigned char> out) -> platform::Result<void> {
    if (++calls > 1) return std::unexpected(broken);
    for (auto& b : out) b = 255;
    return {};
  });
  auto p = gen->Generate();
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(platform::errors::Is(p.error(), broken));
  EXPECT_EQ(p.error().Message(), "entropy gone");
}

}  // namespace
}  // namespace hollowmark::password_generator
