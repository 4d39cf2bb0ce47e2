/*
 * Turns the access rows of the method table into decisions: PublicMethods lists the calls that
 * need no token, and Admit checks the claims stored in a call's context against its row.
 */
#include "internal/app/call.h"

#include "internal/app/methods.h"

namespace hollowmark::app {

std::span<const std::string> Caller::Roles() const {
  if (claims_ == nullptr || !claims_->Roles) return {};
  return *claims_->Roles;
}

std::optional<std::string_view> Call::First(std::string_view key) const {
  if (metadata == nullptr) return std::nullopt;
  // Equal keys keep their arrival order; lower_bound lands on the first.
  const grpc::string_ref ref(key.data(), key.size());
  auto it = metadata->lower_bound(ref);
  // lower_bound gives the next greater key when `key` is missing: with "a" and "c" present, "b"
  // lands on "c", which the comparison rejects.
  if (it == metadata->end() || it->first != ref) return std::nullopt;
  return std::string_view(it->second.data(), it->second.size());
}

grpc::Status PermissionDenied() { return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied"); }

std::expected<Caller, grpc::Status> Admit(const platform::Context& ctx, const Access& access) {
  if (access.IsPublic()) return Caller();
  const auto* claims = ctx.ValueAs<processor_jwt::JWTClaims>(processor_jwt::kClaimsKey);
  if (claims == nullptr) {
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "claims is not provided"));
  }
  Caller caller(*claims);
  // A kToken row passes with any claims. The scope and key are not looked at here, so admission
  // says nothing about the caller's standing in a game.
  if (access.kind == Access::Kind::kRoles) {
    bool passes = false;
    // Role with one argument leaves the second slot empty, and it must not count as a role; with
    // both empty nobody passes, not even an admin.
    for (std::string_view role : access.roles) passes = passes || (!role.empty() && caller.Has(role));
    if (!passes) return std::unexpected(PermissionDenied());
  }
  return caller;
}

std::string FullMethod(std::string_view name) {
  std::string full = "/ferrule.hollowmark_server.HollowmarkServer/";
  full += name;
  return full;
}

processor_jwt::PublicMethods PublicMethods() {
  processor_jwt::PublicMethods table;
  for (const MethodInfo& m : kMethods) {
    // Other rows are left out rather than entered as false.
    if (m.access.IsPublic()) table.emplace(FullMethod(m.name), true);
  }
  return table;
}

}  // namespace hollowmark::app
