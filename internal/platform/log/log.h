#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace hollowmark::platform::log {

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string Prefix(std::chrono::system_clock::time_point when);

// Writes one line to standard error: the prefix, the message and a line break
// unless the message already ends with one. Safe to call from many threads.
void Line(std::string_view message);

}  // namespace hollowmark::platform::log
