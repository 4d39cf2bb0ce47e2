#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error/error.h"

namespace hollowmark::platform {

// The per-call context: deadline, cancellation and call-scoped values (the
// caller's claims). Derivations return new contexts and leave this one alone.
// A context is used by the one call it belongs to; its values are immutable.
class Context {
 public:
  using Clock = std::chrono::system_clock;

  Context() = default;

  // A context without deadline, cancellation or values.
  static Context Background() { return Context(); }

  Context WithDeadline(Clock::time_point deadline) const;
  // `cancelled` is polled by long operations (queries, mail dialogues); it must
  // stay valid as long as the derived context is used.
  Context WithCancel(std::function<bool()> cancelled) const;
  Context WithValue(std::string key, std::any value) const;
  // Same values, no deadline, never cancelled: for work that must finish even
  // when the caller has gone (an undo after a failed step).
  Context Detached() const;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // True when the caller cancelled or the deadline has passed.
  bool Done() const;
  // The value stored under `key`, or nullptr.
  const std::any* Value(std::string_view key) const;

  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

 private:
  std::optional<Clock::time_point> deadline_;
  std::function<bool()> cancelled_;
  std::shared_ptr<const std::map<std::string, std::any, std::less<>>> values_;
};

// Why `ctx` is done: "context deadline exceeded" once its deadline has
// passed, else "context canceled".
Error ContextError(const Context& ctx);

}  // namespace hollowmark::platform
