#include "internal/platform/executor/executor.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/executor/pool.h"
#include "internal/platform/fiber/fiber.h"

namespace hollowmark::platform::executor {

void NameThread(const char* name) {
  constexpr std::size_t kMax = 15;  // the kernel's limit, without the NUL
  std::string kept(name, std::min(std::strlen(name), kMax));
  pthread_setname_np(pthread_self(), kept.c_str());
}

namespace {

// Bounded: a burst of connections to open waits for a thread rather than
// starting one each.
Pool& BlockingPool() {
  static Pool pool(2, 64, "hm-blocking");
  return pool;
}

}  // namespace

void Blocking(const std::function<void()>& work) {
  if (!fiber::OnFiber()) {
    fiber::MayBlock("executor::Blocking's work");
    return work();
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  auto done = std::make_shared<Done>();
  fiber::Waker w = fiber::Park();
  BlockingPool().Post([&work, done, w] {
    work();
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
    w.Wake();
  });
  // `work` is the caller's: its frame stays until the work is over, also
  // when the loop unwinds the fiber meanwhile (the sleep then throws).
  auto finish = [&] {
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->done; });
  };
  try {
    fiber::Sleep(w, std::chrono::hours(24));
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace hollowmark::platform::executor
