#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/platform/http/budget.h"
#include "internal/platform/http/http.h"

namespace hollowmark::platform::http {

class Session;

// The open connections, for the orderly stop: once it has begun, idle ones are
// closed, busy ones close after their answer, and the last one to go ends the
// wait. Safe between threads.
struct Tracker {
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::unordered_map<const Session*, std::weak_ptr<Session>> live;  // guarded by mu
  // Guarded by mu; set by the stop, cleared before the server goes.
  std::function<void()> on_last;

  // False once the stop has begun: the connection is closed unserved.
  bool Add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    live.emplace(s.get(), s);
    return true;
  }
  void Remove(const Session* s) {
    std::lock_guard lock(mu);
    live.erase(s);
    if (stopping && live.empty() && on_last) on_last();
  }
};

// What every connection shares with the server; held by each, since a reply
// kept by the handler may outlive the server.
struct Shared {
  Options options;
  Handler handler;
  Budget budget;
  std::atomic<std::size_t> open{0};
  Tracker tracker;
  // Set by Stop(): answers that come later are dropped, as the stopped
  // io_context would drop their writes.
  std::atomic<bool> stopped{false};

  Shared(Options o, Handler h)
      : options(std::move(o)), handler(std::move(h)), budget(options.body_budget) {}
};

inline std::chrono::steady_clock::duration Steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace hollowmark::platform::http
