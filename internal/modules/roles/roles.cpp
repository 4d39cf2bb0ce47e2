/*
 * Lets "admin" pass every role test, before exact membership is asked.
 */
#include "internal/modules/roles/roles.h"

namespace hollowmark::roles {

bool HasRole(const IHasRole& claims, std::string_view role) {
  return claims.HasRole(kAdmin) || claims.HasRole(role);
}

}  // namespace hollowmark::roles
