#include "internal/modules/processor_jwt/interceptor.h"

#include <string_view>
#include <utility>

namespace hollowmark::processor_jwt {

namespace {

constexpr std::string_view kBearer = "Bearer ";

grpc::Status Unauthenticated(const char* message) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, message);
}

}  // namespace

platform::rpc::UnaryInterceptor NewAuthorizationInterceptor(PublicMethods publicMethods,
                                                            const IProcessorJWT& processorJWT) {
  return [publicMethods = std::move(publicMethods), jwt = &processorJWT](
             platform::Context& ctx, const platform::rpc::CallInfo& info,
             const platform::rpc::Handler& next) -> grpc::Status {
    if (auto it = publicMethods.find(info.full_method); it != publicMethods.end() && it->second) {
      return next(ctx);
    }

    // grpc++ always hands over a map, possibly empty; only its absence counts
    // as "no metadata", an empty one is a call without a token.
    if (info.metadata == nullptr) return Unauthenticated("metadata is not provided");
    // Of several values the first one counts: equal keys keep their arrival
    // order, and lower_bound (unlike find) lands on the first of them.
    const grpc::string_ref key("authorization");
    auto found = info.metadata->lower_bound(key);
    if (found == info.metadata->end() || found->first != key) {
      return Unauthenticated("authorization token is not provided");
    }
    std::string_view token(found->second.data(), found->second.size());
    if (token.starts_with(kBearer)) token.remove_prefix(kBearer.size());
    if (token.empty()) return Unauthenticated("invalid token format");

    platform::Result<JWTClaims> claims = jwt->GetClaims(token);
    if (!claims) return Unauthenticated("invalid token");

    platform::Context withClaims = ctx.WithValue(std::string(kClaimsKey), std::move(*claims));
    return next(withClaims);
  };
}

}  // namespace hollowmark::processor_jwt
