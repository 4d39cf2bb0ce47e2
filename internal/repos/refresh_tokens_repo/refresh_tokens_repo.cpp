/*
 * Stores refresh tokens as rows of user, expiry and jti, and spends them with a conditional
 * DELETE, so that checking a token and using it up are a single statement. The count of deleted
 * rows carries the answer back.
 */
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"

namespace hollowmark::refresh_tokens_repo {

namespace pg = platform::pg;
using platform::Context;
using platform::Result;

RefreshTokensRepo NewRefreshTokensRepo(pg::Pool& pool) { return RefreshTokensRepo(pool); }

Result<void> RefreshTokensRepo::AddRefreshToken(Context& ctx, int64_t userId, platform::Time expiresAt,
                                                std::string_view jti) {
  HM_RETURN_IF_ERROR(pool_->Exec(ctx, "INSERT INTO refresh_tokens (user_id, expires_at, jti) VALUES ($1, $2, $3)",
                                 {pg::Int(userId), pg::TimeParam(expiresAt), pg::Text(jti)}));
  return {};
}

Result<bool> RefreshTokensRepo::ConsumeRefreshToken(Context& ctx, int64_t userId, std::string_view jti,
                                                    platform::Time now) {
  HM_ASSIGN_OR_RETURN(int64_t n,
                      pool_->Exec(ctx, "DELETE FROM refresh_tokens WHERE user_id = $1 AND jti = $2 AND expires_at > $3",
                                  {pg::Int(userId), pg::Text(jti), pg::TimeParam(now)}));
  // No match is a plain false, not an error, and the caller cannot tell an unknown token from an
  // expired, spent or foreign one.
  return n > 0;
}

}  // namespace hollowmark::refresh_tokens_repo
