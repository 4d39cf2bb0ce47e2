// The account service over fakes of its stores, its mail and its passwords.
#include "internal/services/users_service/users_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

namespace hollowmark::users_service {
namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::errors::Is;

// Tests compare this text to see that a store failure reaches the caller unwrapped.
const Error kDown("db: connection lost");

// Fails the named operation on its nth call (1-based) with kDown.
struct Faults {
  // Maps an operation name to the number of the call that fails. An operation without an entry
  // does not fail, and neither does one whose name no fake passes to Hit.
  std::map<std::string, int> at;
  std::map<std::string, int> calls;
  bool Hit(const std::string& op) {
    // Counts the call even when no fault is planned, so a test can aim at the next one with
    // calls[op] + 1. A fault fires once: with at["add"] = 2 the first call passes, the second
    // fails and the third passes again.
    int n = ++calls[op];
    return at.contains(op) && n == at[op];
  }
};

// Accounts in memory, with the real store's rules: unique names and addresses,
// ErrUserNotFound, roles changed as a set. Honours cancellation like a query.
class FakeUsers final : public usersRepository {
 public:
  // The names that can fail here are "add", "password", "byEmail", "byID" and "delete"; listing
  // users and changing roles have no fault point.
  Faults faults;
  // Keyed by ascending id, so begin() is the oldest account and GetUsers has to reverse the order.
  std::map<int64_t, repos::User> users;
  // Kept beside the accounts under the same id. DeleteUser clears both maps, which lets a test see
  // that an undone sign-up leaves neither behind.
  std::map<int64_t, std::vector<Agreement>> agreements;

  Result<int64_t> AddUserWithAgreements(Context& ctx, std::string_view username, std::string_view email,
                                        std::string_view hash, const std::vector<std::string>& roles,
                                        const std::vector<Agreement>& accepted) override {
    // Done() is tested first, so a cancelled call returns without being counted by Hit.
    if (ctx.Done() || faults.Hit("add")) return Fail(kDown);
    for (const auto& [id, u] : users) {
      // One text covers both clashes, so the caller can't tell whether the name or the address was
      // taken. The comparison is exact; "Ann@x" and "ann@x" would be two addresses unless the
      // service normalises them first.
      if (u.Username == username || u.Email == email) return Fail("Username или email уже используется");
    }
    // Ids start at 1 and are not reused after a deletion, because last_ only grows. The
    // initialisers follow the field order of repos::User.
    repos::User u{++last_, std::string(username), std::string(email), std::string(hash), roles, active,
                  platform::Now()};
    users[u.ID] = u;
    agreements[u.ID] = accepted;
    return u.ID;
  }
  Result<void> UpdateUserPassword(Context& ctx, std::string_view email, std::string_view hash) override {
    // Fails before anything is written, so the old hash stays in force.
    if (ctx.Done() || faults.Hit("password")) return Fail(kDown);
    for (auto& [id, u] : users) {
      if (u.Email == email) {
        u.PasswordHash = hash;
        return {};
      }
    }
    return Fail(repos::ErrUserNotFound);
  }
  Result<repos::User> GetUserByEmail(Context& ctx, std::string_view email) override {
    if (ctx.Done() || faults.Hit("byEmail")) return Fail(kDown);
    for (const auto& [id, u] : users) {
      if (u.Email == email) return u;
    }
    return Fail(repos::ErrUserNotFound);
  }
  Result<repos::User> GetUserByID(Context& ctx, int64_t id) override {
    if (ctx.Done() || faults.Hit("byID")) return Fail(kDown);
    // Looked up before operator[], which would insert an empty account for an unknown id.
    if (!users.contains(id)) return Fail(repos::ErrUserNotFound);
    return users[id];
  }
  Result<std::vector<repos::User>> GetUsers(Context&) override {
    std::vector<repos::User> out;
    // Inserting at the front turns ids 1, 2, 3 into 3, 2, 1, which is newest first.
    for (const auto& [id, u] : users) out.insert(out.begin(), u);
    return out;
  }
  Result<void> AddUserRole(Context&, int64_t id, std::string_view role) override {
    auto it = users.find(id);
    // Adds the role only when the account exists and lacks it; a missing user falls through to
    // success. New roles go to the end, and tests compare the resulting order.
    if (it != users.end() && std::ranges::find(it->second.Roles, role) == it->second.Roles.end()) {
      it->second.Roles.emplace_back(role);
    }
    return {};
  }
  Result<void> DeleteUserRole(Context&, int64_t id, std::string_view role) override {
    // std::erase does nothing when the role is absent, so removing a role twice succeeds both
    // times.
    if (auto it = users.find(id); it != users.end()) std::erase(it->second.Roles, role);
    return {};
  }
  Result<void> DeleteUser(Context& ctx, int64_t id) override {
    if (ctx.Done() || faults.Hit("delete")) return Fail(kDown);
    // erase reports how many entries it removed, so 0 means there was no such account.
    if (users.erase(id) == 0) return Fail(repos::ErrUserNotFound);
    agreements.erase(id);
    return {};
  }

