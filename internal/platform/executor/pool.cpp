#include "internal/platform/executor/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/platform/executor/executor.h"

namespace hollowmark::platform::executor {
namespace {

// Tells the core that this is a wait loop.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct Pool::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable work;  // a task arrived, or stopping
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> tasks;
  std::size_t min_threads = 1, max_threads = 1;
  const char* name = "hm-worker";
  std::size_t threads = 0, idle = 0;
  std::uint64_t taken = 0;  // tasks taken so far, for the watcher
  std::atomic<std::size_t> queued{0};    // tasks.size(), readable without the lock
  std::atomic<std::size_t> spinning{0};  // threads looking for work before they sleep
  bool stopping = false;
  bool watching = false;  // the watcher runs
  std::condition_variable stop_watch;

  void Spawn() {  // under mu
    ++threads;
    std::thread([self = shared_from_this()] {
      NameThread(self->name);
      self->Run();
    }).detach();
  }

  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      if (!tasks.empty()) {
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        queued.store(tasks.size(), std::memory_order_relaxed);
        ++taken;
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes outside the lock
        lock.lock();
        continue;
      }
      if (stopping) break;
      // A short look for the next task before sleeping: under load it comes
      // within microseconds, and taking it so saves two thread switches.
      if (Spin(lock)) continue;
      ++idle;
      bool woken = work.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks.empty() || stopping; });
      --idle;
      if (!woken && threads > min_threads) break;
    }
    --threads;
    gone.notify_all();
  }

  // Unlocks, polls for a task for a few microseconds, relocks; whether one came.
  bool Spin(std::unique_lock<std::mutex>& lock) {
    // A few lookers are enough; more would only burn what others could use.
    if (spinning.load(std::memory_order_relaxed) >= kSpinners) return false;
    spinning.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    bool found = false;
    for (int i = 0; i < kSpins && !found; ++i) {
      found = queued.load(std::memory_order_relaxed) > 0;
      if (!found) pause();
    }
    lock.lock();
    spinning.fetch_sub(1, std::memory_order_relaxed);
    return found;
  }
  static constexpr int kSpins = 300;
  static constexpr std::size_t kSpinners = 2;

  // Adds a thread when tasks wait and none was taken since the last look.
  void Watch() {
    constexpr auto kStall = std::chrono::milliseconds(20);
    std::unique_lock lock(mu);
    std::uint64_t seen = taken;
    while (!stop_watch.wait_for(lock, kStall, [&] { return stopping; })) {
      if (!tasks.empty() && taken == seen && threads < max_threads) Spawn();
      seen = taken;
    }
    watching = false;
    gone.notify_all();
  }
};

Pool::Pool(std::size_t min_threads, std::size_t max_threads, const char* name) : state_(std::make_shared<State>()) {
  state_->name = name;
  state_->min_threads = std::max<std::size_t>(1, min_threads);
  state_->max_threads = std::max(state_->min_threads, max_threads);
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < state_->min_threads; ++i) state_->Spawn();
  state_->watching = true;
  std::thread([s = state_] { s->Watch(); }).detach();
}

Pool::~Pool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->stop_watch.notify_all();
  state_->gone.wait(lock, [&] { return state_->threads == 0 && !state_->watching; });
}

void Pool::Post(std::function<void()> task) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  assert(!s.stopping && "Post after the pool began to stop");
  s.tasks.push_back(std::move(task));
  s.queued.store(s.tasks.size(), std::memory_order_relaxed);
  // A thread that is looking for work takes it without being woken.
  if (s.idle > 0 && s.tasks.size() > s.spinning.load(std::memory_order_relaxed)) s.work.notify_one();
}

}  // namespace hollowmark::platform::executor
