/*
 * Tests the token processor from outside, through its factory and its interface. Tokens it issues
 * are split and compared with exact JSON text, and tokens put together by hand are offered to
 * GetClaims to see which it takes. The helpers do base64url and HMAC directly over OpenSSL, so the
 * expected values do not come from the processor under test. The fixture's processor reads its
 * time from a fixture member, so a test moves the clock by assigning that member before a call.
 */
#include "internal/modules/processor_jwt/processor_jwt.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace hollowmark::processor_jwt {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

constexpr std::string_view kSecret = "test-secret";

// Encodes as base64url without padding, the form a token's segments take. EVP_EncodeBlock knows
// only the standard alphabet with padding, so its output is trimmed and translated afterwards.
std::string B64(std::string_view in) {
  // Four characters for every started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. A 32-byte mac needs 44 + 1 here and ends as 43 characters once its
  // single '=' is gone.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The reverse of B64: the standard alphabet and the padding are put back first, because
// EVP_DecodeBlock takes only whole groups of four characters.
std::string UnB64(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped for each '='. "QQ=="
  // decodes to 3 bytes, of which 3 - 2 = 1 is real.
  out.resize(static_cast<size_t>(n) - std::count(s.begin(), s.end(), '='));
  return out;
}

// Returns the raw mac, not hex or base64; its length follows the digest: 32 bytes for SHA-256, 48
// for SHA-384 and 64 for SHA-512.
std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), buf, &len);
  return std::string(reinterpret_cast<char*>(buf), len);
}

// A token as another issuer would make it: any header, any payload, signed
// with HMAC under `md` and `key`.
std::string Forge(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
                  std::string_view key = kSecret) {
  // The mac covers the encoded segments and the dot between them, not the raw JSON.
  std::string signing = B64(header) + "." + B64(payload);
  return signing + "." + B64(Mac(md, key, signing));
}

struct Parts {
  std::string header, payload, signature;
};
// Expects a token with two dots. The header and payload come back decoded, while the signature
// stays encoded, because the test compares it in that form.
Parts Split(const std::string& token) {
  size_t a = token.find('.'), b = token.find('.', a + 1);
  return {UnB64(token.substr(0, a)), UnB64(token.substr(a + 1, b - a - 1)), token.substr(b + 1)};
}

// Negative micros give a moment just before the second: At(kNoon + 10800, -1) is 14:59:59.999999.
platform::Time At(int64_t unix_seconds, int64_t micros = 0) {
  return platform::Time(std::chrono::seconds(unix_seconds) + std::chrono::microseconds(micros));
}

// 2026-03-14T12:00:00Z.
constexpr int64_t kNoon = 1773489600;

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() {
    // The clock captures the fixture and not a copy of the time, so a later assignment to now_
    // takes effect on the processor's next call.
    auto p = NewProcessor(std::string(kSecret), [this] { return now_; });
    EXPECT_TRUE(p.has_value());
    jwt_ = std::move(*p);
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty string is returned, which GetClaims refuses.
  std::string Access(int64_t id = 42, std::string_view email = "a@example.org",
                     std::vector<std::string> roles = {"author", "user"}) {
    auto t = jwt_->GenerateAccessToken(id, email, roles);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }

  bool Accepted(const std::string& token) { return jwt_->GetClaims(token).has_value(); }

  // The fraction is there on purpose: issued times must be cut to 1773489600, and rounding up to
  // ...601 would fail the payload comparisons.
  platform::Time now_ = At(kNoon, 700000);  // 12:00:00.7
  std::unique_ptr<IProcessorJWT> jwt_;
};

