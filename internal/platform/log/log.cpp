/*
 * Builds a local timestamp and writes each log line straight to the standard error descriptor,
 * bypassing stdio buffers.
 */
#include "internal/platform/log/log.h"

#include <unistd.h>

#include <ctime>
#include <fmt/format.h>

namespace hollowmark::platform::log {

std::string Prefix(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Fills our own tm; plain localtime shares a static one between threads.
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Line(std::string_view message) {
  std::string line = Prefix(std::chrono::system_clock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line keeps lines whole when several threads log at once.
  std::string_view rest = line;
  // A short write goes on with the remaining bytes; an error gives them up.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace hollowmark::platform::log
