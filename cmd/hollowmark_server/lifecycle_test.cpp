/*
 * Checks ShutdownTimeout against a table of texts, each with the duration it must give or nullopt
 * for a refusal.
 */
#include "cmd/hollowmark_server/lifecycle.h"

#include <optional>

#include <gtest/gtest.h>

namespace hollowmark::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownTimeout, ReadsADurationAndRefusesWhatIsNone) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;  // nullopt: refused
  };
  // A bare "10" is refused for want of a unit, while "0s" is a valid timeout.
  const Case cases[] = {
      {"", 10s}, {"30s", 30s}, {"1m30s", 90s}, {"500ms", 500ms}, {"0s", 0s},
      {"10", std::nullopt}, {"abc", std::nullopt}, {"-5s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ShutdownTimeout(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      // rfind from position 0 can match only at the start, so this checks the prefix and leaves
      // the reason's wording free.
      EXPECT_EQ(got.error().Message().rfind("SHUTDOWN_TIMEOUT: ", 0), 0u) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

}  // namespace
}  // namespace hollowmark::lifecycle
