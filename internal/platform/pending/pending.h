#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"

namespace hollowmark::platform {

// A handle to the result of work that was queued instead of done, such as a
// statement of a transaction's pipeline. The result is given when asked: the
// first Get may do the queued work (with whatever else was queued beside it),
// and every Get gives the same outcome. A handle must not outlive what it was
// queued on; one whose work can no longer run gives that error. Cheap to copy;
// not safe to share between threads.
template <typename T>
class Pending {
 public:
  using Source = std::function<Result<T>(Context&)>;
  explicit Pending(Source source) : source_(std::move(source)) {}

  Result<T> Get(Context& ctx) const { return source_(ctx); }

  // A handle to `f` of this one's value (f: const T& -> Result<U>); an error
  // is passed on without calling `f`.
  template <typename F>
  auto Then(F f) const {
    using Out = std::invoke_result_t<F&, const T&>;
    return Pending<typename Out::value_type>([source = source_, f = std::move(f)](Context& ctx) -> Out {
      auto value = source(ctx);
      if (!value) return std::unexpected(std::move(value).error());
      return f(*value);
    });
  }

 private:
  Source source_;
};

}  // namespace hollowmark::platform
