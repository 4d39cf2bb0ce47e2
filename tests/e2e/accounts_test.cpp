// Accounts over REST (and one gRPC sign-up), against the real server, the test
// stack's PostgreSQL and its mail server, reading the mails back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <grpcpp/grpcpp.h>

#include "internal/platform/pg/pg.h"
#include "main.grpc.pb.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_grpc.h"
#include "tests/support/e2e_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/mail_inbox.h"
#include "tests/support/test_database.h"

namespace hollowmark {
namespace {

namespace json = boost::json;
namespace pg = platform::pg;
using testing::HttpClient;
using testing::HttpResponse;
using testing::Json;
using testing::S;

// A fresh address for every sign-up of the run: the inbox is shared.
std::string NewAddress(const std::string& tag) {
  static int n = 0;
  return tag + std::to_string(++n) + "_" + std::to_string(getpid()) + "@example.org";
}

// Returns what follows the lead up to the end of that line, or all the rest if no line break
// follows. A missing lead fails the test and gives an empty string.
std::string PasswordIn(const testing::ReceivedMail& mail, std::string_view lead) {
  auto at = mail.text.find(lead);
  EXPECT_NE(at, std::string::npos) << mail.text;
  if (at == std::string::npos) return "";
  std::string rest = mail.text.substr(at + lead.size());
  return rest.substr(0, rest.find_first_of("\r\n"));
}

// Compared as parsed JSON, so spacing in the reply does not matter. Code 7 is gRPC's
// PERMISSION_DENIED, which the tests expect together with HTTP status 403.
const json::value kDenied = json::parse(R"({"code":7,"message":"permission denied","details":[]})");

// The helpers build on each other: SignedUp wraps SignUp and reads the mail, Auth wraps Login, and
// UserID goes past the server to the database through the pool_ of the base class.
class AccountsTest : public testing::StackSuite<AccountsTest> {
 protected:
  HttpResponse Post(const std::string& path, const json::object& body, const std::vector<std::string>& headers = {}) {
    return http_.Do("POST", path, json::serialize(body), headers);
  }
  // Service errors arrive with status 200 and a text in "error"; an empty text means success. Any
  // other status fails here and returns a marker such as "<HTTP 403>", so the caller's comparison
  // shows it too.
  std::string Error(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? S(Json(r).at("error")) : "<HTTP " + std::to_string(r.status) + ">";
  }
  HttpResponse SignUp(const std::string& email, const std::vector<std::string>& headers = {}) {
    // The username is the part before the '@', so a fresh address brings a fresh username with it.
    return Post("/api/auth/signup",
                {{"username", email.substr(0, email.find('@'))}, {"email", email}, {"acceptTerms", true},
                 {"acceptPrivacy", true}},
                headers);
  }
  // Signs up and returns the password from the mail.
  std::string SignedUp(const std::string& email, const std::vector<std::string>& headers = {}) {
    EXPECT_EQ(Error(SignUp(email, headers)), "");
    // The server trims the address; the inbox compares ignoring case.
    size_t from = email.find_first_not_of(' '), to = email.find_last_not_of(' ');
    // For "  a@b " from is 2 and to is 4, which gives a length of 3 and the text "a@b".
    auto mail = inbox_.WaitFor(email.substr(from, to + 1 - from));
    EXPECT_TRUE(mail) << "no mail to " << email;
    // The expectation above does not stop the function, and ASSERT cannot be used in one that
    // returns a value, so this return guards the dereference below.
    if (!mail) return "";
    EXPECT_EQ(mail->subject, "Приветствую тебя, прозорлик!");
    return PasswordIn(*mail, "Вот твой пароль для входа в систему: ");
  }
  HttpResponse Login(const std::string& email, const std::string& password) {
    return Post("/api/auth/login", {{"email", email}, {"password", password}});
  }
  // The Authorization header of a fresh login.
  std::string Auth(const std::string& email, const std::string& password) {
    auto r = Json(Login(email, password));
    return testing::BearerHeader(S(r.at("accessToken")));
  }
  int64_t UserID(const std::string& email) {
    // The match is exact, so the address must be given in its stored form, trimmed and in lower
    // case. A result of 0 stands for no such account.
    auto rows = *pool_->Query(ctx_, "SELECT id FROM users WHERE email = $1", {pg::Text(email)});
    return rows.Count() == 0 ? 0 : rows.GetInt(0, 0);
  }
  // A token minted for an account that exists, with the given roles.
  std::string Minted(int64_t id, const std::vector<std::string>& roles) {
    // The roles exist only in the token and are not written to the database. The email in it is a
    // fixed text that does not belong to the account.
    return testing::BearerHeader(testing::MintToken(id, "x@example.org", roles));
  }

