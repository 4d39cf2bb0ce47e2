/*
 * Carries out the stop on a detached watcher thread that collects the signals with sigwait. The
 * first signal sets the deadline and starts each step on its own thread; the serving thread
 * meanwhile waits in Finish until the count of running steps, kept under the mutex, is zero or
 * time is up. Every path ends in _Exit, which skips static destructors while other threads may
 * still run.
 */
#include "cmd/hollowmark_server/lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/platform/duration/duration.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"

namespace hollowmark::lifecycle {
namespace {

// Time the stop steps get past the timeout: a call cut at the deadline still
// has to see its cancellation and return.
constexpr std::chrono::seconds kGrace{5};

// Blocking and waiting share this one set, as sigwait needs the signals it waits for to be
// blocked.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

platform::Result<std::chrono::nanoseconds> ShutdownTimeout(std::string_view text) {
  if (text.empty()) return kDefaultShutdownTimeout;
  auto d = platform::ParseDuration(text);
  if (!d) return platform::Fail("SHUTDOWN_TIMEOUT: " + d.error().Message());
  // Zero passes: it leaves calls in flight no time at all.
  if (*d < std::chrono::nanoseconds(0)) return platform::Fail("SHUTDOWN_TIMEOUT: negative duration " + std::string(text));
  return *d;
}

Lifecycle::Lifecycle(std::chrono::nanoseconds timeout) : timeout_(timeout) {
  watcher_ = std::thread([this] {
    platform::executor::NameThread("hm-signals");
    Watch();
  });
  // The watcher spends its life in sigwait and is never joined; destroying a joinable thread would
  // terminate the process.
  watcher_.detach();
}

void Lifecycle::Serving(std::vector<StopStep> steps) {
  std::lock_guard lock(mu_);
  steps_ = std::move(steps);
  serving_ = true;
}

void Lifecycle::Watch() {
  sigset_t set = StopSignals();
  int first = 0;
  sigwait(&set, &first);
  BeginStop(first);
  int second = 0;
  sigwait(&set, &second);
  platform::log::Line(fmt::format("Stopped at once on a second signal ({})", SignalName(second)));
  std::_Exit(1);
}

void Lifecycle::BeginStop(int signal) {
  std::lock_guard lock(mu_);
  signal_ = signal;
  if (!serving_) {
    platform::log::Line(fmt::format("Stopped on {} during start-up", SignalName(signal)));
    std::_Exit(0);
  }
  // Set before any step starts, so a server that returns because of its step already finds
  // Stopping() true.
  stopping_ = true;
  deadline_ = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
  for (auto& step : steps_) {
    // Counted before the thread exists and with mu_ held, so a step that ends at once cannot bring
    // the count to zero while others are yet to start.
    ++running_;
    // `step` refers into steps_, which must therefore stay unchanged from here on.
    std::thread([this, &step] {
      step(timeout_);
      std::lock_guard done(mu_);
      --running_;
      ended_.notify_all();
    }).detach();
  }
}

void Lifecycle::Finish(const std::function<void()>& close) {
  std::unique_lock lock(mu_);
  // With a timeout of 10s this waits up to 15s after the signal.
  bool ended = ended_.wait_until(lock, deadline_ + kGrace, [this] { return running_ == 0; });
  // Read after the wait: steps that end at 10.2s of 10s have ended, but not in time, so `close` is
  // skipped.
  bool in_time = std::chrono::steady_clock::now() < deadline_;
  const char* name = SignalName(signal_);
  lock.unlock();
  // Calls cut at the deadline may still be at work on the handler threads:
  // the pool is closed only after a stop in time, and process exit does it otherwise.
  if (ended && in_time) close();
  if (in_time) {
    platform::log::Line(fmt::format("Stopped on {}: every call in flight finished", name));
  } else if (ended) {
    platform::log::Line(fmt::format("Stopped on {}: calls still in flight after {} were cut", name, Seconds(timeout_)));
  } else {
    platform::log::Line(fmt::format("Stopped on {}: calls still in flight after {} were abandoned", name,
                                    Seconds(timeout_ + kGrace)));
  }
  std::_Exit(0);
}

}  // namespace hollowmark::lifecycle
