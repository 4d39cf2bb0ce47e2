#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace hollowmark::platform::http {

// Bytes that request bodies may hold at once, shared by all connections.
// Those waiting for room get it in the order they came. Safe between threads.
class Budget {
 public:
  using Grant = std::function<void()>;

  explicit Budget(std::size_t bytes);
  ~Budget();

  std::size_t Total() const;
  // Takes n bytes now if nobody waits before; otherwise queues `grant`, to be
  // called (on whichever thread gives room back) once n bytes are taken for
  // it, and sets `ticket` for Cancel.
  bool TakeOrWait(std::size_t n, Grant grant, uint64_t& ticket);
  // Takes n bytes now, or none.
  bool Take(std::size_t n);
  // Whether the waiter was still queued (and is no more); false once granted.
  bool Cancel(uint64_t ticket);
  void Give(std::size_t n);
  // Forgets the waiters, whose grants hold their connections.
  void Drop();

 private:
  struct Waiter {
    uint64_t ticket;
    std::size_t n;
    Grant grant;
  };
  const std::size_t total_;
  std::mutex mu_;
  std::size_t left_;
  uint64_t last_ = 0;
  std::deque<Waiter> queue_;
};

}  // namespace hollowmark::platform::http
