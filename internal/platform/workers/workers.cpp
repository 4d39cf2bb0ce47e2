/*
 * Runs posted tasks on detached threads whose number moves between a minimum and a maximum. The
 * threads, the watcher and the pool share one State, with its mutex over the queue and the
 * counters. Post only queues; the watcher adds a thread when the queue stands still, and a surplus
 * thread leaves after 30 idle seconds. Destruction lets the queue run empty and waits until the
 * threads and the watcher have ended.
 */
#include "internal/platform/workers/workers.h"

#include <algorithm>
#include <cstdint>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace hollowmark::platform::workers {

struct Pool::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable work;  // a task arrived, or stopping
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> tasks;
  std::size_t min_threads = 1, max_threads = 1;
  std::size_t threads = 0, idle = 0;
  std::uint64_t taken = 0;  // tasks taken so far, for the watcher
  bool stopping = false;
  bool watching = false;  // the watcher runs
  std::condition_variable stop_watch;

  void Spawn() {  // under mu
    ++threads;
    // The thread owns a share of State, since it still has to unlock `mu` after the notice that
    // lets the destructor return.
    std::thread([self = shared_from_this()] { self->Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      // Looked at before `stopping`, so tasks already queued still run when the pool ends.
      if (!tasks.empty()) {
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        ++taken;
        lock.unlock();
        // Runs unlocked, so a task may Post. An exception leaving it would end the process.
        task();
        task = nullptr;  // what it holds goes outside the lock
        lock.lock();
        continue;
      }
      if (stopping) break;
      ++idle;
      bool woken = work.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks.empty() || stopping; });
      --idle;
      // The count drops under the same lock, so threads timing out together cannot go below the
      // minimum.
      if (!woken && threads > min_threads) break;
    }
    --threads;
    gone.notify_all();
  }

  // Adds a thread when tasks wait and none was taken since the last look.
  void Watch() {
    constexpr auto kStall = std::chrono::milliseconds(20);
    std::unique_lock lock(mu);
    std::uint64_t seen = taken;
    while (!stop_watch.wait_for(lock, kStall, [&] { return stopping; })) {
      // At most one thread per look: with every thread stuck in a long task, the pool grows by one
      // each 20 ms.
      if (!tasks.empty() && taken == seen && threads < max_threads) Spawn();
      seen = taken;
    }
    watching = false;
    gone.notify_all();
  }
};

Pool::Pool(std::size_t min_threads, std::size_t max_threads) : state_(std::make_shared<State>()) {
  // Pool(0, 0) becomes one thread at least and at most.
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
  // Must not be reached from a task of this pool, whose own thread would never be counted out.
  state_->gone.wait(lock, [&] { return state_->threads == 0 && !state_->watching; });
}

void Pool::Post(std::function<void()> task) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  assert(!s.stopping && "Post after the pool began to stop");
  s.tasks.push_back(std::move(task));
  // With none idle no notice is needed: a busy thread looks at the queue again before it sleeps.
  if (s.idle > 0) s.work.notify_one();
}

}  // namespace hollowmark::platform::workers
