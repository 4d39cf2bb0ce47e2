#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error/error.h"
#include "internal/platform/mailaddr/mailaddr.h"

// The text of a mail and its checks, apart from the SMTP dialogue. Pure functions.
namespace hollowmark::email_sender {

// `text` without carriage returns, line feeds and NUL characters, so that a
// header value cannot start another header line.
std::string sanitizeHeader(std::string_view text);

// Checks the (cleaned) recipient, exactly one RFC 5322 address, and the
// subject, which must not be empty; returns the parsed recipient.
platform::Result<platform::mailaddr::Address> validateMessage(std::string_view to,
                                                              std::string_view subject);

// The subject as RFC 2047 Q-encoded words with the charset label "utf-8",
// each at most 75 characters, separated by single spaces, never splitting a
// character; printable ASCII is returned unchanged.
std::string encodeSubject(std::string_view subject);

// The message text: From, To, Subject, MIME-Version, Content-Type, an empty
// line and the body, each line ending in CR LF.
std::string buildMessage(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view body);

// `text` as the SMTP data stage sends it: every line end (CR LF, a bare LF or
// a bare CR) becomes CR LF, a dot that starts a line is doubled, and the text
// ends with CR LF. The terminating "." line is not included.
std::string dataStage(std::string_view text);

}  // namespace hollowmark::email_sender
