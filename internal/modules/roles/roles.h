#pragma once

#include <array>
#include <string_view>

// The roles the system knows and the one role test that handlers use.
// Stateless; safe to call from any thread.
namespace hollowmark::roles {

inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kAuthor = "author";
inline constexpr std::string_view kOrganizer = "organizer";
inline constexpr std::string_view kUser = "user";

// Every role name a user may hold; a name outside this list is refused when
// roles are granted or withdrawn.
inline constexpr std::array<std::string_view, 4> AllRoles{kAdmin, kAuthor, kOrganizer, kUser};

// Whatever carries a caller's roles (the token claims). Answers exact,
// case-sensitive membership and knows nothing of "admin".
class IHasRole {
 public:
  virtual ~IHasRole() = default;
  virtual bool HasRole(std::string_view role) const = 0;

 protected:
  IHasRole() = default;
  IHasRole(const IHasRole&) = default;
  IHasRole(IHasRole&&) = default;
  IHasRole& operator=(const IHasRole&) = default;
  IHasRole& operator=(IHasRole&&) = default;
};

// True when the caller holds `role`, or holds "admin", which passes every test.
bool HasRole(const IHasRole& claims, std::string_view role);

}  // namespace hollowmark::roles
