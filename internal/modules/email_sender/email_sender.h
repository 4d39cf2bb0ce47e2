#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"

// Delivers one short plain-text mail per call through an SMTP server over TLS.
namespace hollowmark::email_sender {

struct Message {
  std::string To;
  std::string Subject;
  // Plain text in UTF-8.
  std::string Body;
};

class IEmailSender {
 public:
  virtual ~IEmailSender() = default;
  // Success means the server accepted the message and the exchange ended with
  // QUIT. Honours the context's deadline and cancellation besides its own limit.
  virtual platform::Result<void> Send(platform::Context& ctx, const Message& message) const = 0;
};

// The causes behind a step's error when the exchange ran out of time or the
// caller cancelled it ("email: smtp auth: i/o timeout").
inline const platform::Error ErrTimeout("i/o timeout");
inline const platform::Error ErrCanceled("context canceled");

// A sender that speaks SMTP with implicit TLS (TLS from the first byte) to
// smtpHost:smtpPort, verifies the server's certificate against the system's
// trusted roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// count, read once here) with smtpHost as the expected name, logs in with
// AUTH PLAIN and sends from smtpUser, which must be a mailbox address. The
// envelope gets the bare address of Message::To, the To header the text as
// given (CR, LF and NUL removed). One connection per mail, closed afterwards; `timeout` bounds each whole exchange
// (zero or less: 10 s). Immutable after construction and safe to share
// between threads.
std::unique_ptr<IEmailSender> NewSender(std::string smtpHost, std::string smtpPort,
                                        std::string smtpUser, std::string smtpPassword,
                                        std::chrono::nanoseconds timeout);

}  // namespace hollowmark::email_sender
