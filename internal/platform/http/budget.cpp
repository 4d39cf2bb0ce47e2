/*
 * Shares out a fixed number of bytes: callers take what is left or queue a callback, served in
 * order as bytes return.
 */
#include "internal/platform/http/budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace hollowmark::platform::http {

Budget::Budget(std::size_t bytes) : total_(bytes), left_(bytes) {}

Budget::~Budget() { Drop(); }

std::size_t Budget::Total() const { return total_; }

bool Budget::TakeOrWait(std::size_t n, Grant grant, uint64_t& ticket) {
  std::lock_guard lock(mu_);
  if (queue_.empty() && left_ >= n) {
    left_ -= n;
    return true;
  }
  ticket = ++last_;
  queue_.push_back({ticket, n, std::move(grant)});
  return false;
}

bool Budget::Take(std::size_t n) {
  std::lock_guard lock(mu_);
  if (left_ < n) return false;
  left_ -= n;
  return true;
}

// False also once Give has dequeued the grant, even if its callback has yet to run.
bool Budget::Cancel(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void Budget::Give(std::size_t n) {
  std::vector<Grant> granted;
  {
    std::lock_guard lock(mu_);
    left_ += n;
    // With 5 left, a front waiter for 8 holds back a later one for 2.
    while (!queue_.empty() && queue_.front().n <= left_) {
      left_ -= queue_.front().n;
      granted.push_back(std::move(queue_.front().grant));
      queue_.pop_front();
    }
  }
  // Run unlocked, so that a grant may call the budget again.
  for (auto& g : granted) g();
}

void Budget::Drop() {
  // Declared before the lock, so the callbacks are destroyed after it is released.
  std::deque<Waiter> gone;
  std::lock_guard lock(mu_);
  gone.swap(queue_);
}

}  // namespace hollowmark::platform::http
