#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/roles/roles.h"
#include "internal/platform/error/error.h"
#include "internal/platform/time/time.h"

// Bearer tokens: HS256-signed JSON Web Tokens, issued and verified under one
// secret key. Nothing about issued tokens is recorded here. Claims are read
// with Boost.JSON and written by our own writer, in Go's encoding/json form
// ("<", ">" and "&" escaped), which Boost.JSON's serializer does not write.
namespace hollowmark::processor_jwt {

// The text key under which the interceptor puts the caller's JWTClaims into the
// call context.
inline constexpr std::string_view kClaimsKey = "claims";

inline constexpr std::chrono::seconds kAccessTokenLifetime = std::chrono::hours(3);
inline constexpr std::chrono::seconds kRefreshTokenLifetime = std::chrono::days(7);

// Every refusal of GetClaims, whatever the reason.
inline const platform::Error ErrInvalidToken{"invalid or expired token"};
// Reserved for claims that are not a JWTClaims record; GetClaims never returns it.
inline const platform::Error ErrInvalidClaims{"invalid claims"};
// NewProcessor refuses an empty key: anyone could mint tokens under it.
inline const platform::Error ErrEmptySecret{"JWT_SECRET is empty"};

// The claims of an access or a refresh token. Members are written into the
// token in the order declared here; the registered claims (Issuer .. ID) are
// left out when empty. A plain value, safe to copy and share.
struct JWTClaims final : roles::IHasRole {
  int64_t UserID = 0;
  // Empty in refresh tokens.
  std::string UserEmail;
  // Absent (JSON null) in refresh tokens.
  std::optional<std::vector<std::string>> Roles;

  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<std::chrono::sys_seconds> ExpiresAt;
  std::optional<std::chrono::sys_seconds> NotBefore;
  std::optional<std::chrono::sys_seconds> IssuedAt;
  // The token identifier; set in refresh tokens only.
  std::string ID;

  // Exact, case-sensitive membership in Roles; "admin" is nothing special here
  // (roles::HasRole adds the override).
  bool HasRole(std::string_view role) const override;
};

// Issues and verifies tokens. Implementations are immutable and safe to use
// from many threads at once.
class IProcessorJWT {
 public:
  virtual ~IProcessorJWT() = default;

  // A token valid for 3 hours carrying the user's number, address and roles.
  virtual platform::Result<std::string> GenerateAccessToken(
      int64_t userId, std::string_view userEmail, std::span<const std::string> userRoles) const = 0;
  // A token valid for 7 days carrying the user's number and a fresh random
  // version 4 UUID as its identifier.
  virtual platform::Result<std::string> GenerateRefreshToken(int64_t userId) const = 0;
  // The claims of a token signed with HS256, HS384 or HS512 under the key and
  // valid now (no leeway); otherwise ErrInvalidToken.
  virtual platform::Result<JWTClaims> GetClaims(std::string_view token) const = 0;
};

using Clock = std::function<platform::Time()>;

// `secret` is the HMAC key, the bytes of JWT_SECRET unchanged; an empty one is
// refused with ErrEmptySecret. `now` is read on every call (tests fix it).
platform::Result<std::unique_ptr<IProcessorJWT>> NewProcessor(std::string secret,
                                                              Clock now = platform::Now);

}  // namespace hollowmark::processor_jwt
