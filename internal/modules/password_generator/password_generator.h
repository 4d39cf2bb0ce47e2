#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/platform/error/error.h"

// Every password the system hands out (accounts and teams) is drawn here.
namespace hollowmark::password_generator {

inline constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

class IPasswordGenerator {
 public:
  virtual ~IPasswordGenerator() = default;
  // `length` characters of the alphabet, each drawn uniformly and on its own;
  // on a failure of the random source, that error and no text.
  virtual platform::Result<std::string> Generate() const = 0;
};

// Fills its buffer with random bytes, or fails with the source's error.
using RandomSource = std::function<platform::Result<void>(std::span<unsigned char>)>;

// The operating system's secure source, through OpenSSL.
platform::Result<void> SecureRandom(std::span<unsigned char> out);

// Immutable; safe to share between threads. `source` is for tests.
std::unique_ptr<IPasswordGenerator> NewGenerator(int length, RandomSource source = SecureRandom);

}  // namespace hollowmark::password_generator
