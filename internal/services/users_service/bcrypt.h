#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error/error.h"

// bcrypt through libxcrypt. Stateless; safe to call from many threads.
namespace hollowmark::users_service {

inline constexpr int kBcryptCost = 10;

// A "$2b$" hash of `password` at `cost` under a fresh salt from the system's
// secure source. A password holding a NUL byte is refused.
platform::Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// Whether `password` matches a bcrypt hash written as "$2a$", "$2b$" or "$2y$"
// (so hashes made by other bcrypt implementations verify). Anything else, an
// unreadable hash or a password holding a NUL byte, never matches.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace hollowmark::users_service
