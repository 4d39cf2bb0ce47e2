#include "internal/platform/workers/workers.h"

#include <algorithm>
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
  bool stopping = false;

  void Spawn() {  // under mu
    ++threads;
    std::thread([self = shared_from_this()] { self->Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      if (!tasks.empty()) {
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes outside the lock
        lock.lock();
        continue;
      }
      if (stopping) break;
      ++idle;
      bool woken = work.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks.empty() || stopping; });
      --idle;
      if (!woken && threads > min_threads) break;
    }
    --threads;
    gone.notify_all();
  }
};

Pool::Pool(std::size_t min_threads, std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->min_threads = std::max<std::size_t>(1, min_threads);
  state_->max_threads = std::max(state_->min_threads, max_threads);
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < state_->min_threads; ++i) state_->Spawn();
}

Pool::~Pool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->gone.wait(lock, [&] { return state_->threads == 0; });
}

void Pool::Post(std::function<void()> task) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  assert(!s.stopping && "Post after the pool began to stop");
  s.tasks.push_back(std::move(task));
  // A task beyond the idle threads would wait behind a blocked one.
  if (s.tasks.size() > s.idle && s.threads < s.max_threads) s.Spawn();
  if (s.idle > 0) s.work.notify_one();
}

}  // namespace hollowmark::platform::workers
