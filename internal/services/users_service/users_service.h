#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/repos/records.h"
#include "internal/services/users_service/repositories.h"

namespace hollowmark::users_service {

inline const platform::Error ErrTermsNotAccepted(
    "Необходимо принять Пользовательское соглашение и Политику конфиденциальности");
inline const platform::Error ErrEmailMissing("Email не указан");
inline const platform::Error ErrEmailInvalid("Некорректный email");
inline const platform::Error ErrBadCredentials("Не верен email или пароль");
inline const platform::Error ErrNoAccess("Не получилось получить доступ");
inline const platform::Error ErrWrongPassword("Неверный пароль");

inline constexpr std::string_view kSignupSubject = "Приветствую тебя, прозорлик!";
inline constexpr std::string_view kSignupBody = "Вот твой пароль для входа в систему: ";
inline constexpr std::string_view kResetSubject = "Сброс пароля";
inline constexpr std::string_view kResetBody = "Вот твой новый пароль для входа в систему, не теряй: ";

// ErrEmailMissing for an empty text; ErrEmailInvalid unless the text is one
// bare RFC 5322 address and nothing else (no display name, angle brackets,
// comment or surrounding text).
platform::Result<void> validateEmail(std::string_view email);

// An access token and the refresh token that renews it.
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
};

// Accounts: sign-up with a mailed password, login, refresh rotation, password
// reset, deletion of one's own account, and the user list and role changes of
// administrators. Borrows its collaborators, which outlive it; holds no state
// of its own and is shared by all calls at once.
class UsersService {
 public:
  UsersService(usersRepository& usersRepo, const password_generator::IPasswordGenerator& passwordGenerator,
               const email_sender::IEmailSender& emailSender, const processor_jwt::IProcessorJWT& processorJWT,
               refreshTokensRepository& refreshTokensRepo)
      : usersRepo_(&usersRepo),
        passwordGenerator_(&passwordGenerator),
        emailSender_(&emailSender),
        processorJWT_(&processorJWT),
        refreshTokensRepo_(&refreshTokensRepo) {}

  // Stores the account with the role "user" and both agreements, then mails
  // its generated password. ErrTermsNotAccepted, the address errors, the
  // store's errors; "email send: ..." wrapping the mail error, after which the
  // account is removed again.
  platform::Result<void> AddUser(platform::Context& ctx, std::string_view username, std::string_view email,
                                 bool acceptTerms, bool acceptPrivacy, std::string_view ip,
                                 std::string_view userAgent);
  // repos::ErrUserNotFound, ErrBadCredentials, ErrNoAccess, store errors.
  platform::Result<Tokens> Login(platform::Context& ctx, std::string_view email, std::string_view password);
  // Spends the refresh token and hands out a new pair. repos::ErrUserNotFound
  // for a token that is invalid, expired, not stored or already spent;
  // ErrNoAccess, store errors.
  platform::Result<Tokens> Refresh(platform::Context& ctx, std::string_view refreshToken);
  // Mails a new password, then stores it. Success without a mail for an
  // address that has no account. The address errors, "email send: ...",
  // store errors.
  platform::Result<void> RefreshPassword(platform::Context& ctx, std::string_view email);
  // repos::ErrUserNotFound, ErrWrongPassword, store errors.
  platform::Result<void> DeleteAccount(platform::Context& ctx, int64_t userId, std::string_view password);
  // Newest first, without password hashes.
  platform::Result<std::vector<repos::User>> GetUsers(platform::Context& ctx);
  // repos::ErrUserNotFound.
  platform::Result<repos::User> GetUserByID(platform::Context& ctx, int64_t userId);
  // "role %s not support" for a name outside roles::AllRoles; a missing user,
  // a held role or an absent one succeed without effect.
  platform::Result<void> AddUserRole(platform::Context& ctx, int64_t userId, std::string_view role);
  platform::Result<void> DeleteUserRole(platform::Context& ctx, int64_t userId, std::string_view role);

 private:
  // A new pair for `user`, its refresh token stored.
  platform::Result<Tokens> issueTokens(platform::Context& ctx, const repos::User& user);

  usersRepository* usersRepo_;
  const password_generator::IPasswordGenerator* passwordGenerator_;
  const email_sender::IEmailSender* emailSender_;
  const processor_jwt::IProcessorJWT* processorJWT_;
  refreshTokensRepository* refreshTokensRepo_;
};

UsersService NewUsersService(usersRepository& usersRepo,
                             const password_generator::IPasswordGenerator& passwordGenerator,
                             const email_sender::IEmailSender& emailSender,
                             const processor_jwt::IProcessorJWT& processorJWT,
                             refreshTokensRepository& refreshTokensRepo);

}  // namespace hollowmark::users_service