  // Reads the map without going through Hit, so looking at the state does not shift a planned
  // fault. The result is a copy and outlives the account's removal.
  std::optional<repos::User> ByEmail(const std::string& email) const {
    for (const auto& [id, u] : users) {
      if (u.Email == email) return u;
    }
    return std::nullopt;
  }

  // Given to accounts at creation; changing it later leaves stored accounts as they are.
  bool active = true;

 private:
  int64_t last_ = 0;
};

// Refresh tokens by jti. Consuming a row erases it, which is what makes a token work once.
class FakeTokens final : public refreshTokensRepository {
 public:
  Faults faults;
  struct Row {
    int64_t user;
    platform::Time expires;
  };
  std::map<std::string, Row> rows;

  Result<void> AddRefreshToken(Context&, int64_t userId, platform::Time expiresAt, std::string_view jti) override {
    if (faults.Hit("add")) return Fail(kDown);
    rows[std::string(jti)] = {userId, expiresAt};
    return {};
  }
  Result<bool> ConsumeRefreshToken(Context&, int64_t userId, std::string_view jti, platform::Time now) override {
    // The fault comes before the lookup, so a failed call leaves the row in place and the same
    // token can be consumed afterwards.
    if (faults.Hit("consume")) return Fail(kDown);
    auto it = rows.find(std::string(jti));
    // An unknown jti, another user's jti and an expired one all give false rather than an error. A
    // row that expires exactly at `now` counts as expired.
    if (it == rows.end() || it->second.user != userId || it->second.expires <= now) return false;
    rows.erase(it);
    return true;
  }
};

// Hands out "pw1", "pw2", ...; `fail` makes it fail like a broken random source.
class FakeGenerator final : public password_generator::IPasswordGenerator {
 public:
  Result<std::string> Generate() const override {
    // Returns before the counter moves, so n counts the passwords really handed out.
    if (fail) return Fail("random: source failed");
    return "pw" + std::to_string(++n);
  }
  bool fail = false;
  // Mutable because Generate is const. Tests read it to see whether a refused sign-up got as far
  // as making a password.
  mutable int n = 0;
};

// Records each message, then runs the hook, then reports the planned failure, in that order.
class FakeMail final : public email_sender::IEmailSender {
 public:
  Result<void> Send(Context&, const email_sender::Message& m) const override {
    // Recorded even if the send then fails, so `sent` counts attempts and not deliveries.
    sent.push_back(m);
    // Runs while the service is still inside Send, which lets a test cancel the request exactly
    // between the mail and the step after it.
    if (onSend) onSend();
    if (fail) return Fail(*fail);
    return {};
  }
  std::optional<Error> fail;
  std::function<void()> onSend;
  mutable std::vector<email_sender::Message> sent;
};

class UsersServiceTest : public ::testing::Test {
 protected:
  // The default name is the same for every call, so a second sign-up without an explicit name
  // clashes on the name even when its address is new.
  Result<void> SignUp(const std::string& email, const std::string& name = "ann") {
    return service_.AddUser(ctx_, name, email, true, true, "203.0.113.7", "curl/8");
  }
  // Signs up and returns the mailed password.
  std::string SignedUp(const std::string& email, const std::string& name = "ann") {
    auto r = SignUp(email, name);
    EXPECT_TRUE(r) << r.error().Message();
    return Password(mail_.sent.back());
  }
  static std::string Password(const email_sender::Message& m) {
    EXPECT_TRUE(m.Body.starts_with(kSignupBody) || m.Body.starts_with(kResetBody)) << m.Body;
    // Takes what follows the last space: both leads end in a space, so "...систему: pw1" gives
    // "pw1". This holds as long as generated passwords contain no space.
    return m.Body.substr(m.Body.rfind(' ') + 1);
  }
  // Gives success a text of its own, so an unexpected success shows up as a readable mismatch and
  // r.error() is not read on a result without one.
  std::string Text(const auto& r) { return r ? std::string("<ok>") : r.error().Message(); }

