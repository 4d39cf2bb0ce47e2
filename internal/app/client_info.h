#pragma once

#include <string>

#include "internal/app/call.h"

namespace hollowmark::app {

// Where a sign-up came from, as the agreement rows record it; both possibly empty.
struct ClientInfo {
  std::string IP;
  std::string UserAgent;
};

// The client's address from "x-real-ip" when it holds one, else the right-most
// address in the first "x-forwarded-for" value (the gateway appends its own
// peer there), else empty; the transport peer is not consulted. The user agent
// from "grpcgateway-user-agent" (the HTTP client's), else "user-agent" (a gRPC
// client's), unchanged.
ClientInfo clientInfoFromContext(const Call& call);

// Whether `text` is an IPv4 or IPv6 address (an IPv6 zone suffix allowed).
bool isIPAddress(std::string_view text);

}  // namespace hollowmark::app
