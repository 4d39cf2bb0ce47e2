/*
 * Checks the free role test, which lets "admin" through, against the claims' own exact membership.
 * The claims are built in memory with only their roles set, so no token is signed or parsed.
 */
#include "internal/modules/roles/roles.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/modules/processor_jwt/processor_jwt.h"

namespace hollowmark::roles {
namespace {

processor_jwt::JWTClaims WithRoles(std::optional<std::vector<std::string>> roles) {
  processor_jwt::JWTClaims c;
  c.Roles = std::move(roles);
  return c;
}

TEST(HasRoleTest, AdminPassesEveryTestOthersOnlyTheirOwn) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<V> held;
    std::vector<std::pair<std::string_view, bool>> asked;
  };
  // "nobody" is not a known role, yet an admin passes it. "Admin" and "USER" show that case
  // counts. An empty list and an absent one must both refuse.
  const Case cases[] = {
      {V{"admin"}, {{"admin", true}, {"author", true}, {"organizer", true}, {"user", true}, {"nobody", true}}},
      {V{"author", "organizer"}, {{"author", true}, {"organizer", true}, {"admin", false}, {"user", false}}},
      {V{"user"}, {{"user", true}, {"author", false}, {"admin", false}}},
      {V{"Admin", "USER"}, {{"admin", false}, {"user", false}, {"author", false}}},
      {V{}, {{"user", false}, {"admin", false}}},
      {std::nullopt, {{"user", false}, {"admin", false}}},
  };
  for (const Case& c : cases) {
    processor_jwt::JWTClaims claims = WithRoles(c.held);
    for (auto [role, want] : c.asked) {
      EXPECT_EQ(HasRole(claims, role), want) << "asked " << role << " of " << ::testing::PrintToString(c.held);
    }
  }
}

// Calls the member directly: were the override to move into the claims, the first check here would
// fail.
TEST(HasRoleTest, ClaimsThemselvesKnowNothingOfAdmin) {
  processor_jwt::JWTClaims admin = WithRoles(std::vector<std::string>{"admin"});
  EXPECT_FALSE(admin.HasRole("author"));
  EXPECT_TRUE(admin.HasRole("admin"));
  processor_jwt::JWTClaims author = WithRoles(std::vector<std::string>{"author"});
  EXPECT_FALSE(author.HasRole("admin"));
}

}  // namespace
}  // namespace hollowmark::roles
