#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/pg/pg.h"
#include "internal/services/users_service/repositories.h"

namespace hollowmark::refresh_tokens_repo {

// The store of the refresh_tokens table. Borrows the pool, which outlives it;
// safe to share between threads.
class RefreshTokensRepo final : public users_service::refreshTokensRepository {
 public:
  explicit RefreshTokensRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  platform::Result<void> AddRefreshToken(platform::Context& ctx, int64_t userId, platform::Time expiresAt,
                                         std::string_view jti) override;
  // One DELETE that matches only a stored, unexpired token of the user: the
  // row lock lets exactly one of two racing calls remove it.
  platform::Result<bool> ConsumeRefreshToken(platform::Context& ctx, int64_t userId, std::string_view jti,
                                             platform::Time now) override;

 private:
  platform::pg::Pool* pool_;
};

RefreshTokensRepo NewRefreshTokensRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::refresh_tokens_repo
