/*
 * Carries out the account operations over borrowed repositories, a password generator, a mail
 * sender and a token processor. Each step returns a Result and a failure usually ends the
 * operation at once, so the order of steps decides what has already taken effect. Sign-up stores
 * the account and then mails the password, while a reset mails first and stores afterwards. Login
 * and Refresh both end in issueTokens, which stores the identifier of the new refresh token so
 * that a later Refresh can spend it.
 */
#include "internal/services/users_service/users_service.h"

#include <algorithm>

#include "internal/modules/roles/roles.h"
#include "internal/modules/string_tools/string_tools.h"
#include "internal/platform/log/log.h"
#include "internal/platform/mailaddr/mailaddr.h"
#include "internal/services/users_service/bcrypt.h"

namespace hollowmark::users_service {
namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

const std::vector<std::string> kNewUserRoles{std::string(roles::kUser)};
// Both agreement rows of a sign-up record this one value, so the terms and the privacy policy
// share a version until the constant is split.
constexpr std::string_view kAgreementVersion = "1.0";

// The cause's text is copied into the message and the cause itself is handed to Wrap as well.
Error mailError(const Error& cause) { return Error::Wrap("email send: " + cause.Message(), cause); }

// The comparison is exact, so "Author" is refused where "author" is listed. AddUserRole and
// DeleteUserRole call this first, which keeps an unlisted name from reaching the repository
// through them.
Result<void> checkRole(std::string_view role) {
  if (std::find(roles::AllRoles.begin(), roles::AllRoles.end(), role) == roles::AllRoles.end()) {
    return Fail("role " + std::string(role) + " not support");
  }
  return {};
}

// A new password and its hash.
struct Password {
  // Goes into the mail body; the repositories receive the hash instead.
  std::string clear;
  std::string hash;
};

// Both callers run this before they store or mail anything, so a failing generator or hash leaves
// no trace.
Result<Password> newPassword(const password_generator::IPasswordGenerator& generator) {
  HM_ASSIGN_OR_RETURN(std::string clear, generator.Generate());
  HM_ASSIGN_OR_RETURN(std::string hash, HashPassword(clear));
  return Password{std::move(clear), std::move(hash)};
}

}  // namespace

Result<void> validateEmail(std::string_view email) {
  if (email.empty()) return Fail(ErrEmailMissing);
  auto parsed = platform::mailaddr::ParseAddress(email);
  // Anything the parser drops (a name, brackets, a comment) makes the bare
  // address differ from the text.
  if (!parsed || string_tools::ToLower(parsed->Address) != string_tools::ToLower(email)) return Fail(ErrEmailInvalid);
  return {};
}

UsersService NewUsersService(usersRepository& usersRepo,
                             const password_generator::IPasswordGenerator& passwordGenerator,
                             const email_sender::IEmailSender& emailSender,
                             const processor_jwt::IProcessorJWT& processorJWT,
                             refreshTokensRepository& refreshTokensRepo) {
  return UsersService(usersRepo, passwordGenerator, emailSender, processorJWT, refreshTokensRepo);
}

// The checks that need no store come first. The account is stored before the mail goes out, so a
// sign-up that the store refuses mails no password.
Result<void> UsersService::AddUser(Context& ctx, std::string_view username, std::string_view email, bool acceptTerms,
                                   bool acceptPrivacy, std::string_view ip, std::string_view userAgent) {
  if (!acceptTerms || !acceptPrivacy) return Fail(ErrTermsNotAccepted);
  std::string address = string_tools::NormalizeEmail(email);
  HM_RETURN_IF_ERROR(validateEmail(address));
  HM_ASSIGN_OR_RETURN(Password password, newPassword(*passwordGenerator_));
  std::vector<Agreement> agreements{
      {"terms", std::string(kAgreementVersion), std::string(ip), std::string(userAgent)},
      {"privacy", std::string(kAgreementVersion), std::string(ip), std::string(userAgent)},
  };
  HM_ASSIGN_OR_RETURN(int64_t id,
                      usersRepo_->AddUserWithAgreements(ctx, username, address, password.hash, kNewUserRoles, agreements));

  auto sent = emailSender_->Send(ctx, {address, std::string(kSignupSubject), std::string(kSignupBody) + password.clear});
  if (sent) return {};
  // Nobody would ever learn the password: take the account back, even when
  // the request has been cancelled meanwhile.
  Context undo = ctx.Detached();
  // A failed removal is only logged; the caller gets the mail error in both cases.
  if (auto removed = usersRepo_->DeleteUser(undo, id); !removed) {
    platform::log::Line("email: отправка не удалась (" + sent.error().Message() +
                        ") и компенсация не выполнена: " + removed.error().Message());
  }
  return Fail(mailError(sent.error()));
}

