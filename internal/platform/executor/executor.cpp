#include "internal/platform/executor/executor.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace hollowmark::platform::executor {

void NameThread(const char* name) {
  constexpr std::size_t kMax = 15;  // the kernel's limit, without the NUL
  std::string kept(name, std::min(std::strlen(name), kMax));
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace hollowmark::platform::executor
