#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/pending/pending.h"

namespace hollowmark::testing {

// The statements of a fake store's locked change, kept to the rules of
// pg::Tx, so that a service that leans on another order fails its tests:
// nothing runs when queued; asking a handle whose statement has not run sends
// every statement queued until then, in the order queued, and so does the
// commit. Each send is one round trip. A statement that fails fails its round
// trip: its handle and those after it in that round trip give its error, and
// the commit fails. Handles asked after the pipeline is gone fail.
class FakePipeline {
 public:
  // Round trips are added to `*roundTrips` when it is given.
  explicit FakePipeline(int* roundTrips = nullptr) : roundTrips_(roundTrips) {}
  ~FakePipeline() { *alive_ = false; }
  FakePipeline(const FakePipeline&) = delete;
  FakePipeline& operator=(const FakePipeline&) = delete;

  // A statement: `arrive` runs first when it goes out (an error fails it and
  // its round trip), then `op`, which gives the handle's result.
  template <typename T>
  platform::Pending<T> Queue(std::function<platform::Result<T>()> op,
                             std::function<platform::Result<void>()> arrive = {}) {
    auto result = std::make_shared<std::optional<platform::Result<T>>>();
    if (failed_) {
      *result = platform::Fail(*failed_);
    } else {
      queued_.push_back({[result, op = std::move(op), arrive = std::move(arrive)]() -> platform::Result<void> {
                           if (arrive) HM_RETURN_IF_ERROR(arrive());
                           *result = op();
                           return {};
                         },
                         [result](const platform::Error& e) {
                           if (!*result) *result = platform::Fail(e);
                         }});
    }
    return platform::Pending<T>([this, result, alive = alive_](platform::Context&) -> platform::Result<T> {
      if (!*alive) return platform::Fail("asked after the change ended");
      if (!*result) (void)Send(false);
      return **result;
    });
  }

  // What is still queued, with COMMIT: the first failure of any round trip.
  platform::Result<void> Commit() {
    HM_RETURN_IF_ERROR(Send(true));
    if (failed_) return platform::Fail(*failed_);
    return {};
  }

 private:
  struct statement {
    std::function<platform::Result<void>()> run;
    std::function<void(const platform::Error&)> fail;  // when it did not run
  };

  // One round trip with what is queued; COMMIT makes one of nothing.
  platform::Result<void> Send(bool commit) {
    if (queued_.empty() && !commit) return {};
    if (roundTrips_) ++*roundTrips_;
    std::vector<statement> sent = std::move(queued_);
    queued_.clear();
    for (auto& st : sent) {
      if (!failed_) {
        if (auto r = st.run(); !r) failed_ = r.error();
      }
      if (failed_) st.fail(*failed_);
    }
    if (failed_) return platform::Fail(*failed_);
    return {};
  }

  int* roundTrips_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<statement> queued_;
  std::optional<platform::Error> failed_;
};

}  // namespace hollowmark::testing