  HttpClient http_;
  testing::MailInbox inbox_;
  platform::Context ctx_;
};

// Follows one account through its whole life, so each step needs the ones before it. The access
// token from the first login is used to the end, across the password reset and the deletion.
TEST_F(AccountsTest, SignUpLoginRefreshResetAndDeletion) {
  std::string email = NewAddress("ann");
  // Stored and mailed trimmed and in lower case.
  std::string shouting = "  " + email;
  // Blanks are unaffected by toupper, so the sign-up sends two leading blanks, a capitalized
  // address and one trailing blank.
  std::transform(shouting.begin(), shouting.end(), shouting.begin(), ::toupper);
  std::string password = SignedUp(shouting + " ");
  ASSERT_EQ(password.size(), 12u) << password;
  // UserID compares exactly, so finding the row under the original spelling shows that the address
  // was trimmed and lowered before it was stored.
  ASSERT_NE(UserID(email), 0);

  auto wrong = Json(Login(email, password + "x"));
  EXPECT_EQ(S(wrong.at("error")), "Не верен email или пароль");
  // A refused login still has both token fields in its reply, and both are empty.
  EXPECT_EQ(S(wrong.at("accessToken")), "");
  EXPECT_EQ(S(wrong.at("refreshToken")), "");
  EXPECT_EQ(S(Json(Login(NewAddress("nobody"), password)).at("error")), "Пользователь не найден");

  auto tokens = Json(Login(email, password));
  ASSERT_EQ(S(tokens.at("error")), "");
  std::string auth = testing::BearerHeader(S(tokens.at("accessToken")));
  auto me = Json(http_.Do("GET", "/api/users/me", {}, {auth}));
  ASSERT_EQ(S(me.at("error")), "");
  EXPECT_EQ(S(me.at("user").at("email")), email);
  EXPECT_EQ(me.at("user").at("roles"), json::parse(R"(["user"])"));
  EXPECT_EQ(me.at("user").at("isActive"), json::value(true));
  EXPECT_TRUE(S(me.at("user").at("createdAt")).starts_with("20")) << me;

  // A refresh token works once; the new one works.
  auto refresh = [&](const json::value& pair) {
    // Takes a whole login or refresh reply, so either can be passed on as it came.
    return Json(Post("/api/auth/refresh", {{"refreshToken", pair.at("refreshToken")}}));
  };
  auto second = refresh(tokens);
  ASSERT_EQ(S(second.at("error")), "");
  EXPECT_NE(S(second.at("refreshToken")), S(tokens.at("refreshToken")));
  auto again = refresh(tokens);
  EXPECT_EQ(S(again.at("error")), "Пользователь не найден");
  EXPECT_EQ(S(again.at("accessToken")), "");
  // This spends the second token as well; the pair it returns is not kept.
  EXPECT_EQ(S(refresh(second).at("error")), "");
  // An access token is no refresh token.
  EXPECT_EQ(S(Json(Post("/api/auth/refresh", {{"refreshToken", tokens.at("accessToken")}})).at("error")),
            "Пользователь не найден");

  // Reset: a new password by mail; the old one stops working.
  EXPECT_EQ(Error(Post("/api/auth/refresh-password", {{"email", email}})), "");
  auto reset = inbox_.WaitFor(email);
  ASSERT_TRUE(reset);
  // The sign-up mail went to the same address, so the subject shows that this is the reset mail.
  EXPECT_EQ(reset->subject, "Сброс пароля");
  std::string fresh = PasswordIn(*reset, "Вот твой новый пароль для входа в систему, не теряй: ");
  ASSERT_EQ(fresh.size(), 12u);
  EXPECT_EQ(S(Json(Login(email, password)).at("error")), "Не верен email или пароль");
  EXPECT_EQ(S(Json(Login(email, fresh)).at("error")), "");
  // An address without an account: success, and no mail.
  std::string stranger = NewAddress("stranger");
  EXPECT_EQ(Error(Post("/api/auth/refresh-password", {{"email", stranger}})), "");

  // Deletion needs the password in X-Password.
  EXPECT_EQ(Error(http_.Do("DELETE", "/api/auth/delete-account", {}, {auth})), "Неверный пароль");
  EXPECT_EQ(Error(http_.Do("DELETE", "/api/auth/delete-account", {}, {auth, "X-Password: " + password})),
            "Неверный пароль");
  // Neither refusal may have deleted anything.
  EXPECT_NE(UserID(email), 0);
  EXPECT_EQ(Error(http_.Do("DELETE", "/api/auth/delete-account", {}, {auth, "X-Password: " + fresh})), "");
  EXPECT_EQ(UserID(email), 0);
  auto gone = Json(http_.Do("GET", "/api/users/me", {}, {auth}));  // the token still verifies
  EXPECT_EQ(S(gone.at("error")), "Пользователь не найден");
  EXPECT_TRUE(gone.at("user").is_null());
  EXPECT_EQ(S(Json(Login(email, fresh)).at("error")), "Пользователь не найден");
  EXPECT_EQ(S(refresh(second).at("error")), "Пользователь не найден");
  // Checked last, so a mail to the stranger would have had the time of the whole deletion part to
  // arrive, plus these 200 ms.
  EXPECT_FALSE(inbox_.WaitFor(stranger, std::chrono::milliseconds(200)));
}

// Each round logs in again because a token can be spent once. Ten rounds give the two requests
// several chances to overlap, which a single one does not guarantee.
TEST_F(AccountsTest, TwoConcurrentRefreshesWithOneTokenNeverBothSucceed) {
  std::string email = NewAddress("racer");
  std::string password = SignedUp(email);
  for (int round = 0; round < 10; ++round) {
    std::string token = S(Json(Login(email, password)).at("refreshToken"));
    std::string body = json::serialize(json::object{{"refreshToken", token}});
    // Each thread counts down and then waits, so neither sends its request before both are ready.
    std::latch start(2);
    std::atomic<int> renewed{0}, refused{0};
    auto refresh = [&] {
      // Each thread has a client of its own, so the requests do not share one.
      HttpClient http;
      start.arrive_and_wait();
      auto r = Json(http.Do("POST", "/api/auth/refresh", body));
      if (S(r.at("error")).empty() && !S(r.at("accessToken")).empty()) ++renewed;
      if (S(r.at("error")) == "Пользователь не найден") ++refused;
    };
    std::thread a(refresh), b(refresh);
    // Both threads use the body, the latch and the counters of this round by reference, so they
    // must end before the round does.
    a.join();
    b.join();
    // Exactly one of each rules out two successes, two refusals and any reply that matches neither
    // case.
    ASSERT_EQ(renewed.load(), 1) << "round " << round;
    ASSERT_EQ(refused.load(), 1) << "round " << round;
  }
}

TEST_F(AccountsTest, SignUpRefusals) {
  std::string email = NewAddress("dup");
  SignedUp(email);
  // The repeated sign-up has the same username as well as the same address, and the message covers
  // both.
  EXPECT_EQ(Error(SignUp(email)), "Username или email уже используется");
  // acceptPrivacy is left out, which protobuf reads as false, so accepting one document alone is
  // not enough.
  EXPECT_EQ(Error(Post("/api/auth/signup", {{"username", "x"}, {"email", NewAddress("t")}, {"acceptTerms", true}})),
            "Необходимо принять Пользовательское соглашение и Политику конфиденциальности");
  EXPECT_EQ(Error(Post("/api/auth/signup", {{"username", "y"}, {"email", "Y <y@example.org>"}, {"acceptTerms", true},
                                            {"acceptPrivacy", true}})),
            "Некорректный email");
  // Trimming leaves an empty text, hence the error for a missing address and not the one for an
  // invalid address.
  EXPECT_EQ(Error(Post("/api/auth/signup",
                       {{"username", "z"}, {"email", "   "}, {"acceptTerms", true}, {"acceptPrivacy", true}})),
            "Email не указан");
}

TEST_F(AccountsTest, BothAgreementRowsRecordWhereTheSignUpCameFrom) {
  // Gives one "type|ip|agent" string per agreement, sorted by row id, so terms must have been
  // stored before privacy.
  auto stored = [&](const std::string& email) {
    auto rows = *pool_->Query(ctx_,
                              "SELECT a.agreement_type, a.ip, a.user_agent FROM user_agreements a JOIN users u "
                              "ON u.id = a.user_id WHERE u.email = $1 ORDER BY a.id",
                              {pg::Text(email)});
    std::vector<std::string> out;
    for (int r = 0; r < rows.Count(); ++r) {
      out.push_back(std::string(rows.GetText(r, 0)) + "|" + std::string(rows.GetText(r, 1)) + "|" +
                    std::string(rows.GetText(r, 2)));
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string ip, agent;
  };
  const Case cases[] = {
      {"behind a proxy", {"X-Real-IP: 203.0.113.7", "User-Agent: e2e/1.0"}, "203.0.113.7", "e2e/1.0"},
      // The gateway appends its own peer to X-Forwarded-For, the right-most address.
      {"real ip not an address",
       {"X-Real-IP: proxy", "X-Forwarded-For: 198.51.100.1", "User-Agent: e2e/2.0"},
       "127.0.0.1",
       "e2e/2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string email = NewAddress("where");
    SignedUp(email, c.headers);
    std::string tail = "|" + c.ip + "|" + c.agent;
    EXPECT_EQ(stored(email), (std::vector<std::string>{"terms" + tail, "privacy" + tail}));
  }

  // A direct gRPC sign-up: the address from x-forwarded-for, the agent the client's own.
  auto stub = testing::Stub();
  // In the first value "unknown" is not an address, so the entry before it is expected. The empty
  // value stands for a call without the header, where the stored ip is empty.
  for (const std::string forwarded : {"198.51.100.9, unknown", ""}) {
    SCOPED_TRACE(forwarded);
    std::string email = NewAddress("grpc");
    grpc::ClientContext ctx;
    if (!forwarded.empty()) ctx.AddMetadata("x-forwarded-for", forwarded);
    ::ferrule::hollowmark_server::SignupReq req;
    req.set_username(email.substr(0, email.find('@')));
    req.set_email(email);
    req.set_accept_terms(true);
    req.set_accept_privacy(true);
    ::ferrule::hollowmark_server::SignupRsp rsp;
    ASSERT_TRUE(stub->Signup(&ctx, req, &rsp).ok());
    EXPECT_EQ(rsp.error(), "");
    auto rows = stored(email);
    // Without this check, an empty result would let the loop below pass without testing anything.
    ASSERT_EQ(rows.size(), 2u);
    std::string ip = forwarded.empty() ? "" : "198.51.100.9";
    for (const auto& row : rows) {
      // The text after "grpc-c++/" depends on the library version, so only the start of the agent
      // is matched. With no address the pattern becomes "||grpc-c++/".
      EXPECT_TRUE(row.find("|" + ip + "|grpc-c++/") != std::string::npos) << row;
    }
  }
}

TEST_F(AccountsTest, AdministratorsListUsersAndChangeRoles) {
  std::string email = NewAddress("member");
  std::string password = SignedUp(email);
  int64_t id = UserID(email);
  // This token carries the roles held at login and stays in use after they are changed below.
  std::string member = Auth(email, password);
  // Gives the minted administrator token the id of an account that exists; the admin role itself
  // is only in the token.
  int64_t other = testing::InsertUser(*pool_, "other" + std::to_string(getpid()));
  std::string admin = Minted(other, {"admin"});
  std::string base = "/api/users/" + std::to_string(id);

  // Not for a plain user.
  for (const auto& [verb, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/users", ""},
           {"POST", base + "/role/add", R"({"role":"author"})"},
           {"POST", base + "/role/delete", R"({"role":"user"})"},
       }) {
    SCOPED_TRACE(verb + " " + path);
    auto r = http_.Do(verb, path, body, {member});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Json(r), kDenied);
  }
  // An administrator's token passes whatever other roles it holds.
  EXPECT_EQ(Error(http_.Do("POST", base + "/role/add", R"({"role":"author"})", {Minted(other, {"user", "admin"})})), "");
  // Role names are case-sensitive. The administrator passes the permission check, so the refusal
  // comes from the service as an error text with status 200.
  EXPECT_EQ(Error(http_.Do("POST", base + "/role/add", R"({"role":"Author"})", {admin})), "role Author not support");
  EXPECT_EQ(Error(http_.Do("POST", base + "/role/delete", R"({"role":"user"})", {admin})), "");
  // GetMe shows the roles as stored now, not as the member's token has them.
  auto me = Json(http_.Do("GET", "/api/users/me", {}, {member}));
  // "author" was added and "user" removed, so one role is left.
  EXPECT_EQ(me.at("user").at("roles"), json::parse(R"(["author"])"));

  auto list = Json(http_.Do("GET", "/api/users", {}, {admin}));
  ASSERT_EQ(S(list.at("error")), "");
  const auto& users = list.at("users").as_array();
  // The member and the inserted account are certain to be there; other tests may have added more
  // to the same database.
  ASSERT_GE(users.size(), 2u);
  // Compares the timestamps as text, and only the first and the last entry.
  EXPECT_GE(S(users[0].at("createdAt")), S(users[users.size() - 1].at("createdAt")));  // newest first
  bool found = false;
  for (const auto& u : users) {
    EXPECT_FALSE(u.as_object().contains("passwordHash"));
    // Looks the member up by id and then compares the address, so an entry with the right id and a
    // wrong address leaves found false.
    if (u.at("id").as_int64() == id) found = S(u.at("email")) == email;
  }
  EXPECT_TRUE(found);
}

TEST_F(AccountsTest, AnAccountIsReadByItselfOrAnAdministrator) {
  std::string email = NewAddress("self");
  std::string self = Auth(email, SignedUp(email));
  int64_t id = UserID(email);
  int64_t other = testing::InsertUser(*pool_, "nosy" + std::to_string(getpid()));
  std::string path = "/api/users/" + std::to_string(id);

  // The same request must succeed for the owner with the plain role from sign-up and for an
  // administrator who is someone else.
  for (const std::string& auth : {self, Minted(other, {"admin"})}) {
    auto r = Json(http_.Do("GET", path, {}, {auth}));
    ASSERT_EQ(S(r.at("error")), "") << r;
    EXPECT_EQ(S(r.at("user").at("email")), email);
  }
  // The author and organizer roles open no other account, even when held together.
  for (const auto& roles : {std::vector<std::string>{"user"}, std::vector<std::string>{"author", "organizer"}}) {
    auto r = http_.Do("GET", path, {}, {Minted(other, roles)});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Json(r), kDenied);
  }
  // The id is just below the 32-bit maximum of 2147483647, so it is a valid key that reaches the
  // lookup. An administrator gets "not found" there and not a refusal.
  auto missing = Json(http_.Do("GET", "/api/users/2147483000", {}, {Minted(other, {"admin"})}));
  EXPECT_EQ(S(missing.at("error")), "Пользователь не найден");
  EXPECT_TRUE(missing.at("user").is_null());
}

TEST_F(AccountsTest, TheLegalDocumentsAreServedWholeWithoutAToken) {
  for (const auto& [path, file] : std::vector<std::pair<std::string, std::string>>{
           {"/api/terms", "TERMS.md"}, {"/api/privacy", "PRIVACY.md"}, {"/api/consent", "CONSENT.md"}}) {
    SCOPED_TRACE(path);
    // Opened in binary mode so that the comparison covers the line endings as they are in the
    // file.
    std::ifstream in(std::string(HM_DOCS_DIR) + "/" + file, std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    // A file that could not be read gives an empty text, which would equal an empty reply and hide
    // the mistake.
    ASSERT_FALSE(want.str().empty());
    // Sent without an Authorization header, since these routes must answer before anyone has
    // signed in.
    auto r = http_.Do("GET", path);
    EXPECT_EQ(Error(r), "");
    EXPECT_EQ(S(Json(r).at("text")), want.str());
  }
}

// A second server whose mail server is down.
TEST(AccountsMailDown, SignUpFailsAndLeavesNoAccount) {
  testing::ServerStack stack({{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", "1"}});  // nothing listens there
  HttpClient http;
  // If the first attempt had left its account behind, the second would fail with the duplicate
  // error and not with the mail error.
  for (int attempt = 0; attempt < 2; ++attempt) {  // the same address again: nothing was left behind
    auto r = http.Do("POST", "/api/auth/signup",
                     R"({"username":"down","email":"down@example.org","acceptTerms":true,"acceptPrivacy":true})");
    ASSERT_EQ(r.status, 200);
    // The prefix "email send: " is added by the service around the sender's own error. The text
    // after the port comes from the failed connection and is not compared.
    EXPECT_TRUE(S(Json(r).at("error")).starts_with("email send: email: smtp dial 127.0.0.1:1: ")) << r.body;
  }
  platform::Context ctx;
  // Counts the whole table, which works because this stack is separate from the one the other
  // tests share.
  EXPECT_EQ(stack.pool->Query(ctx, "SELECT count(*) FROM users")->GetInt(0, 0), 0);
  // Counts only agreements still linked to an account; rows whose user_id is null are allowed to
  // remain.
  EXPECT_EQ(stack.pool->Query(ctx, "SELECT count(*) FROM user_agreements WHERE user_id IS NOT NULL")->GetInt(0, 0),
            0);
  // A successful undo is not logged.
  EXPECT_EQ(stack.server.Log().find("компенсация"), std::string::npos) << stack.server.Log();
}

}  // namespace
}  // namespace hollowmark