TEST_F(ProcessorTest, AccessTokenHasFixedHeaderMemberOrderAndWholeSeconds) {
  std::string token = Access(42, "a@example.org", {"author", "user"});
  Parts p = Split(token);
  EXPECT_EQ(p.header, R"({"alg":"HS256","typ":"JWT"})");
  // The whole payload is compared as text, so member order and the absence of empty registered
  // claims are checked too. "exp" is 1773489600 + 10800 = 1773500400, three hours on.
  EXPECT_EQ(p.payload, R"({"user_id":42,"user_email":"a@example.org","roles":["author","user"],)"
                       R"("exp":1773500400,"nbf":1773489600,"iat":1773489600})");
  // Recomputes the mac over everything before the last dot, exactly as the token spells it.
  EXPECT_EQ(p.signature, B64(Mac(EVP_sha256(), kSecret, token.substr(0, token.rfind('.')))));

  // Valid up to the last microsecond before 15:00:00, refused from then on.
  now_ = At(kNoon + 10800, -1);
  auto claims = jwt_->GetClaims(token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, 42);
  EXPECT_EQ(claims->UserEmail, "a@example.org");
  EXPECT_EQ(claims->Roles, (std::vector<std::string>{"author", "user"}));
  EXPECT_EQ(claims->IssuedAt, std::chrono::sys_seconds(std::chrono::seconds(kNoon)));
  EXPECT_TRUE(claims->ID.empty());
  now_ = At(kNoon + 10800);
  auto expired = jwt_->GetClaims(token);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Message(), "invalid or expired token");
  EXPECT_TRUE(platform::errors::Is(expired.error(), ErrInvalidToken));
}

// An access token with no roles must say [] and not null; null is what a refresh token carries.
TEST_F(ProcessorTest, AccessTokenWithoutRolesWritesAnEmptyList) {
  Parts p = Split(Access(1, "", {}));
  EXPECT_EQ(p.payload, R"({"user_id":1,"user_email":"","roles":[],"exp":1773500400,"nbf":1773489600,"iat":1773489600})");
}

// The pattern must match the whole payload. In the identifier, the third group starts with the
// version digit 4 and the fourth with 8, 9, a or b, the variant. "exp" is 1773489600 + 604800 =
// 1774094400, seven days on.
TEST_F(ProcessorTest, RefreshTokenCarriesUniqueVersion4Identifier) {
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    auto token = jwt_->GenerateRefreshToken(7);
    ASSERT_TRUE(token.has_value());
    Parts p = Split(*token);
    EXPECT_THAT(p.payload, MatchesRegex(R"(\{"user_id":7,"user_email":"","roles":null,"exp":1774094400,)"
                                        R"("nbf":1773489600,"iat":1773489600,)"
                                        R"("jti":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})"));
    auto claims = jwt_->GetClaims(*token);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->ID.size(), 36u);
    // The version digit follows 8 + 1 + 4 + 1 = 14 characters, hence index 14.
    EXPECT_EQ(claims->ID[14], '4');
    EXPECT_EQ(claims->UserEmail, "");
    EXPECT_FALSE(claims->Roles.has_value());
    EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, std::chrono::days(7));
    ids.insert(claims->ID);
  }
  // A set drops duplicates, so a single repeated identifier would leave fewer than 64.
  EXPECT_EQ(ids.size(), 64u);
}

TEST_F(ProcessorTest, TextsSurviveTheRoundTrip) {
  // Mixes characters that JSON must escape (quote, backslash, control characters) with a slash and
  // non-ASCII UTF-8. The roles add an empty string, which must not vanish from the list, and the
  // user number is negative.
  const std::string email = "\"q\"\\ \x01\n\t/ Вася@почта.рф";
  std::vector<std::string> roles = {"user", "ro\"le", ""};
  auto claims = jwt_->GetClaims(Access(-5, email, roles));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, -5);
  EXPECT_EQ(claims->UserEmail, email);
  EXPECT_EQ(claims->Roles, roles);
}

TEST(NewProcessorTest, RefusesEmptySecret) {
  auto p = NewProcessor("");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(platform::errors::Is(p.error(), ErrEmptySecret));
  EXPECT_EQ(p.error().Message(), "JWT_SECRET is empty");
}

// Valid claims for the forged tokens below: no time claims, so only the
// signature decides.
constexpr std::string_view kClaims = R"({"user_id":9,"user_email":"x@y.z","roles":["admin"]})";