  FakeUsers users_;
  FakeTokens tokens_;
  FakeGenerator generator_;
  FakeMail mail_;
  // The real token processor, not a fake, so the claims read back in the tests went through real
  // encoding and parsing.
  std::unique_ptr<processor_jwt::IProcessorJWT> jwt_ = std::move(*processor_jwt::NewProcessor("secret"));
  // Must stay below the fakes and jwt_. The service keeps pointers to them, and members are built
  // in declaration order and destroyed in reverse.
  UsersService service_ = NewUsersService(users_, generator_, mail_, *jwt_, tokens_);
  Context ctx_;
};

TEST_F(UsersServiceTest, SignUpStoresTheAccountAndMailsAPasswordThatLogsIn) {
  ASSERT_TRUE(SignUp("  Ann@Example.ORG "));
  ASSERT_EQ(mail_.sent.size(), 1u);
  const auto& m = mail_.sent[0];
  EXPECT_EQ(m.To, "ann@example.org");
  EXPECT_EQ(m.Subject, "Приветствую тебя, прозорлик!");
  EXPECT_EQ(m.Body, "Вот твой пароль для входа в систему: pw1");
  auto user = users_.ByEmail("ann@example.org");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Username, "ann");
  EXPECT_EQ(user->Roles, std::vector<std::string>{"user"});
  // "$2b$10$" is the bcrypt prefix for cost 10, so what is stored is a hash and not the mailed
  // text.
  EXPECT_TRUE(user->PasswordHash.starts_with("$2b$10$"));
  const auto& accepted = users_.agreements[user->ID];
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].AgreementType, "terms");
  EXPECT_EQ(accepted[1].AgreementType, "privacy");
  for (const auto& a : accepted) {
    EXPECT_EQ(a.Version, "1.0");
    EXPECT_EQ(a.IP, "203.0.113.7");
    EXPECT_EQ(a.UserAgent, "curl/8");
  }

  auto tokens = service_.Login(ctx_, "ANN@example.org ", "pw1");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  auto claims = jwt_->GetClaims(tokens->AccessToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, user->ID);
  EXPECT_EQ(claims->UserEmail, "ann@example.org");
  EXPECT_EQ(claims->Roles, std::vector<std::string>{"user"});
  // The single row belongs to the login; signing up stores no refresh token.
  EXPECT_EQ(tokens_.rows.size(), 1u);
}

