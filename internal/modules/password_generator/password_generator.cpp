/*
 * Turns random bytes into password characters by rejection sampling. Generate asks its source for
 * 32 bytes at a time, drops those at or above kLimit and maps the rest by remainder, so each
 * character stands for exactly four byte values.
 */
#include "internal/modules/password_generator/password_generator.h"

#include <array>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace hollowmark::password_generator {
namespace {

// Bytes at or above this would favour the first characters: 62 * 4 = 248.
constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();

class generator final : public IPasswordGenerator {
 public:
  generator(int length, RandomSource source) : length_(length), source_(std::move(source)) {}

  platform::Result<std::string> Generate() const override {
    std::string out;
    // A negative length cast to size_t would ask for a huge buffer; zero or less gives an empty
    // password.
    out.reserve(length_ > 0 ? static_cast<size_t>(length_) : 0);
    std::array<unsigned char, 32> batch;
    while (std::ssize(out) < length_) {
      if (auto drawn = source_(batch); !drawn) return std::unexpected(drawn.error());
      for (unsigned char b : batch) {
        if (b >= kLimit) continue;  // rejection keeps the draw exact
        out.push_back(kAlphabet[b % kAlphabet.size()]);
        // The rest of the batch is thrown away, so nothing carries over to another call.
        if (std::ssize(out) == length_) break;
      }
    }
    return out;
  }

 private:
  int length_;
  RandomSource source_;
};

}  // namespace

platform::Result<void> SecureRandom(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected(platform::Error(std::string("random source: ") + buf));
  }
  return {};
}

std::unique_ptr<IPasswordGenerator> NewGenerator(int length, RandomSource source) {
  return std::make_unique<generator>(length, std::move(source));
}

}  // namespace hollowmark::password_generator
