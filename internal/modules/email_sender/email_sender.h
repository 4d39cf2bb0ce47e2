#pragma once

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

}  // namespace hollowmark::email_sender
