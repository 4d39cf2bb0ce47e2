#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"

namespace hollowmark::testing {

// One mail as the test stack's mail server received it.
struct ReceivedMail {
  std::string id;
  std::string subject;            // decoded
  std::string envelope_from;      // MAIL FROM
  std::vector<std::string> envelope_to;  // RCPT TO, in order
  std::string text;               // the decoded plain-text body
};

// Reads what the test stack's mail server (maildev) received, through its web
// API at HM_TEST_MAIL_API (written by `./dev stack up`). Throws when the API is
// not there or answers with an error. Used by one test thread; the inbox is
// shared by every test of the run, so look mails up by their recipient.
class MailInbox {
 public:
  MailInbox();

  // GET /api/email: every mail held, oldest first.
  std::vector<ReceivedMail> List();
  // DELETE /api/email/all.
  void Clear();
  // The raw message as received (headers and body, CR LF line ends).
  std::string Source(const std::string& id);
  // Waits for the newest mail to `to` (compared ignoring case).
  std::optional<ReceivedMail> WaitFor(std::string_view to,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  HttpClient http_;
};

// The test stack's SMTP settings, from HM_TEST_SMTP_HOST, _PORT, _USER, _PASSWORD.
struct SmtpSettings {
  std::string host, port, user, password;
};
SmtpSettings TestSmtp();

}  // namespace hollowmark::testing
