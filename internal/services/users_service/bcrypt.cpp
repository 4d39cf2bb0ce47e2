#include "internal/services/users_service/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/crypto.h>

#include "internal/platform/fiber/fiber.h"

namespace hollowmark::users_service {
namespace {

using platform::Fail;

bool Bcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_rn over a zeroed work area on the heap: it is 32 KiB, too big for the
// small stacks of request threads. Nothing when libxcrypt refuses.
std::optional<std::string> Crypt(const std::string& password, const char* setting) {
  platform::fiber::MayBlock("bcrypt");
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  // libxcrypt marks a failure with a text starting with '*'.
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

}  // namespace

platform::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) return Fail("bcrypt: the password holds a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws the salt from the system's source.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail(std::string("bcrypt: salt: ") + std::strerror(errno));
  }
  auto hash = Crypt(std::string(password), setting);
  if (!hash) return Fail(std::string("bcrypt: hash: ") + std::strerror(errno));
  return std::move(*hash);
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (!Bcrypt(hash) || password.find('\0') != std::string_view::npos) return false;
  auto again = Crypt(std::string(password), std::string(hash).c_str());
  return again && again->size() == hash.size() && CRYPTO_memcmp(again->data(), hash.data(), hash.size()) == 0;
}

}  // namespace hollowmark::users_service
