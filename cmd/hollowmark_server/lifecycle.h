#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/error/error.h"

// The server's life around serving: the orderly stop on SIGTERM or SIGINT.
namespace hollowmark::lifecycle {

inline constexpr std::chrono::seconds kDefaultShutdownTimeout{10};

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts later, so that only the watcher of Lifecycle receives them. Call first
// in main, before any thread exists.
void BlockStopSignals();

// SHUTDOWN_TIMEOUT: how long calls in flight may go on after a stop signal.
// Empty gives 10s; a text that is no duration, or a negative one, is refused
// ("SHUTDOWN_TIMEOUT: ..."), so that a typo never means "cut everything".
platform::Result<std::chrono::nanoseconds> ShutdownTimeout(std::string_view text);

// Watches for SIGTERM and SIGINT on a thread of its own from construction on.
// - Before Serving(), a signal ends the process at once with status 0: nothing
//   is in flight yet.
// - After it, the first signal starts the stop: each stop step runs on a
//   thread of its own with the timeout; the thread that served then calls
//   Finish.
// - A second signal ends the process at once with status 1.
// One per process, living until the process ends; its methods are safe to
// call from any thread.
class Lifecycle {
 public:
  // Stops one server: begins refusing new work and returns once it has
  // stopped, letting work in flight go on for at most `timeout`.
  using StopStep = std::function<void(std::chrono::nanoseconds timeout)>;

  explicit Lifecycle(std::chrono::nanoseconds timeout);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Start-up is done; these steps make up the stop.
  void Serving(std::vector<StopStep> steps);
  // Whether the stop has begun: a server that ends now has not failed.
  bool Stopping() const { return stopping_.load(); }
  // Waits for the stop steps (at most the timeout and a short grace), runs
  // `close` only when they all ended within the timeout (calls cut at it may
  // still be at work), logs the one line of the stop and ends the process
  // with status 0.
  [[noreturn]] void Finish(const std::function<void()>& close);

 private:
  void Watch();
  void BeginStop(int signal);

  const std::chrono::nanoseconds timeout_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<StopStep> steps_;        // guarded by mu_
  bool serving_ = false;               // guarded by mu_
  int signal_ = 0;                     // guarded by mu_; the signal that began the stop
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_
  int running_ = 0;                    // guarded by mu_; stop steps not yet ended
  std::condition_variable ended_;      // signalled when a stop step ends
  std::thread watcher_;
};

}  // namespace hollowmark::lifecycle
