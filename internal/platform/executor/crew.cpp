#include "internal/platform/executor/crew.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "internal/platform/executor/executor.h"

namespace hollowmark::platform::executor {
namespace {

// What a thread leading a loop lets RunOffLoop see.
struct Leading {
  Crew* crew;
  Loop* loop;
  std::function<void()> task;  // taken by the handler just run
};
thread_local Leading* t_leading = nullptr;

}  // namespace

// A thread without a loop, waiting to be given one. Its wake is a bare
// futex: the standard semaphore spins through sched_yield before it sleeps,
// which cost more than the hand-over it waits for. Held by the thread and
// by whoever wakes it, so that the wake never outlives it.
struct Crew::Spare {
  std::atomic<uint32_t> woken{0};
  Loop* next = nullptr;  // set before the wake; null when woken to end

  void Wake() {
    woken.store(1, std::memory_order_release);
    syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // False when `d` passed without a wake.
  bool WaitFor(std::chrono::seconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (woken.load(std::memory_order_acquire) == 0) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
    woken.store(0, std::memory_order_relaxed);
    return true;
  }
};

Crew::Crew(std::size_t n, std::size_t away_threads, const char* name) : away_limit_(away_threads), name_(name) {
  for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
}

Crew::~Crew() = default;

void Crew::Run(Loop* loop) {
  NameThread(name_);
  auto self = shared_from_this();  // the loops outlive their last thread
  auto me = std::make_shared<Spare>();
  while (loop != nullptr) {
    Leading here{this, loop, {}};
    t_leading = &here;
    bool ran = false;
    {
      fiber::AtHome home(loop->fibers);
      while ((ran = loop->ioc.run_one() != 0) && !here.task) {
      }
    }
    t_leading = nullptr;
    if (!ran) {
      std::lock_guard lock(mu_);
      if (++ended_ == loops_.size()) all_ended_.notify_all();
      return;
    }
    if (!HandOn(loop)) {
      // No thread to take the loop: the task runs here and holds it up.
      here.task();
      Done();
      continue;
    }
    here.task();
    here.task = nullptr;  // what it holds goes before the wait
    loop = AwaitLoop(me);
  }
}

bool Crew::Take(std::function<void()>& task) {
  // A fiber, the caller's own or one waiting, resumes on the thread that
  // started it.
  if (stopping_.load() || t_leading->loop->fibers.Live() > 0) return false;
  if (away_.fetch_add(1) >= away_limit_) {
    away_.fetch_sub(1);
    return false;
  }
  t_leading->task = std::move(task);
  return true;
}

// Gives `loop` to a spare, or to a new thread. The wake goes out after the
// lock: others hand their loops on meanwhile.
bool Crew::HandOn(Loop* loop) {
  std::shared_ptr<Spare> s;
  {
    std::lock_guard lock(mu_);
    if (!spares_.empty()) {
      s = std::move(spares_.back());
      spares_.pop_back();
      s->next = loop;
    }
  }
  if (s) {
    s->Wake();
    return true;
  }
  try {
    std::thread([self = shared_from_this(), loop] { self->Run(loop); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Crew::Done() { away_.fetch_sub(1); }

// The loop a spare is given; null when the crew stops or the spare has
// waited long enough to end.
Loop* Crew::AwaitLoop(const std::shared_ptr<Spare>& me) {
  constexpr auto kSpareFor = std::chrono::seconds(30);
  Done();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return nullptr;
    me->next = nullptr;
    spares_.push_back(me);
  }
  while (true) {
    bool woken = me->WaitFor(kSpareFor);
    std::lock_guard lock(mu_);
    if (woken) return me->next;
    auto it = std::find(spares_.begin(), spares_.end(), me);
    if (it != spares_.end()) {
      spares_.erase(it);
      return nullptr;
    }
    // Taken just as the wait ended: the wake is on its way.
  }
}

void Crew::Stop() {
  std::vector<std::shared_ptr<Spare>> woken;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    woken.swap(spares_);
  }
  for (auto& s : woken) s->Wake();
}

void Crew::AwaitEnd() {
  std::unique_lock lock(mu_);
  all_ended_.wait(lock, [&] { return ended_ == loops_.size(); });
}

bool RunOffLoop(std::function<void()>& task) {
  return t_leading != nullptr && !t_leading->task && t_leading->crew->Take(task);
}

bool RunOnFiber(std::function<void()>& task) {
  return t_leading != nullptr && !t_leading->task && fiber::StartHere(task);
}

}  // namespace hollowmark::platform::executor