TEST_F(ProcessorTest, SigningMethodsAndSignatures) {
  std::string good = Forge(R"({"alg":"HS256","typ":"JWT"})", kClaims);
  std::string signing = good.substr(0, good.rfind('.'));
  std::string sig = good.substr(good.rfind('.') + 1);
  std::string flipped = sig;
  // Picks a different letter even if 'A' is already there, so the signature surely changes while
  // its length and alphabet stay valid.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  // 32 bytes leave the two low bits of the last character unused (it is one of
  // A E I ... 0 4 8); setting one must not give a second spelling of the mac.
  std::string strayBits = sig;
  // For each of those sixteen characters the next ASCII code is also the next base64 value, so
  // this raises the value by one: 'Y' (24) becomes 'Z' (25). A decoder that ignores the spare bits
  // would still yield the same 32 bytes.
  ++strayBits.back();
  // The mac of the original claims is placed under a payload that differs only in the user number,
  // 1 instead of 9.
  std::string tamperedPayload = B64(R"({"alg":"HS256","typ":"JWT"})") + "." +
                                B64(R"({"user_id":1,"user_email":"x@y.z","roles":["admin"]})") + "." + sig;

  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  // The rows vary the header, key and digest first, then the spelling of the signature, then the
  // number of segments. A correct HS256 mac does not help when the header names another algorithm,
  // names it in lower case or names none.
  const Case cases[] = {
      {"HS256", good, true},
      {"HS384 under the same key", Forge(R"({"alg":"HS384"})", kClaims, EVP_sha384()), true},
      {"HS512 under the same key", Forge(R"({"alg":"HS512","typ":"JWT"})", kClaims, EVP_sha512()), true},
      {"header without typ or with unknown members", Forge(R"({"typ":"x","kid":1,"alg":"HS256"})", kClaims), true},
      {"another key", Forge(R"({"alg":"HS256"})", kClaims, EVP_sha256(), "other-secret"), false},
      {"HS512 header over an HS256 mac", Forge(R"({"alg":"HS512"})", kClaims, EVP_sha256()), false},
      {"none without signature", B64(R"({"alg":"none"})") + "." + B64(kClaims) + ".", false},
      {"none with the HS256 mac", Forge(R"({"alg":"none"})", kClaims), false},
      // An RS256 header over an HMAC under the secret: the key-confusion forgery.
      {"RS256", Forge(R"({"alg":"RS256"})", kClaims), false},
      {"ES256", Forge(R"({"alg":"ES256"})", kClaims), false},
      {"lower-case hs256", Forge(R"({"alg":"hs256"})", kClaims), false},
      {"no alg", Forge(R"({"typ":"JWT"})", kClaims), false},
      {"alg not a text", Forge(R"({"alg":256})", kClaims), false},
      {"header not an object", Forge(R"(["HS256"])", kClaims), false},
      {"header not JSON", Forge("alg=HS256", kClaims), false},
      {"tampered signature", signing + "." + flipped, false},
      {"truncated signature", signing + "." + sig.substr(0, sig.size() - 2), false},
      {"signature with stray low bits", signing + "." + strayBits, false},
      {"padded signature", signing + "." + sig + "=", false},
      {"signature in standard base64", signing + "." + sig + "+", false},
      {"tampered payload", tamperedPayload, false},
      {"fourth segment", good + ".", false},
      {"two segments", signing, false},
      {"empty", "", false},
      {"garbage", "not a token", false},
  };
  for (const Case& c : cases) {
    auto claims = jwt_->GetClaims(c.token);
    EXPECT_EQ(claims.has_value(), c.accepted) << c.name;
    if (claims) {
      EXPECT_EQ(claims->UserID, 9) << c.name;
    } else {
      // Each refusal gives the same text, so a caller cannot learn which check failed.
      EXPECT_EQ(claims.error().Message(), "invalid or expired token") << c.name;
    }
  }
}