TEST_F(UsersServiceTest, SignUpRefusalsWriteAndMailNothing) {
  struct Case {
    bool terms, privacy;
    std::string email;
    std::string error;
  };
  const std::string terms = "Необходимо принять Пользовательское соглашение и Политику конфиденциальности";
  // The third case has an empty address and still expects the agreement error, which fixes the
  // order of the checks. White space alone counts as a missing address, not an invalid one.
  const Case cases[] = {
      {false, true, "a@b.org", terms},
      {true, false, "a@b.org", terms},
      {false, false, "", terms},
      {true, true, "", "Email не указан"},
      {true, true, " \t ", "Email не указан"},
      {true, true, "Ann <a@b.org>", "Некорректный email"},
      {true, true, "<a@b.org>", "Некорректный email"},
      {true, true, "a@b.org (Ann)", "Некорректный email"},
      {true, true, "a@b.org, c@d.org", "Некорректный email"},
      {true, true, "no-at-sign", "Некорректный email"},
      {true, true, "a@b.org x", "Некорректный email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(Text(service_.AddUser(ctx_, "ann", c.email, c.terms, c.privacy, "", "")), c.error);
  }
  // Checked once after the whole table, since any case that slipped through would leave a trace
  // here. A generator count of 0 shows that refusals come before a password is made.
  EXPECT_TRUE(users_.users.empty());
  EXPECT_TRUE(mail_.sent.empty());
  EXPECT_EQ(generator_.n, 0);

  // A taken name or address: the store's text, no mail.
  SignedUp("ann@example.org");
  // The first clash is on the default name "ann" with a new address, the next on the address with
  // the new name "bob".
  EXPECT_EQ(Text(SignUp("other@example.org")), "Username или email уже используется");
  EXPECT_EQ(Text(SignUp("ann@example.org", "bob")), "Username или email уже используется");
  generator_.fail = true;
  EXPECT_EQ(Text(SignUp("carl@example.org", "carl")), "random: source failed");
  // Still the one mail and the one account of the successful sign-up above.
  EXPECT_EQ(mail_.sent.size(), 1u);
  EXPECT_EQ(users_.users.size(), 1u);
}

TEST_F(UsersServiceTest, AFailedMailTakesTheAccountBackSoTheAddressCanSignUpAgain) {
  const Error dial("email: smtp dial 127.0.0.1:1: connection refused");
  mail_.fail = dial;
  ::testing::internal::CaptureStderr();
  auto r = SignUp("ann@example.org");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a successful undo is not logged
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "email send: email: smtp dial 127.0.0.1:1: connection refused");
  // The prefix wraps the mail error without hiding it: Is still finds the cause.
  EXPECT_TRUE(Is(r.error(), dial));
  EXPECT_TRUE(users_.users.empty());
  EXPECT_TRUE(users_.agreements.empty());

  mail_.fail.reset();
  // Same name and same address as the failed attempt; the fake's uniqueness check would refuse
  // them if the row were still there.
  SignedUp("ann@example.org");
  EXPECT_EQ(users_.users.size(), 1u);
}

TEST_F(UsersServiceTest, TheUndoRunsEvenWhenTheRequestIsCancelledDuringTheMail) {
  std::atomic<bool> cancelled{false};
  Context request = ctx_.WithCancel([&] { return cancelled.load(); });
  mail_.fail = Error("email: smtp greeting: context canceled");
  // Cancels from inside Send, when the account is already stored. An earlier cancellation would
  // make the insert fail and there would be nothing to undo.
  mail_.onSend = [&] { cancelled = true; };
  auto r = service_.AddUser(request, "ann", "ann@example.org", true, true, "", "");
  EXPECT_EQ(Text(r), "email send: email: smtp greeting: context canceled");
  // FakeUsers refuses a cancelled context, so the account can only be gone if the undo ran with a
  // context the request's cancellation does not reach.
  EXPECT_TRUE(users_.users.empty());
}

TEST_F(UsersServiceTest, AFailedUndoIsLoggedOnceAndTheResultIsTheMailError) {
  mail_.fail = Error("email: smtp auth: 535 bad credentials");
  // The undo is the first deletion, so this makes the undo itself fail.
  users_.faults.at["delete"] = 1;
  ::testing::internal::CaptureStderr();
  auto r = SignUp("ann@example.org");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Text(r), "email send: email: smtp auth: 535 bad credentials");
  // "YYYY/MM/DD HH:MM:SS " and then the line.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The time stamp takes 10 + 1 + 8 + 1 = 20 characters. Stopping here keeps substr(20) from
  // throwing on a shorter line.
  ASSERT_GT(log.size(), 20u);
  EXPECT_EQ(log.substr(20), "email: отправка не удалась (email: smtp auth: 535 bad credentials) и компенсация не "
                            "выполнена: db: connection lost\n");
  // The account stays; a reset recovers it.
  EXPECT_EQ(users_.users.size(), 1u);
}

