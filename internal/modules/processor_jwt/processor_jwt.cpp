/*
 * Issues and checks JSON Web Tokens signed with one shared secret. Issuing stamps the times, fills
 * in the claims, writes them as JSON by hand and signs header and payload with HMAC-SHA256.
 * Checking splits the token at its two dots, picks the hash named by the header and compares
 * signatures; only then does it decode the payload and hold its times against the injected clock.
 * Each failed check gives the same ErrInvalidToken, so callers do not learn which one it was.
 */
#include "internal/modules/processor_jwt/processor_jwt.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <utility>

#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/jsonw/jsonw.h"

namespace hollowmark::processor_jwt {
namespace {

namespace json = boost::json;
using platform::Error;
using platform::Fail;
using platform::Result;

// {"alg":"HS256","typ":"JWT"}, encoded once.
constexpr std::string_view kHeaderHS256 = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Token parts are base64url without "=" padding, as RFC 7515 lays down. The alphabet has no dot,
// so a dot can separate the parts.
std::string Base64UrlEncode(std::string_view in) {
  return platform::base64::Encode(in, platform::base64::Alphabet::kUrl, false);
}

void AppendStringArray(std::string& out, std::span<const std::string> items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    platform::jsonw::AppendString(out, items[i]);
  }
  out += ']';
}

// The claims JSON with its members in declaration order.
std::string EncodeClaims(const JWTClaims& c) {
  // These first three members are always written, the others only when set. A refresh token for
  // user 7 therefore starts {"user_id":7,"user_email":"","roles":null and goes on with "exp",
  // "nbf", "iat" and "jti".
  std::string out = "{\"user_id\":";
  out += std::to_string(c.UserID);
  out += ",\"user_email\":";
  platform::jsonw::AppendString(out, c.UserEmail);
  out += ",\"roles\":";
  // No list and an empty list stay apart: null against [].
  if (c.Roles) {
    AppendStringArray(out, *c.Roles);
  } else {
    out += "null";
  }
  // The name goes in unescaped, so it must be a plain literal. The leading comma is right because
  // "user_id" always comes before.
  auto text = [&](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += name;
    out += "\":";
    platform::jsonw::AppendString(out, v);
  };
  auto seconds = [&](std::string_view name, const std::optional<std::chrono::sys_seconds>& v) {
    if (!v) return;
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(v->time_since_epoch().count());
  };
  text("iss", c.Issuer);
  text("sub", c.Subject);
  if (!c.Audience.empty()) {
    out += ",\"aud\":";
    AppendStringArray(out, c.Audience);
  }
  seconds("exp", c.ExpiresAt);
  seconds("nbf", c.NotBefore);
  seconds("iat", c.IssuedAt);
  text("jti", c.ID);
  out += '}';
  return out;
}

// Names match exactly, case included. Sign uses HS256 alone; the two longer hashes matter only
// when a token is checked.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Member readers: JSON null reads as the member's zero value, a value of the
// wrong JSON type fails.
bool ReadText(const json::value& v, std::string& out) {
  if (v.is_null()) return out.clear(), true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

// Stricter than a single member: a null inside the list fails. The output may then be half filled,
// so callers must drop it.
bool ReadTexts(const json::array& a, std::vector<std::string>& out) {
  out.clear();
  out.reserve(a.size());
  for (const json::value& item : a) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string());
  }
  return true;
}

bool ReadSeconds(const json::value& v, std::optional<std::chrono::sys_seconds>& out) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  if (v.is_null()) return out.reset(), true;
  if (v.is_int64()) return out = sys_seconds(seconds(v.get_int64())), true;
  if (v.is_double()) {
    // Fractions are cut to the second. The bounds keep the value inside int64.
    double d = std::floor(v.get_double());
    // Must come before the cast, which is undefined for a double outside int64. Flooring goes
    // downwards: 1.9 becomes 1 and -1.5 becomes -2.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return false;
    out = sys_seconds(seconds(static_cast<int64_t>(d)));
    return true;
  }
  return false;  // strings, and unsigned numbers beyond int64
}