TEST_F(ProcessorTest, ClaimMemberTypes) {
  struct Case {
    std::string payload;
    bool accepted;
  };
  // Every payload is correctly signed, so only its content decides. Null counts as absent, unknown
  // members are skipped and "aud" may be one text or a list. 18446744073709551615 is 2^64 - 1, too
  // large for int64_t, and 1e400 is beyond a double. The "exp" given as text lies far in the
  // future, so its type and not expiry is what refuses it.
  const Case cases[] = {
      {R"({"user_id":9,"extra":{"a":[1,2]},"user_email":"e"})", true},
      {R"({"user_id":null,"user_email":null,"roles":null,"exp":null,"jti":null,"aud":null})", true},
      {R"({"user_id":9,"aud":"one"})", true},
      {R"({"user_id":9,"aud":["one","two"],"iss":"i","sub":"s"})", true},
      {R"({})", true},
      {R"({"user_id":"9"})", false},
      {R"({"user_id":9.5})", false},
      {R"({"user_id":18446744073709551615})", false},
      {R"({"user_email":5})", false},
      {R"({"roles":"admin"})", false},
      {R"({"roles":["admin",1]})", false},
      {R"({"exp":"4102444800"})", false},
      {R"({"nbf":true})", false},
      {R"({"jti":7})", false},
      {R"({"aud":[1]})", false},
      {R"({"exp":1e400})", false},
      {R"([1,2])", false},
      {R"(null)", false},
      {R"({"user_id":9)", false},
      {"{\"user_email\":\"\xff\"}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Accepted(Forge(R"({"alg":"HS256"})", c.payload)), c.accepted) << c.payload;
  }

  auto claims = jwt_->GetClaims(Forge(R"({"alg":"HS256"})", R"({"aud":"one","iss":"i","sub":"s","jti":"j"})"));
  ASSERT_TRUE(claims.has_value());
  // A lone "aud" text becomes a list of one.
  EXPECT_EQ(claims->Audience, std::vector<std::string>{"one"});
  EXPECT_EQ(claims->Issuer, "i");
  EXPECT_EQ(claims->Subject, "s");
  EXPECT_EQ(claims->ID, "j");
}

TEST_F(ProcessorTest, TimeRulesWithoutLeeway) {
  // The fragment is pasted right after the user number, so each non-empty one must begin with a
  // comma.
  auto token = [](std::string_view times) {
    return Forge(R"({"alg":"HS256"})", std::string(R"({"user_id":1)") + std::string(times) + "}");
  };
  const std::string t = std::to_string(kNoon);
  const std::string next = std::to_string(kNoon + 1);
  struct Case {
    std::string times;
    platform::Time now;
    bool accepted;
  };
  // "exp" refuses from its own second on and "nbf" accepts from its own second on, so equal values
  // leave no valid moment. "exp" of noon plus .9 is cut to noon and has passed by 12:00:00.5. An
  // "exp" of 0 is a real time, long past, not a missing one. The LL matters: 100 * 365 * 86400 is
  // 3153600000, too large for a 32-bit int.
  const Case cases[] = {
      {"", At(kNoon + 100LL * 365 * 86400), true},  // no "exp": valid for ever
      {R"(,"exp":)" + next, At(kNoon, 999999), true},
      {R"(,"exp":)" + next, At(kNoon + 1), false},
      {R"(,"exp":)" + t + ".9", At(kNoon, 500000), false},  // fractions are cut down
      {R"(,"exp":0)", At(kNoon), false},
      {R"(,"nbf":)" + next, At(kNoon, 999999), false},
      {R"(,"nbf":)" + next, At(kNoon + 1), true},
      {R"(,"nbf":)" + next + R"(,"exp":)" + next, At(kNoon + 1), false},
      {R"(,"iat":)" + std::to_string(kNoon + 86400), At(kNoon), true},  // "iat" is not checked
  };
  for (const Case& c : cases) {
    now_ = c.now;
    EXPECT_EQ(Accepted(token(c.times)), c.accepted) << c.times << " at " << (c.now - At(kNoon)).count() << "us";
  }
}

// The second processor never saw the token being issued, so acceptance an hour later shows that
// the key alone is enough. The third differs only in its key and must refuse.
TEST_F(ProcessorTest, IssuedTokenAcceptedUntilExpiryByAFreshProcessorWithTheSameKey) {
  std::string token = Access();
  platform::Time later = At(kNoon + 3600);
  auto other = NewProcessor(std::string(kSecret), [later] { return later; });
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE((*other)->GetClaims(token).has_value());
  auto stranger = NewProcessor("another-secret", [later] { return later; });
  ASSERT_TRUE(stranger.has_value());
  EXPECT_FALSE((*stranger)->GetClaims(token).has_value());
}

}  // namespace
}  // namespace hollowmark::processor_jwt
