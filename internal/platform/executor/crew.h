#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/platform/fiber/fiber.h"

namespace hollowmark::platform::executor {

// One event loop: an io_context and the fibers that wait on it.
struct Loop {
  boost::asio::io_context ioc{1};
  // Makes the reactor (and its descriptors) now: at the first connection
  // the descriptor table may be full, and asio would throw.
  boost::asio::steady_timer reactor_now{ioc};
  // Keeps run_one() going while the loop has no connection.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(ioc)};
  fiber::Home fibers{ioc};  // goes before the io_context it waits on
};

// Loops and the threads that lead them (the HTTP server's). A loop is led by
// one thread at a time: its events then wake the one thread that owns them,
// where one io_context shared by every thread woke several of them per
// request. A handler that takes a task that may block (RunOffLoop) makes its
// thread hand the loop to a spare thread, or a new one, once the handler
// returns; the thread then runs the task off every loop and becomes a spare
// itself. The call so runs where it was read, without waiting for another
// thread to wake, and no loop ever waits for it. A task that waits only
// through the fiber library's waits (RunOnFiber) runs on a fiber on the loop
// instead, and a loop with fibers waiting stays with its thread. Shared by
// the threads, which may outlive its owner while they finish a task.
class Crew : public std::enable_shared_from_this<Crew> {
 public:
  // `loops` loops; at most `away_threads` tasks of RunOffLoop at once; every
  // thread is named `name`, which must outlive the crew.
  Crew(std::size_t loops, std::size_t away_threads, const char* name);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  std::vector<std::unique_ptr<Loop>>& Loops() { return loops_; }

  // A thread's life: leads `loop` until a handler takes a task or the loop
  // ends; hands the loop on and runs the task; waits as a spare for the next.
  // Call once per loop, each on a thread of its own.
  void Run(Loop* loop);
  // Until every loop's run has ended.
  void AwaitEnd();
  // Spares end now, threads with a task once it is done.
  void Stop();

 private:
  struct Spare;
  friend bool RunOffLoop(std::function<void()>& task);

  bool Take(std::function<void()>& task);
  bool HandOn(Loop* loop);
  void Done();
  Loop* AwaitLoop(const std::shared_ptr<Spare>& me);

  std::vector<std::unique_ptr<Loop>> loops_;
  const std::size_t away_limit_;
  const char* const name_;
  std::atomic<std::size_t> away_{0};  // tasks taken and not yet done
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable all_ended_;
  std::vector<std::shared_ptr<Spare>> spares_;  // guarded by mu_; the last to come is the first taken
  std::size_t ended_ = 0;                       // guarded by mu_: loops whose run has ended
};

// For a handler running on a crew's loop with work that may block (a
// database call): takes `task` and returns true, and the thread that runs the
// handler runs the task once the handler has returned and the thread has
// handed its loop to another of the crew's threads. The call so goes on where
// it was read, without a wake-up of another thread, and holds up no
// connection. Returns false and leaves `task` as it was off a crew's threads,
// for a second task in one handler, while fibers wait on the loop, once the
// stop has begun or while `away_threads` tasks run: the caller then runs it
// elsewhere. The task may answer the call.
bool RunOffLoop(std::function<void()>& task);

// For a handler running on a crew's loop whose work waits only through the
// fiber library (WaitFd, Sleep: the database's waits) and otherwise takes
// little time: takes `task` and runs it on a fiber on the loop, at once,
// until it waits. While it waits the thread serves the loop's other
// connections, and the loop stays with the thread (RunOffLoop refuses
// meanwhile). Returns false and leaves `task` as it was off a crew's threads,
// on a fiber, or after RunOffLoop took a task in the same handler.
bool RunOnFiber(std::function<void()>& task);

}  // namespace hollowmark::platform::executor
