/*
 * Parses a duration text into a mail time limit, with one default for empty, unparsable and
 * non-positive input.
 */
#include "internal/modules/email_sender/timeout.h"

#include "internal/platform/duration/duration.h"

namespace hollowmark::email_sender {

std::chrono::nanoseconds MailTimeout(std::string_view text) {
  if (text.empty()) return kDefaultTimeout;
  auto d = platform::ParseDuration(text);
  if (!d || d->count() <= 0) return kDefaultTimeout;
  return *d;
}

}  // namespace hollowmark::email_sender
