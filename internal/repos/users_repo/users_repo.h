#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/users_service/repositories.h"

namespace hollowmark::users_repo {

// Sign-up refused: the name or the address has an account already.
inline const platform::Error ErrUserTaken("Username или email уже используется");
inline const platform::Error ErrNoAgreements("Не переданы записи об акцепте соглашений");

// The store of the users and user_agreements tables. Borrows the pool, which
// outlives it; safe to share between threads.
class UsersRepo final : public users_service::usersRepository {
 public:
  explicit UsersRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // ErrNoAgreements for an empty list (nothing opened), ErrUserTaken.
  platform::Result<int64_t> AddUserWithAgreements(platform::Context& ctx, std::string_view username,
                                                  std::string_view email, std::string_view passwordHash,
                                                  const std::vector<std::string>& roles,
                                                  const std::vector<users_service::Agreement>& agreements) override;
  platform::Result<void> UpdateUserPassword(platform::Context& ctx, std::string_view email,
                                            std::string_view passwordHash) override;
  platform::Result<repos::User> GetUserByEmail(platform::Context& ctx, std::string_view email) override;
  platform::Result<repos::User> GetUserByID(platform::Context& ctx, int64_t id) override;
  platform::Result<std::vector<repos::User>> GetUsers(platform::Context& ctx) override;
  platform::Result<void> AddUserRole(platform::Context& ctx, int64_t id, std::string_view role) override;
  platform::Result<void> DeleteUserRole(platform::Context& ctx, int64_t id, std::string_view role) override;
  platform::Result<void> DeleteUser(platform::Context& ctx, int64_t id) override;

 private:
  platform::pg::Pool* pool_;
};

UsersRepo NewUserRepo(platform::pg::Pool& pool);

}  // namespace hollowmark::users_repo
