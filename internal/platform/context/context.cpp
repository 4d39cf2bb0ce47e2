#include "internal/platform/context/context.h"

namespace hollowmark::platform {

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithCancel(std::function<bool()> cancelled) const {
  Context c = *this;
  if (cancelled_) {
    // Both checks are held by value, so the outer one works on after its context is gone.
    c.cancelled_ = [outer = cancelled_, inner = std::move(cancelled)] { return outer() || inner(); };
  } else {
    c.cancelled_ = std::move(cancelled);
  }
  return c;
}

Context Context::WithValue(std::string key, std::any value) const {
  Context c = *this;
  // The map is copied whole, since other contexts may share the old one.
  auto values = values_ ? std::make_shared<std::map<std::string, std::any, std::less<>>>(*values_)
                        : std::make_shared<std::map<std::string, std::any, std::less<>>>();
  (*values)[std::move(key)] = std::move(value);
  c.values_ = std::move(values);
  return c;
}

Context Context::Detached() const {
  Context c;
  c.values_ = values_;
  return c;
}

bool Context::Done() const {
  if (deadline_ && Clock::now() >= *deadline_) return true;
  return cancelled_ && cancelled_();
}

const std::any* Context::Value(std::string_view key) const {
  if (!values_) return nullptr;
  auto it = values_->find(key);
  return it == values_->end() ? nullptr : &it->second;
}

Error ContextError(const Context& ctx) {
  if (ctx.Deadline() && Context::Clock::now() >= *ctx.Deadline()) return Error("context deadline exceeded");
  return Error("context canceled");
}

}  // namespace hollowmark::platform
