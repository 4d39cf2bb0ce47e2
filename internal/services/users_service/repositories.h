#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/time/time.h"
#include "internal/repos/records.h"

// What the account service needs of its stores. The stores implement these;
// the service knows nothing else of them.
namespace hollowmark::users_service {

// One accepted legal document, written at sign-up and never read back.
struct Agreement {
  std::string AgreementType;  // "terms" or "privacy"
  std::string Version;
  std::string IP;         // possibly empty
  std::string UserAgent;  // possibly empty
};

// Accounts and the agreements they accepted. Implementations are shared by
// all calls at once.
class usersRepository {
 public:
  virtual ~usersRepository() = default;

  // The user with every agreement, in one transaction; the new key. Fails with
  // the store's "already in use" error when the name or the address is taken,
  // and writes nothing then or on any other failure.
  virtual platform::Result<int64_t> AddUserWithAgreements(platform::Context& ctx, std::string_view username,
                                                          std::string_view email, std::string_view passwordHash,
                                                          const std::vector<std::string>& roles,
                                                          const std::vector<Agreement>& agreements) = 0;
  // repos::ErrUserNotFound when no user has the address.
  virtual platform::Result<void> UpdateUserPassword(platform::Context& ctx, std::string_view email,
                                                    std::string_view passwordHash) = 0;
  // Every field filled; repos::ErrUserNotFound when there is none.
  virtual platform::Result<repos::User> GetUserByEmail(platform::Context& ctx, std::string_view email) = 0;
  virtual platform::Result<repos::User> GetUserByID(platform::Context& ctx, int64_t id) = 0;
  // Newest first, without password hashes.
  virtual platform::Result<std::vector<repos::User>> GetUsers(platform::Context& ctx) = 0;
  // Both succeed without effect for a missing user, a held role or an absent one.
  virtual platform::Result<void> AddUserRole(platform::Context& ctx, int64_t id, std::string_view role) = 0;
  virtual platform::Result<void> DeleteUserRole(platform::Context& ctx, int64_t id, std::string_view role) = 0;
  // The user's refresh tokens go, its agreement rows are anonymised and the
  // user goes, in one transaction; repos::ErrUserNotFound changes nothing.
  virtual platform::Result<void> DeleteUser(platform::Context& ctx, int64_t id) = 0;
};

// The refresh tokens that login and refresh hand out.
class refreshTokensRepository {
 public:
  virtual ~refreshTokensRepository() = default;

  virtual platform::Result<void> AddRefreshToken(platform::Context& ctx, int64_t userId, platform::Time expiresAt,
                                                 std::string_view jti) = 0;
  // Removes the token in one step if it is stored for the user and expires
  // after `now`; whether it did. Of two calls with one token at most one
  // answers true.
  virtual platform::Result<bool> ConsumeRefreshToken(platform::Context& ctx, int64_t userId, std::string_view jti,
                                                     platform::Time now) = 0;
};

}  // namespace hollowmark::users_service
