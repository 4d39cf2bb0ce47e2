#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"

// Work on one key takes turns: one holder at a time, the others waiting in
// the order they came, while work on other keys never waits for it.
namespace hollowmark::platform::turns {

// The lines of every key in use. A wait honours its context's deadline and
// cancellation, and on a fiber parks the fiber rather than its thread.
// Thread-safe; outlives every Turn taken from it.
class Turns {
 public:
  // Holds its key until destroyed; the next waiter of the key then holds it.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : turns_(other.turns_), key_(other.key_) { other.turns_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class Turns;
    Turn(Turns* turns, int64_t key) : turns_(turns), key_(key) {}
    Turns* turns_;
    int64_t key_;
  };

  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits until no one else holds `key`, then holds it. Fails with the
  // context's error ("context deadline exceeded", "context canceled") when
  // the context ends first.
  Result<Turn> Take(Context& ctx, int64_t key);

  // How many wait for `key` now; for tests.
  std::size_t Waiting(int64_t key);

 private:
  struct Waiter;
  // Hands `key` to its first waiter, or forgets it.
  void Pass(int64_t key);

  std::mutex mu_;
  // A key is in the map while it is held; its waiters in the order they came.
  std::unordered_map<int64_t, std::deque<std::shared_ptr<Waiter>>> lines_;  // guarded by mu_
};

}  // namespace hollowmark::platform::turns