// Members missing from the payload keep what `c` held, and a failure can leave it partly filled.
// Pass a fresh object and use it only on true.
bool DecodeClaims(std::string_view payload, JWTClaims& c) {
  boost::system::error_code ec;
  // The error-code form does not throw on malformed text, and anything but white space after the
  // JSON value is an error too.
  json::value doc = json::parse(json::string_view(payload.data(), payload.size()), ec);
  if (ec || !doc.is_object()) return false;
  for (const auto& [key, v] : doc.get_object()) {
    // Stays true for a key that matches no branch, so unknown claims are ignored.
    bool ok = true;
    if (key == "user_id") {
      if (v.is_null()) {
        c.UserID = 0;
      } else if (v.is_int64()) {
        // Whole numbers only: 42.0 parses as a double and is refused.
        c.UserID = v.get_int64();
      } else {
        ok = false;
      }
    } else if (key == "user_email") {
      ok = ReadText(v, c.UserEmail);
    } else if (key == "roles") {
      if (v.is_null()) {
        c.Roles.reset();
      } else if (v.is_array()) {
        c.Roles.emplace();
        ok = ReadTexts(v.get_array(), *c.Roles);
      } else {
        ok = false;
      }
    } else if (key == "iss") {
      ok = ReadText(v, c.Issuer);
    } else if (key == "sub") {
      ok = ReadText(v, c.Subject);
    } else if (key == "aud") {
      // RFC 7519 allows one text or a list of texts.
      if (v.is_null()) {
        c.Audience.clear();
      } else if (v.is_string()) {
        c.Audience = {std::string(v.get_string())};
      } else if (v.is_array()) {
        ok = ReadTexts(v.get_array(), c.Audience);
      } else {
        ok = false;
      }
    } else if (key == "exp") {
      ok = ReadSeconds(v, c.ExpiresAt);
    } else if (key == "nbf") {
      ok = ReadSeconds(v, c.NotBefore);
    } else if (key == "iat") {
      ok = ReadSeconds(v, c.IssuedAt);
    } else if (key == "jti") {
      ok = ReadText(v, c.ID);
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, which a longer key would overflow.
  if (key.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len) ==
      nullptr) {
    return std::nullopt;
  }
  // HMAC sets len to the digest's size, 32 for SHA-256; the rest of the buffer is unused.
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// A version 4 UUID in its canonical 36-character form.
Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("generate token id: secure random source failed");
  }
  // Puts the version, 4, in the high half: 0xAB becomes 0x4B. The next line sets the top two bits
  // to 10, so 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

class processor final : public IProcessorJWT {
 public:
  processor(std::string secret, Clock now) : secret_(std::move(secret)), now_(std::move(now)) {}

  Result<std::string> GenerateAccessToken(int64_t userId, std::string_view userEmail,
                                          std::span<const std::string> userRoles) const override {
    JWTClaims c = Stamped(kAccessTokenLifetime);
    c.UserID = userId;
    c.UserEmail = std::string(userEmail);
    // Sets the list even for a user without roles, so the token says [] and not null.
    c.Roles.emplace(userRoles.begin(), userRoles.end());
    return Sign(c);
  }

  Result<std::string> GenerateRefreshToken(int64_t userId) const override {
    JWTClaims c = Stamped(kRefreshTokenLifetime);
    // Without a random ID, two refresh tokens for one user in the same second would be identical.
    HM_ASSIGN_OR_RETURN(c.ID, NewUUID());
    c.UserID = userId;
    return Sign(c);
  }

  Result<JWTClaims> GetClaims(std::string_view token) const override {
    // Exactly two dots are required: "a.b" and "a.b.c.d" both fail here. An empty part gets past
    // this point and is caught later.
    size_t dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return Fail(ErrInvalidToken);
    size_t dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
      return Fail(ErrInvalidToken);
    }

    // The header names the hash; only the HMAC family is accepted.
    auto header = platform::base64::Decode(token.substr(0, dot1), platform::base64::kCanonicalUrl);
    if (!header) return Fail(ErrInvalidToken);
    boost::system::error_code ec;
    json::value h = json::parse(json::string_view(header->data(), header->size()), ec);
    if (ec || !h.is_object()) return Fail(ErrInvalidToken);
    const json::value* alg = h.get_object().if_contains("alg");
    if (alg == nullptr || !alg->is_string()) return Fail(ErrInvalidToken);
    const EVP_MD* md = DigestFor(std::string_view(alg->get_string()));
    if (md == nullptr) return Fail(ErrInvalidToken);  // unexpected signing method

    auto signature = platform::base64::Decode(token.substr(dot2 + 1), platform::base64::kCanonicalUrl);
    // The signature covers the text before the second dot as it arrived: for "h.p.s" that is
    // "h.p". Nothing is encoded again.
    std::optional<std::string> expected = Hmac(md, secret_, token.substr(0, dot2));
    // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. Its running time does not depend on where they differ.
    if (!signature || !expected || signature->size() != expected->size() ||
        CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
      return Fail(ErrInvalidToken);
    }

    // With dots at 2 and 6 the payload starts at 3 and is 6 - 2 - 1 = 3 characters long.
    auto payload = platform::base64::Decode(token.substr(dot1 + 1, dot2 - dot1 - 1), platform::base64::kCanonicalUrl);
    JWTClaims c;
    if (!payload || !DecodeClaims(*payload, c)) return Fail(ErrInvalidToken);

    // Claims hold whole seconds, so comparing the current second is exact:
    // valid strictly before "exp" and from "nbf" on.
    auto now = std::chrono::floor<std::chrono::seconds>(now_());
    // A token without "exp" does not expire. With "exp" 1000, second 999 passes and second 1000
    // fails; with "nbf" 1000, second 1000 already passes.
    if (c.ExpiresAt && !(now < *c.ExpiresAt)) return Fail(ErrInvalidToken);
    if (c.NotBefore && now < *c.NotBefore) return Fail(ErrInvalidToken);
    return c;
  }

 private:
  JWTClaims Stamped(std::chrono::seconds lifetime) const {
    // One reading serves all three times. Rounding down lets a new token pass its own "nbf" check
    // at once.
    auto now = std::chrono::floor<std::chrono::seconds>(now_());
    JWTClaims c;
    c.IssuedAt = now;
    c.NotBefore = now;
    c.ExpiresAt = now + lifetime;
    return c;
  }

  Result<std::string> Sign(const JWTClaims& c) const {
    std::string token(kHeaderHS256);
    token += '.';
    token += Base64UrlEncode(EncodeClaims(c));
    // Must run before the second dot is added, since the signature covers header and payload only.
    // The hash has to match the one named in kHeaderHS256.
    std::optional<std::string> mac = Hmac(EVP_sha256(), secret_, token);
    if (!mac) return Fail("sign token: HMAC-SHA256 failed");
    token += '.';
    token += Base64UrlEncode(*mac);
    return token;
  }

  // Neither member changes after construction, so calls share no mutable state here.
  const std::string secret_;
  const Clock now_;
};

}  // namespace

bool JWTClaims::HasRole(std::string_view role) const {
  // False without a list; the name must match exactly, case included.
  return Roles && std::find(Roles->begin(), Roles->end(), role) != Roles->end();
}

Result<std::unique_ptr<IProcessorJWT>> NewProcessor(std::string secret, Clock now) {
  if (secret.empty()) return Fail(ErrEmptySecret);
  // An unset clock is replaced here, before any token is stamped or checked with it.
  if (!now) now = platform::Now;
  return std::make_unique<processor>(std::move(secret), std::move(now));
}

}  // namespace hollowmark::processor_jwt