TEST_F(UsersServiceTest, LoginFailures) {
  std::string pw = SignedUp("ann@example.org");
  EXPECT_EQ(Text(service_.Login(ctx_, "nobody@example.org", pw)), "Пользователь не найден");
  EXPECT_EQ(Text(service_.Login(ctx_, "ann@example.org", pw + "x")), "Не верен email или пароль");
  // An empty password gets the same answer as a wrong one.
  EXPECT_EQ(Text(service_.Login(ctx_, "ann@example.org", "")), "Не верен email или пароль");
  users_.users.begin()->second.IsActive = false;  // not consulted
  EXPECT_TRUE(service_.Login(ctx_, "ann@example.org", pw));
  // The token store fails on its second call: no tokens are handed out.
  tokens_.faults.at["add"] = 2;
  // The successful login above made the first "add" call and this one makes the second.
  EXPECT_EQ(Text(service_.Login(ctx_, "ann@example.org", pw)), "db: connection lost");
  // The one row is from the earlier login; the failed one left nothing.
  EXPECT_EQ(tokens_.rows.size(), 1u);
  EXPECT_TRUE(service_.Login(ctx_, "ann@example.org", pw));
}

TEST_F(UsersServiceTest, ARefreshTokenWorksOnceAndRenewsWithTheRolesAsStoredNow) {
  std::string pw = SignedUp("ann@example.org");
  auto first = *service_.Login(ctx_, "ann@example.org", pw);
  int64_t id = users_.ByEmail("ann@example.org")->ID;
  // Granted after the first pair was issued, so that pair's access token still carries "user"
  // alone.
  ASSERT_TRUE(service_.AddUserRole(ctx_, id, "author"));

  auto second = service_.Refresh(ctx_, first.RefreshToken);
  ASSERT_TRUE(second) << second.error().Message();
  // "author" can only come from reading the account again during the refresh, not from copying the
  // old token.
  EXPECT_EQ(jwt_->GetClaims(second->AccessToken)->Roles, (std::vector<std::string>{"user", "author"}));
  EXPECT_EQ(Text(service_.Refresh(ctx_, first.RefreshToken)), "Пользователь не найден");
  EXPECT_TRUE(service_.Refresh(ctx_, second->RefreshToken));

  // What was never a stored refresh token.
  for (const std::string& bad : {first.AccessToken, std::string("junk"), std::string()}) {
    // An access token, unreadable text and an empty string get one answer, the same as for a spent
    // token.
    EXPECT_EQ(Text(service_.Refresh(ctx_, bad)), "Пользователь не найден");
  }
  // A store failure passes through and spends nothing.
  auto third = *service_.Login(ctx_, "ann@example.org", pw);
  // Aims at the next consume call whatever number of refreshes came before, so cases can be added
  // above without changing it.
  tokens_.faults.at["consume"] = tokens_.faults.calls["consume"] + 1;
  EXPECT_EQ(Text(service_.Refresh(ctx_, third.RefreshToken)), "db: connection lost");
  // Works because the failed call did not erase the row.
  EXPECT_TRUE(service_.Refresh(ctx_, third.RefreshToken));
}

