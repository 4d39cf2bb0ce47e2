/*
 * Works out a client's address and user agent from the call's metadata. clientInfoFromContext asks
 * clientIP for the address, which accepts a header's text only if isIPAddress does, and then picks
 * the agent by header. Whatever is missing or malformed ends as an empty string, not an error.
 */
#include "internal/app/client_info.h"

#include <arpa/inet.h>

#include "internal/modules/string_tools/string_tools.h"

namespace hollowmark::app {

bool isIPAddress(std::string_view text) {
  // inet_pton reads up to the first NUL and would pass "1.2.3.4\0junk".
  if (text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  // "fe80::1%eth0": a zone names an interface and belongs to IPv6 only.
  if (auto zone = s.find('%'); zone != std::string::npos) {
    // "fe80::1%" has a percent sign but names no zone.
    if (zone + 1 == s.size()) return false;
    // The zone is cut off only for the check; callers keep the full text.
    s.resize(zone);
  }
  return s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

namespace {

std::string clientIP(const Call& call) {
  if (auto real = call.First("x-real-ip")) {
    std::string_view ip = string_tools::TrimSpace(*real);
    if (!ip.empty() && isIPAddress(ip)) return std::string(ip);
  }
  auto forwarded = call.First("x-forwarded-for");
  if (!forwarded) return {};
  std::string_view rest = *forwarded;
  while (true) {
    size_t comma = rest.rfind(',');
    std::string_view part = string_tools::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    if (!part.empty() && isIPAddress(part)) return std::string(part);
    if (comma == std::string_view::npos) return {};
    rest = rest.substr(0, comma);
  }
}

}  // namespace

ClientInfo clientInfoFromContext(const Call& call) {
  if (call.metadata == nullptr) return {};
  ClientInfo info;
  info.IP = clientIP(call);
  auto agent = call.First("grpcgateway-user-agent");
  // Presence decides, not content: an empty gateway agent still hides "user-agent".
  if (!agent) agent = call.First("user-agent");
  if (agent) info.UserAgent = std::string(*agent);
  return info;
}

}  // namespace hollowmark::app
