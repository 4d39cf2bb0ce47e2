#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace hollowmark::platform::grpcserver {

// grpc-timeout: at most eight digits and a unit; nullopt when malformed, or
// so far away (over ten years) that it is no deadline at all.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view v);

}  // namespace hollowmark::platform::grpcserver