TEST_F(UsersServiceTest, APasswordResetMailsANewPasswordBeforeStoringIt) {
  std::string old = SignedUp("ann@example.org");
  // An unknown address: success, and nothing is sent.
  EXPECT_TRUE(service_.RefreshPassword(ctx_, "nobody@example.org"));
  // The one mail is from the sign-up.
  EXPECT_EQ(mail_.sent.size(), 1u);
  EXPECT_EQ(Text(service_.RefreshPassword(ctx_, "Ann <ann@example.org>")), "Некорректный email");
  EXPECT_EQ(Text(service_.RefreshPassword(ctx_, "")), "Email не указан");

  // The mail fails: the old password stays.
  mail_.fail = Error("email: smtp rcpt to: 550 no such user");
  EXPECT_EQ(Text(service_.RefreshPassword(ctx_, "ann@example.org")), "email send: email: smtp rcpt to: 550 no such user");
  mail_.fail.reset();
  // The store fails after the mail: the mailed one does not work, the old one does.
  users_.faults.at["password"] = 1;
  // The attempt with the failing mail never reached the store, so this is the first "password"
  // call and meets the fault. Storing before mailing would have used the fault up earlier.
  EXPECT_EQ(Text(service_.RefreshPassword(ctx_, "ann@example.org")), "db: connection lost");
  EXPECT_TRUE(service_.Login(ctx_, "ann@example.org", old));
  EXPECT_FALSE(service_.Login(ctx_, "ann@example.org", Password(mail_.sent.back())));

  ASSERT_TRUE(service_.RefreshPassword(ctx_, " ANN@example.org"));
  // A reference into the vector, valid as long as nothing more is mailed: another Send could move
  // the elements.
  const auto& m = mail_.sent.back();
  EXPECT_EQ(m.To, "ann@example.org");
  EXPECT_EQ(m.Subject, "Сброс пароля");
  EXPECT_TRUE(m.Body.starts_with("Вот твой новый пароль для входа в систему, не теряй: ")) << m.Body;
  EXPECT_EQ(Text(service_.Login(ctx_, "ann@example.org", old)), "Не верен email или пароль");
  EXPECT_TRUE(service_.Login(ctx_, "ann@example.org", Password(m)));
}

TEST_F(UsersServiceTest, AMailedPasswordIsStoredEvenWhenTheRequestIsCancelledMeanwhile) {
  SignedUp("ann@example.org");
  std::atomic<bool> cancelled{false};
  Context request = ctx_.WithCancel([&] { return cancelled.load(); });
  mail_.onSend = [&] { cancelled = true; };  // the client goes away once the mail is out
  auto r = service_.RefreshPassword(request, "ann@example.org");
  // FakeUsers fails an update under a cancelled context, so success means the store step does not
  // follow the request's cancellation.
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(service_.Login(ctx_, "ann@example.org", Password(mail_.sent.back())));
}

TEST_F(UsersServiceTest, DeletionNeedsTheAccountsPassword) {
  std::string pw = SignedUp("ann@example.org");
  int64_t id = users_.ByEmail("ann@example.org")->ID;
  EXPECT_EQ(Text(service_.DeleteAccount(ctx_, id, "")), "Неверный пароль");
  EXPECT_EQ(Text(service_.DeleteAccount(ctx_, id, pw + "x")), "Неверный пароль");
  EXPECT_EQ(users_.users.size(), 1u);
  EXPECT_TRUE(service_.DeleteAccount(ctx_, id, pw));
  EXPECT_TRUE(users_.users.empty());
  // The account is looked up before the password is checked, so even the right password now gives
  // "not found".
  EXPECT_EQ(Text(service_.DeleteAccount(ctx_, id, pw)), "Пользователь не найден");
  EXPECT_EQ(Text(service_.GetUserByID(ctx_, id)), "Пользователь не найден");
}

TEST_F(UsersServiceTest, RolesComeOnlyFromTheList) {
  SignedUp("ann@example.org");
  int64_t id = users_.ByEmail("ann@example.org")->ID;
  for (const char* bad : {"Admin", "", "admin ", "root"}) {
    // The name is matched exactly and quoted as given: "admin " yields "role admin  not support"
    // with two spaces.
    EXPECT_EQ(Text(service_.AddUserRole(ctx_, id, bad)), "role " + std::string(bad) + " not support");
    EXPECT_EQ(Text(service_.DeleteUserRole(ctx_, id, bad)), "role " + std::string(bad) + " not support");
  }
  // The account already holds "user", so adding that one changes nothing; the others are appended
  // in the order of AllRoles.
  for (auto role : roles::AllRoles) EXPECT_TRUE(service_.AddUserRole(ctx_, id, role));
  EXPECT_TRUE(service_.DeleteUserRole(ctx_, id, "user"));
  EXPECT_EQ(service_.GetUserByID(ctx_, id)->Roles, (std::vector<std::string>{"admin", "author", "organizer"}));
  EXPECT_TRUE(service_.AddUserRole(ctx_, id + 1, "admin"));  // a missing user: no effect, no error
  EXPECT_EQ(service_.GetUsers(ctx_)->size(), 1u);
}

}  // namespace
}  // namespace hollowmark::users_service
