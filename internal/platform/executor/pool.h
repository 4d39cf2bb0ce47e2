#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace hollowmark::platform::executor {

// A pool of threads for work that may block (database, mail), kept apart from
// the threads that serve connections: those only hand calls over.
// Runs posted tasks on its threads: at least `min_threads`; when tasks wait
// and none has been taken for a while (every thread blocked: mail, locks),
// one more, up to `max_threads`. Threads that are merely busy (a queue of
// quick database calls) get no company: more of them would only wait for the
// same connections. A thread beyond the minimum leaves after a while
// without work. A thread that runs out of work first looks for the next
// task for a few microseconds (two at a time at most): under load that
// saves the two thread switches of a sleep and a wake-up per task. Post may be called from many threads at once.
// The destructor waits for the tasks already posted; Post after it has begun
// is a bug.
class Pool {
 public:
  // `name` names its threads (executor::NameThread); it must outlive the pool.
  Pool(std::size_t min_threads, std::size_t max_threads, const char* name = "hm-worker");
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Post(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hollowmark::platform::executor
