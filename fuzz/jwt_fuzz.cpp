// The token parser under a fixed key. The first byte picks what the rest is:
//   0: a token text as a client sends it;
//   1: a header and a payload (JSON, split at the first newline), signed here
//      with the HMAC that the second byte picks, so the claims reader is reached;
//   2: a user number (8 bytes), an address and roles (split at newlines) for an
//      access token that must read back as issued, and a refresh token.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/utf8/utf8.h"

namespace {

namespace jwt = hollowmark::processor_jwt;
namespace base64 = hollowmark::platform::base64;
namespace utf8 = hollowmark::platform::utf8;
using hollowmark::platform::Time;

constexpr std::string_view kKey = "fuzzing-key-0123456789abcdef";
// 2026-01-01T00:00:00Z
const Time kNow{std::chrono::seconds(1767225600)};

const jwt::IProcessorJWT& Processor() {
  static const auto p = jwt::NewProcessor(std::string(kKey), [] { return kNow; });
  if (!p) std::abort();
  return **p;
}

std::string Url(std::string_view s) { return base64::Encode(s, base64::Alphabet::kUrl, false); }

std::string Sign(const EVP_MD* md, std::string_view signing_input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(md, kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
       mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    auto r = utf8::DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

void CheckValidNow(const jwt::JWTClaims& c) {
  auto now = std::chrono::floor<std::chrono::seconds>(kNow);
  if (c.ExpiresAt && !(now < *c.ExpiresAt)) std::abort();  // expired, yet accepted
  if (c.NotBefore && now < *c.NotBefore) std::abort();     // not yet valid, yet accepted
}

void RawToken(std::string_view token) {
  auto c = Processor().GetClaims(token);
  if (c) CheckValidNow(*c);
}

void SignedParts(std::string_view in) {
  if (in.empty()) return;
  static const std::array<const EVP_MD*, 3> kDigests{EVP_sha256(), EVP_sha384(), EVP_sha512()};
  const EVP_MD* md = kDigests[static_cast<uint8_t>(in[0]) % kDigests.size()];
  in.remove_prefix(1);
  size_t nl = in.find('\n');
  std::string_view header = in.substr(0, nl);
  std::string_view payload = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::string token = Url(header) + "." + Url(payload);
  token += "." + Url(Sign(md, token));
  auto c = Processor().GetClaims(token);
  if (c) CheckValidNow(*c);
}

void Issued(std::string_view in) {
  if (in.size() < 8) return;
  int64_t id = 0;
  std::memcpy(&id, in.data(), sizeof id);
  in.remove_prefix(8);
  std::vector<std::string> lines = Lines(in);
  std::string email = lines.front();
  std::vector<std::string> roles(lines.begin() + 1, lines.end());

  auto token = Processor().GenerateAccessToken(id, email, roles);
  if (!token) std::abort();
  auto c = Processor().GetClaims(*token);
  if (!c) std::abort();  // our own token refused
  // Invalid UTF-8 is written as U+FFFD, so only valid texts come back unchanged.
  bool exact = ValidUtf8(email);
  for (const auto& r : roles) exact = exact && ValidUtf8(r);
  if (c->UserID != id || !c->Roles || c->Roles->size() != roles.size()) std::abort();
  if (exact && (c->UserEmail != email || *c->Roles != roles)) std::abort();

  auto refresh = Processor().GenerateRefreshToken(id);
  if (!refresh) std::abort();
  auto r = Processor().GetClaims(*refresh);
  if (!r || r->UserID != id || r->Roles || r->ID.size() != 36) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: RawToken(in); break;
    case 1: SignedParts(in); break;
    case 2: Issued(in); break;
  }
  return 0;
}
