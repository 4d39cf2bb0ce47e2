#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "tests/support/e2e.h"

namespace hollowmark::testing {

// A suite whose tests share one ServerStack: started before the first test,
// stopped after the last, since starting it costs more than most checks.
// `Suite` derives from StackSuite<Suite> and may declare its own
// `static ServerStack::Env Settings()` for settings over ServerEnv's.
template <class Suite>
class StackSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = std::make_unique<ServerStack>(Suite::Settings());
    pool_ = stack_->pool.get();
  }
  static void TearDownTestSuite() {
    pool_ = nullptr;
    stack_.reset();
  }
  static ServerStack::Env Settings() { return {}; }

  // A new user with a token that carries `roles`; see testing::NewCaller.
  static Caller NewCaller(const std::vector<std::string>& roles) { return testing::NewCaller(*pool_, roles); }

  inline static std::unique_ptr<ServerStack> stack_;
  inline static platform::pg::Pool* pool_ = nullptr;  // the stack's pool, for the test's own SQL
};

}  // namespace hollowmark::testing
