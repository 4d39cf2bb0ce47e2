/*
 * Runs MailTimeout over a table of texts: three parse, such as 1m30s to 90 s, and five, among them
 * 0s and -5s, give the 10 s default.
 */
#include "internal/modules/email_sender/timeout.h"

#include <gtest/gtest.h>

namespace hollowmark::email_sender {
namespace {

using namespace std::chrono_literals;

TEST(MailTimeout, FallsBackToTenSeconds) {
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"2m", 2min}, {"500ms", 500ms}, {"1m30s", 90s},
      {"abc", 10s}, {"0s", 10s},      {"-5s", 10s},  {"", 10s}, {"0", 10s},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(MailTimeout(text), want) << text;
}

}  // namespace
}  // namespace hollowmark::email_sender
