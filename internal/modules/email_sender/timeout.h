#pragma once

#include <chrono>
#include <string_view>

namespace hollowmark::email_sender {

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);

// The time limit of one mail delivery from the SMTP_TIMEOUT text: a duration
// such as "15s" or "1m30s"; empty, unparsable, zero or negative gives 10 s.
std::chrono::nanoseconds MailTimeout(std::string_view text);

}  // namespace hollowmark::email_sender
