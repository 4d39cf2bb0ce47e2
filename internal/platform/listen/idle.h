#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

// The connection a full server closes to make room: the one that has waited
// longest for work (its next request, a call), on either port.
namespace hollowmark::platform::listen {

// Since when a connection has waited for work. Its loop marks it idle and
// busy; the acceptor reads it and claims the connection to close. Safe
// between threads.
class IdleMark {
 public:
  // Idle from now on, unless claimed.
  void Idle() {
    int64_t busy = 0;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    since_.compare_exchange_strong(busy, std::max<int64_t>(now, 1));
  }
  // Busy from now on; false once claimed: the connection is to close.
  bool Busy() {
    int64_t was = since_.load(std::memory_order_relaxed);
    while (was != kClaimed) {
      if (since_.compare_exchange_weak(was, 0)) return true;
    }
    return false;
  }
  // When it became idle (steady clock, ns); 0 while busy or once claimed.
  int64_t Since() const { return std::max<int64_t>(since_.load(std::memory_order_relaxed), 0); }
  // Claims it to close, if it is still idle since `seen`.
  bool Claim(int64_t seen) { return since_.compare_exchange_strong(seen, kClaimed); }

 private:
  static constexpr int64_t kClaimed = -1;
  std::atomic<int64_t> since_{0};
};

// Of `live` (each connection with a weak pointer to it, under the caller's
// lock; T::Mark() gives its IdleMark), claims the one idle longest. nullopt
// when none is idle; a null pointer when the one picked is on its way out
// already, so that its room comes anyway; else the connection, to close.
template <typename Key, typename T>
std::optional<std::shared_ptr<T>> ClaimIdlest(std::unordered_map<Key, std::weak_ptr<T>>& live) {
  for (int tries = 0; tries < 3; ++tries) {  // one that just became busy is passed over
    auto pick = live.end();
    int64_t oldest = 0;
    for (auto it = live.begin(); it != live.end(); ++it) {
      const int64_t since = it->first->Mark().Since();
      if (since > 0 && (pick == live.end() || since < oldest)) {
        pick = it;
        oldest = since;
      }
    }
    if (pick == live.end()) return std::nullopt;
    std::shared_ptr<T> conn = pick->second.lock();
    if (!conn || conn->Mark().Claim(oldest)) return conn;
  }
  return std::nullopt;
}

}  // namespace hollowmark::platform::listen
