#include "internal/services/users_service/bcrypt.h"

#include <gtest/gtest.h>

namespace hollowmark::users_service {
namespace {

TEST(Bcrypt, HashesAre2bAtCost10UnderAFreshSaltAndVerify) {
  auto a = HashPassword("s3cretPass12");
  auto b = HashPassword("s3cretPass12");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->substr(0, 7), "$2b$10$");
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CheckPassword("s3cretPass12", *a));
  EXPECT_TRUE(CheckPassword("s3cretPass12", *b));
  EXPECT_FALSE(CheckPassword("s3cretPass13", *a));
  EXPECT_FALSE(CheckPassword("", *a));
}

TEST(Bcrypt, HashesOfOtherImplementationsVerifyAndOtherSchemesNever) {
  struct Case {
    const char* hash;
    std::string password;
    bool match;
  };
  // Openwall's published vectors; for ASCII passwords the three prefixes agree.
  const Case cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", "", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*", false},
      // bcrypt stops at a NUL; such a password must not pass for its prefix.
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", std::string("U*U\0x", 5), false},
      // SHA-512 crypt of "secret": a valid hash, but not bcrypt.
      {"$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.", "secret",
       false},
      {"$2b$10$short", "x", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(CheckPassword(c.password, c.hash), c.match);
  }
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace hollowmark::users_service
