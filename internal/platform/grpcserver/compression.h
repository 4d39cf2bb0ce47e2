#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The message encodings a request may name (grpc-encoding).
namespace hollowmark::platform::grpcserver {

enum class Encoding { kIdentity, kGzip, kDeflate, kUnknown };

Encoding ParseEncoding(std::string_view v);

// Inflates a compressed message; nullopt on corrupt data. Stops once the
// output passes `limit` (the caller then rejects it as too large).
std::optional<std::string> Inflate(std::string_view in, bool gzip, std::size_t limit);

}  // namespace hollowmark::platform::grpcserver
