// The .env parser on any text: what it reads, written back as KEY="value"
// lines with every special character escaped, must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/dotenv/dotenv.h"

namespace {

using hollowmark::platform::dotenv::Parse;

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '$': out += "\\$"; break;
      default: out += c;
    }
  }
  return out + '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pairs = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pairs) return 0;
  std::string text;
  for (const auto& [key, value] : *pairs) {
    if (key.empty()) std::abort();
    for (char c : key) {
      if (!IsKeyChar(c)) std::abort();
    }
    text += key + "=" + Quoted(value) + "\n";
  }
  auto again = Parse(text);
  if (!again || *again != *pairs) std::abort();
  return 0;
}
