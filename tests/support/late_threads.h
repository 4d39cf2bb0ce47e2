#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Threads that answer a test's calls later, each on a thread of its own. Such
// a thread may hold what must be gone before the test's server is (a reply, a
// call), so they are joined first: by Join() or at destruction. Thread-safe.
namespace hollowmark::testing {

class LateThreads {
 public:
  LateThreads() = default;
  LateThreads(const LateThreads&) = delete;
  LateThreads& operator=(const LateThreads&) = delete;
  ~LateThreads() { Join(); }

  void Run(std::function<void()> f) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(f));
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace hollowmark::testing
