#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}

// Fibers on an event loop's thread: a call that only waits for sockets (the
// database's) runs on one, and its waits yield to the loop instead of
// holding the thread, which goes on serving the loop's other connections.
namespace hollowmark::platform::fiber {

// The fibers of one event loop. Only the thread running the loop uses it,
// and the loop must not pass to another thread while Live() > 0: a fiber
// resumes where it was started (code may keep a thread-local's address
// across a wait).
class Home {
 public:
  explicit Home(boost::asio::io_context& ioc);
  // Fibers still waiting are unwound here (a stop cut short): each one's
  // wait throws, its frames' destructors run, and its task is dropped.
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  // Runs `task` on a new fiber until it ends or first waits; the loop
  // resumes it when its wait is over. The task must not throw.
  void Start(std::function<void()> task);
  // Fibers started and not ended.
  int Live() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// While it lives, `home` is the one StartHere uses on this thread: make one
// where a thread runs the home's loop, around the run.
class AtHome {
 public:
  explicit AtHome(Home& home);
  ~AtHome();
  AtHome(const AtHome&) = delete;
  AtHome& operator=(const AtHome&) = delete;

 private:
  Home* outer_;
};

// Takes `task` and runs it on a fiber of this thread's home (AtHome) until it
// ends or first waits. Returns false and leaves `task` as it was on a thread
// without a home, or on a fiber.
bool StartHere(std::function<void()>& task);

// True on a fiber.
bool OnFiber();

// Names the call that runs while it lives, for the stall report (the
// dispatch path makes one for every call). On a loop's thread off a fiber
// (a call answered there) its life is one stretch of the loop, as a fiber's
// run between two waits is.
class Running {
 public:
  explicit Running(std::string_view call);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::string_view call_;
  std::chrono::steady_clock::time_point start_{};
};

// A stretch of a loop's thread longer than `threshold` (default 100 ms;
// zero: none) is a stall: counted, and logged once a minute at most with the
// call it ran. Set before the loops run.
void SetStallThreshold(std::chrono::nanoseconds threshold);
// Stalls since the process began.
uint64_t Stalls();

// Code that may block (mail, the object store, password hashing, a name
// lookup, executor::Blocking's work) calls this first. On a fiber or on a loop's
// thread (AtHome) it would hold up every connection of the loop: that is
// reported to the handler of SetMisplaced, by default one that aborts in
// debug builds, naming `what`, and lets release builds go on.
void MayBlock(const char* what);

// Replaces the handler of MayBlock for the whole process (a test records
// instead of aborting); returns the one before. Not while code may block.
using MisplacedHandler = void (*)(const char* what);
MisplacedHandler SetMisplaced(MisplacedHandler handler);

// Until `fd` is ready for `events` (poll's POLLIN and POLLOUT) or `timeout`
// has passed. A fiber yields to its loop meanwhile; a plain thread polls.
// One wait per descriptor at a time: the loop's reactor takes a descriptor
// once, and a second wait on it polls, holding up the loop.
void WaitFd(int fd, short events, std::chrono::milliseconds timeout);

struct Parking;

// Wakes a fiber's Sleep from any thread; only the first wake counts, and a
// wake after the sleep has ended does nothing.
class Waker {
 public:
  Waker() = default;
  void Wake() const;
  explicit operator bool() const { return parking_ != nullptr; }
  bool operator==(const Waker&) const = default;

 private:
  friend Waker Park();
  friend void Sleep(const Waker&, std::chrono::milliseconds);
  std::shared_ptr<Parking> parking_;
};

// A waker for the running fiber's next Sleep; an empty one off a fiber.
Waker Park();
// On a fiber, until `waker` (from Park) is woken or `timeout` has passed.
void Sleep(const Waker& waker, std::chrono::milliseconds timeout);

}  // namespace hollowmark::platform::fiber
