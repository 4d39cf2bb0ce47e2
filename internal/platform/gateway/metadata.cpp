/*
 * Turns the headers of an HTTP request into the metadata entries and deadline of a gRPC call.
 * ReadMetadata does the work in one pass over grouped headers: names are canonicalised first,
 * since both the matcher and the later lookups compare exact spelling, then each matched key is
 * lower-cased, checked and paired with its values. The forwarding entries and the deadline follow,
 * read from the same groups. Unsuitable keys and values are skipped silently, while undecodable
 * binary values and malformed timeouts fail the whole request. No state outlives a call.
 */
#include "internal/platform/gateway/metadata.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/integer/integer.h"

namespace hollowmark::platform::gateway {
namespace {

namespace beast_http = http::beast_http;

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// Keys that the transport owns; a header must not smuggle them into the call.
bool ReservedKey(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kReserved = {
      "content-type", "te", "user-agent", "host", "connection", "transfer-encoding",
      "upgrade", "keep-alive", "proxy-connection"};
  // The dash matters: "grpc-status" is reserved, but "grpcgateway-accept" from
  // DefaultHeaderMatcher passes. The comparison is exact, so the key must already be lower-case.
  return key.rfind("grpc-", 0) == 0 || std::find(kReserved.begin(), kReserved.end(), key) != kReserved.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Grpc-Timeout: a number and a unit (H, M, S, m, u, n).
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view s) {
  // The shortest valid form is one digit and a unit, such as "5S".
  if (s.size() < 2) return std::nullopt;
  int64_t unit_ns;
  switch (s.back()) {
    case 'H': unit_ns = 3600'000'000'000; break;
    case 'M': unit_ns = 60'000'000'000; break;
    case 'S': unit_ns = 1'000'000'000; break;
    case 'm': unit_ns = 1'000'000; break;
    case 'u': unit_ns = 1'000; break;
    case 'n': unit_ns = 1; break;
    default: return std::nullopt;
  }
  auto n = integer::ParseInt(s.substr(0, s.size() - 1), integer::Base::kDecimal, 64);
  if (!n) return std::nullopt;
  int64_t ns;
  // A product beyond 64 bits is clamped, not rejected: "2562047H" still fits in nanoseconds,
  // "2562048H" becomes the maximum.
  if (__builtin_mul_overflow(*n, unit_ns, &ns)) {
    ns = *n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return std::chrono::nanoseconds(ns);
}

}  // namespace

bool PrintableAscii(std::string_view v) {
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e). An empty value passes.
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

Result<Metadata> ReadMetadata(const http::Request& req, const http::Peer& peer, const HeaderMatcher& matcher) {
  Metadata md;
  auto add = [&](std::string key, std::string value) { md.entries.emplace_back(std::move(key), std::move(value)); };
  // Values grouped by canonical name, in order of first appearance. The index
  // keeps a request of thousands of distinct headers linear.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> headers;
  std::unordered_map<std::string, size_t> index;
  for (const auto& field : req) {
    std::string name = CanonicalHeaderKey(field.name_string());
    // The size before the append is the position the new group will get. A repeated name leaves
    // the index alone and joins its existing group.
    auto [it, added] = index.try_emplace(name, headers.size());
    if (added) headers.emplace_back(std::move(name), std::vector<std::string_view>{});
    // The views point into `req`, so values are copied only when an entry is added.
    headers[it->second].second.push_back(field.value());
  }
  auto find = [&](const std::string& name) -> const std::vector<std::string_view>* {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &headers[it->second].second;
  };
  for (const auto& [name, values] : headers) {
    // Authorization is passed on under its plain key whatever the matcher says. The matcher still
    // sees it below, so with DefaultHeaderMatcher it also travels as "grpcgateway-authorization".
    if (name == "Authorization") {
      for (std::string_view v : values) {
        if (PrintableAscii(v)) add("authorization", std::string(v));
      }
    }
    std::optional<std::string> key = matcher(name);
    if (!key) continue;
    // Lower-casing must come before both checks: ValidKey refuses capitals and ReservedKey
    // compares exactly. "Grpc-Metadata-Host" thus becomes "host" and is dropped.
    std::string k = Lower(*key);
    if (!ValidKey(k) || ReservedKey(k)) continue;
    const bool binary = k.size() > 4 && k.compare(k.size() - 4, 4, "-bin") == 0;
    for (std::string_view v : values) {
      // Tested before decoding, so an unprintable "-bin" value is skipped, whereas a printable one
      // that is not base64 fails the request.
      if (!PrintableAscii(v)) continue;
      if (binary) {
        auto decoded = base64::Decode(v, base64::kAnyForm);
        if (!decoded) return Fail(fmt::format("invalid binary header {}: {}", k, decoded.error().Message()));
        add(k, std::move(*decoded));
      } else {
        add(k, std::string(v));
      }
    }
  }
  std::string_view host = req[beast_http::field::host];
  // Only the first X-Forwarded-Host value counts, and an empty one leaves Host in place. front()
  // is valid because a group is created together with its first value.
  if (const auto* fwd = find("X-Forwarded-Host"); fwd != nullptr && !fwd->front().empty()) host = fwd->front();
  if (!host.empty() && PrintableAscii(host)) add("x-forwarded-host", std::string(host));
  std::string forwarded;
  if (const auto* fwd = find("X-Forwarded-For")) {
    for (std::string_view v : *fwd) {
      if (v.empty()) continue;
      forwarded.append(v);
      forwarded += ", ";
    }
  }
  forwarded += peer.address;
  if (PrintableAscii(forwarded)) add("x-forwarded-for", std::move(forwarded));
  if (const auto* tm = find("Grpc-Timeout")) {
    auto timeout = ParseTimeout(tm->front());
    if (!timeout) return Fail(fmt::format("invalid grpc-timeout: {}", tm->front()));
    auto now = std::chrono::system_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout);
    // Far-off deadlines saturate instead of overflowing the clock.
    auto limit = std::chrono::system_clock::time_point::max() - now;
    // Comparing with the room left before the clock's maximum avoids doing the addition that could
    // overflow.
    md.deadline = left >= limit ? std::chrono::system_clock::time_point::max() : now + left;
  }
  return md;
}

std::optional<std::string> DefaultHeaderMatcher(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kPermanent = {
      "Accept",        "Accept-Charset",      "Accept-Language",       "Accept-Ranges", "Authorization",
      "Cache-Control", "Content-Type",        "Cookie",                "Date",          "Expect",
      "From",          "Host",                "If-Match",              "If-Modified-Since",
      "If-None-Match", "If-Schedule-Tag-Match", "If-Unmodified-Since", "Max-Forwards",  "Origin",
      "Pragma",        "Referer",             "User-Agent",            "Via",           "Warning"};
  // Matching is case-sensitive, so the name must be in the form CanonicalHeaderKey gives.
  if (std::find(kPermanent.begin(), kPermanent.end(), name) != kPermanent.end()) {
    return "grpcgateway-" + std::string(name);
  }
  constexpr std::string_view kPrefix = "Grpc-Metadata-";
  // The strict size test drops a bare "Grpc-Metadata-", which would otherwise give an empty key.
  if (name.size() > kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix) {
    return std::string(name.substr(kPrefix.size()));
  }
  return std::nullopt;
}

std::string CanonicalHeaderKey(std::string_view name) {
  auto token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  if (!std::all_of(name.begin(), name.end(), token)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // The next letter is capitalised only after a dash, so "x-REAL-ip" becomes "X-Real-Ip" and
    // "foo_bar" becomes "Foo_bar".
    upper = c == '-';
  }
  return out;
}

}  // namespace hollowmark::platform::gateway
