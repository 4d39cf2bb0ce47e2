#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

// Ticks of a timer on a loop every 5 ms while `going()` holds: a count that
// stays low shows that something held the loop's thread up.
namespace hollowmark::testing {

class LoopTicks {
 public:
  LoopTicks(boost::asio::io_context& ioc, std::function<bool()> going) : timer_(ioc), going_(std::move(going)) {
    Next();
  }
  int Count() const { return count_; }

 private:
  void Next() {
    timer_.expires_after(std::chrono::milliseconds(5));
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      ++count_;
      if (going_()) Next();
    });
  }

  boost::asio::steady_timer timer_;
  std::function<bool()> going_;
  int count_ = 0;
};

}  // namespace hollowmark::testing
