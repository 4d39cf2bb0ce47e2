#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>

// What the test process itself uses, for tests that a server must not spin
// or leak descriptors while it waits.
namespace hollowmark::testing {

// CPU time this process has used so far.
inline std::chrono::microseconds CpuUsed() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Open descriptors of this process; -1 when they cannot be listed.
inline int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own
}

}  // namespace hollowmark::testing