// Normalizes the address as AddUser does, so the lookup uses the form in which it was stored.
Result<Tokens> UsersService::Login(Context& ctx, std::string_view email, std::string_view password) {
  HM_ASSIGN_OR_RETURN(repos::User user, usersRepo_->GetUserByEmail(ctx, string_tools::NormalizeEmail(email)));
  if (!CheckPassword(password, user.PasswordHash)) return Fail(ErrBadCredentials);
  return issueTokens(ctx, user);
}

Result<Tokens> UsersService::Refresh(Context& ctx, std::string_view refreshToken) {
  auto claims = processorJWT_->GetClaims(refreshToken);
  // The reason for the failure is dropped: an unreadable token gets the same answer as one already
  // spent.
  if (!claims) return Fail(repos::ErrUserNotFound);
  // One statement checks and spends the token, so that two refreshes with
  // one token never both pass. An access token has no identifier and is
  // never stored.
  HM_ASSIGN_OR_RETURN(bool spent, refreshTokensRepo_->ConsumeRefreshToken(ctx, claims->UserID, claims->ID,
                                                                           platform::Now()));
  if (!spent) return Fail(repos::ErrUserNotFound);
  // Reads the account anew, so the new access token carries the email and roles stored now and not
  // those of an earlier login.
  HM_ASSIGN_OR_RETURN(repos::User user, usersRepo_->GetUserByID(ctx, claims->UserID));
  return issueTokens(ctx, user);
}

// The processor picks the refresh token's identifier and expiry, so they are read back from the
// finished token and stored. Refresh looks for that identifier when it spends the token.
Result<Tokens> UsersService::issueTokens(Context& ctx, const repos::User& user) {
  auto access = processorJWT_->GenerateAccessToken(user.ID, user.Email, user.Roles);
  auto refresh = processorJWT_->GenerateRefreshToken(user.ID);
  if (!access || !refresh) return Fail(ErrNoAccess);
  auto claims = processorJWT_->GetClaims(*refresh);
  if (!claims || !claims->ExpiresAt) return Fail(ErrNoAccess);
  // The expiry is cut to whole microseconds. If storing fails, no pair is handed out, since
  // Refresh would refuse a token that is not stored.
  HM_RETURN_IF_ERROR(refreshTokensRepo_->AddRefreshToken(
      ctx, user.ID, std::chrono::time_point_cast<std::chrono::microseconds>(*claims->ExpiresAt), claims->ID));
  return Tokens{std::move(*access), std::move(*refresh)};
}

Result<void> UsersService::RefreshPassword(Context& ctx, std::string_view email) {
  std::string address = string_tools::NormalizeEmail(email);
  HM_RETURN_IF_ERROR(validateEmail(address));
  auto user = usersRepo_->GetUserByEmail(ctx, address);
  // The caller learns nothing about whether the address has an account.
  if (!user && user.error().Is(repos::ErrUserNotFound)) return {};
  // Other lookup errors do reach the caller, so a failing store is not reported as success.
  if (!user) return Fail(user.error());
  HM_ASSIGN_OR_RETURN(Password password, newPassword(*passwordGenerator_));
  // Mailed first: a mail that fails leaves the old password working.
  auto sent =
      emailSender_->Send(ctx, {user->Email, std::string(kResetSubject), std::string(kResetBody) + password.clear});
  if (!sent) return Fail(mailError(sent.error()));
  // The mail is out: store its password even when the request has been
  // cancelled meanwhile, or the mailed password would never work.
  Context store = ctx.Detached();
  return usersRepo_->UpdateUserPassword(store, user->Email, password.hash);
}

// Checks the password against the hash stored now: after a reset, the newly mailed password is the
// one that counts.
Result<void> UsersService::DeleteAccount(Context& ctx, int64_t userId, std::string_view password) {
  HM_ASSIGN_OR_RETURN(repos::User user, usersRepo_->GetUserByID(ctx, userId));
  if (!CheckPassword(password, user.PasswordHash)) return Fail(ErrWrongPassword);
  return usersRepo_->DeleteUser(ctx, userId);
}

Result<std::vector<repos::User>> UsersService::GetUsers(Context& ctx) { return usersRepo_->GetUsers(ctx); }

Result<repos::User> UsersService::GetUserByID(Context& ctx, int64_t userId) {
  return usersRepo_->GetUserByID(ctx, userId);
}

Result<void> UsersService::AddUserRole(Context& ctx, int64_t userId, std::string_view role) {
  HM_RETURN_IF_ERROR(checkRole(role));
  return usersRepo_->AddUserRole(ctx, userId, role);
}

Result<void> UsersService::DeleteUserRole(Context& ctx, int64_t userId, std::string_view role) {
  HM_RETURN_IF_ERROR(checkRole(role));
  return usersRepo_->DeleteUserRole(ctx, userId, role);
}

}  // namespace hollowmark::users_service
