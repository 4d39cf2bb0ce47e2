#include "internal/platform/turns/turns.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>

#include "internal/platform/fiber/fiber.h"

namespace hollowmark::platform::turns {
namespace {

// How often a waiter looks at its context: cancellation is polled.
constexpr std::chrono::milliseconds kPoll{50};

}  // namespace

struct Turns::Waiter {
  bool granted = false;  // guarded by mu_: the key is this waiter's now
  fiber::Waker waker;    // guarded by mu_: set while a fiber sleeps
  std::condition_variable woken;
};

Turns::Turn::~Turn() {
  if (turns_ != nullptr) turns_->Pass(key_);
}

Result<Turns::Turn> Turns::Take(Context& ctx, int64_t key) {
  std::unique_lock lk(mu_);
  auto [line, free] = lines_.try_emplace(key);
  if (free) return Turn(this, key);
  auto me = std::make_shared<Waiter>();
  line->second.push_back(me);
  // On every way out without the turn (the context's end, a fiber unwound
  // while it sleeps) the waiter leaves its line, and a turn handed to it
  // meanwhile goes on.
  bool holding = false;
  struct Leave {
    Turns& turns;
    std::unique_lock<std::mutex>& lk;
    const std::shared_ptr<Waiter>& me;
    int64_t key;
    const bool& holding;
    ~Leave() {
      if (holding) return;
      if (!lk.owns_lock()) lk.lock();
      if (me->granted) {
        lk.unlock();
        turns.Pass(key);
        return;
      }
      auto line = turns.lines_.find(key);  // there while one waits in it
      assert(line != turns.lines_.end());
      std::erase(line->second, me);
    }
  } leave{*this, lk, me, key, holding};
  while (!me->granted) {
    if (ctx.Done()) return std::unexpected(ContextError(ctx));
    if (fiber::Waker w = fiber::Park()) {
      me->waker = w;
      lk.unlock();
      fiber::Sleep(w, kPoll);
      lk.lock();
      me->waker = {};
    } else {
      me->woken.wait_for(lk, kPoll);
    }
  }
  holding = true;
  return Turn(this, key);
}

void Turns::Pass(int64_t key) {
  std::shared_ptr<Waiter> next;
  fiber::Waker wake;
  {
    std::lock_guard lock(mu_);
    auto line = lines_.find(key);
    if (line == lines_.end()) return;
    if (line->second.empty()) {
      lines_.erase(line);
      return;
    }
    next = std::move(line->second.front());
    line->second.pop_front();
    next->granted = true;
    wake = next->waker;
    next->woken.notify_one();
  }
  if (wake) wake.Wake();
}

std::size_t Turns::Waiting(int64_t key) {
  std::lock_guard lock(mu_);
  auto line = lines_.find(key);
  return line == lines_.end() ? 0 : line->second.size();
}

}  // namespace hollowmark::platform::turns
