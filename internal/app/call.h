#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "internal/modules/processor_jwt/interceptor.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/modules/roles/roles.h"
#include "internal/platform/context/context.h"

// Who may make a call, and what a handler learns of the one who made it.
namespace hollowmark::app {

// A row's access in methods.def: public (no token, no claims), any valid token,
// or a token whose roles pass HasRole for one of up to two roles, in order;
// and, for a call on one game, who the caller must be to that game.
struct Access {
  enum class Kind { kPublic, kToken, kRoles };
  // The game a call acts on, named by the request's integer field `key`.
  enum class Scope {
    kNone,
    kGameStaff,  // the key names the game: one who runs it (GAME_ACCESS=staff)
    kTeamStaff,  // the key names a team: one who runs its game (GAME_ACCESS=staff)
    kGameOwner,  // the key names the game: its owner, in either mode
  };
  Kind kind = Kind::kToken;
  std::array<std::string_view, 2> roles{};
  Scope scope = Scope::kNone;
  std::string_view key{};

  bool IsPublic() const { return kind == Kind::kPublic; }
};

inline constexpr Access Public{Access::Kind::kPublic};
inline constexpr Access Token{Access::Kind::kToken};
// Passes a holder of `role`, or of `orElse` when given; "admin" passes always.
constexpr Access Role(std::string_view role, std::string_view orElse = {}) {
  return Access{Access::Kind::kRoles, {role, orElse}};
}
// `roles`, and the caller is one who may act on the game of the request's
// field `key` as the scope says; "admin" passes always.
constexpr Access Scoped(Access roles, Access::Scope scope, std::string_view key) {
  roles.scope = scope;
  roles.key = key;
  return roles;
}
constexpr Access GameStaff(Access roles, std::string_view key = "id") {
  return Scoped(roles, Access::Scope::kGameStaff, key);
}
constexpr Access TeamStaff(Access roles, std::string_view key = "id") {
  return Scoped(roles, Access::Scope::kTeamStaff, key);
}
constexpr Access GameOwner(Access roles, std::string_view key = "id") {
  return Scoped(roles, Access::Scope::kGameOwner, key);
}

// A row's placement in methods.def: where its call runs, on either transport.
enum class Placement {
  kInstant,   // answers from memory: on the thread that read the call
  kDatabase,  // waits only for PostgreSQL: on a fiber on the loop that read it
  kBlocking,  // may block: on a thread that may block
};

inline constexpr Placement Instant = Placement::kInstant;
inline constexpr Placement Database = Placement::kDatabase;
inline constexpr Placement Blocking = Placement::kBlocking;

// The caller of a call that needs a token, as its verified claims say. For a
// public call it is nobody: no user, no roles. Views the claims, which live in
// the call's context for the whole call.
class Caller {
 public:
  Caller() = default;
  explicit Caller(const processor_jwt::JWTClaims& claims) : claims_(&claims) {}

  bool Known() const { return claims_ != nullptr; }
  int64_t UserID() const { return claims_ ? claims_->UserID : 0; }
  std::string_view Email() const { return claims_ ? std::string_view(claims_->UserEmail) : std::string_view(); }
  // As the token lists them; empty for nobody and for a token without roles.
  std::span<const std::string> Roles() const;
  // HasRole of the roles module: "admin" passes every test.
  bool Has(std::string_view role) const { return claims_ && roles::HasRole(*claims_, role); }
  bool IsAdmin() const { return Has(roles::kAdmin); }

 private:
  const processor_jwt::JWTClaims* claims_ = nullptr;
};

using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// What a handler gets besides its request: the caller, already admitted by the
// row's access, and the call's incoming metadata (keys in lower case).
struct Call {
  Caller caller;
  const Metadata* metadata = nullptr;

  // The first value under `key`, if the call carries one.
  std::optional<std::string_view> First(std::string_view key) const;
};

// PERMISSION_DENIED "permission denied": the one answer to a caller the row's
// access refuses, whatever it lacks, so that it learns nothing more.
grpc::Status PermissionDenied();

// The caller of a call with `access`, read from the claims that the interceptor
// stored in `ctx`: UNAUTHENTICATED "claims is not provided" when a call that
// needs a token has none, PERMISSION_DENIED "permission denied" when the
// roles do not pass. A public call reads no claims.
std::expected<Caller, grpc::Status> Admit(const platform::Context& ctx, const Access& access);

// The calls of methods.def that need no token, as the interceptor takes them.
processor_jwt::PublicMethods PublicMethods();

// "/ferrule.hollowmark_server.HollowmarkServer/" + name.
std::string FullMethod(std::string_view name);

}  // namespace hollowmark::app
