/*
 * Runs clientInfoFromContext over a table of header sets and compares the address and agent it
 * reports. FakeCall turns plain string pairs into a Call whose metadata are views, so each case
 * must keep its FakeCall alive while the result is computed.
 */
#include "internal/app/client_info.h"

#include <gtest/gtest.h>

#include <list>
#include <utility>
#include <vector>

namespace hollowmark::app {
namespace {

// Metadata as grpc hands it over: views into strings that outlive the call.
class FakeCall {
 public:
  explicit FakeCall(std::vector<std::pair<std::string, std::string>> pairs) {
    for (auto& [k, v] : pairs) {
      // The map holds views, so the strings may not move. A list keeps its elements in place as it
      // grows; a vector would relocate them and leave the views dangling.
      const std::string& key = store_.emplace_back(k);
      const std::string& value = store_.emplace_back(v);
      md_.emplace(grpc::string_ref(key), grpc::string_ref(value));
    }
    // Points at this object's own map, so a copied FakeCall would still refer to the map of the
    // one it was copied from.
    call_.metadata = &md_;
  }
  const Call& call() const { return call_; }

 private:
  std::list<std::string> store_;
  Metadata md_;
  Call call_;
};

TEST(ClientInfo, AddressFromTheProxyHeadersAndTheAgentFromTheClient) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> md;
    std::string ip, agent;
  };
  // The explicit lengths 16 and 14 keep the bytes after the NUL, which a plain literal would drop
  // when made into a string. In the case with 2001:db8::1, the empty tail and "unknown" are passed
  // over first, from the right.
  const Case cases[] = {
      {"nothing", {}, "", ""},
      {"real ip, trimmed", {{"x-real-ip", " 203.0.113.7 "}, {"x-forwarded-for", "198.51.100.1"}}, "203.0.113.7", ""},
      {"real ip IPv6 with a zone", {{"x-real-ip", "fe80::1%eth0"}}, "fe80::1%eth0", ""},
      {"real ip not an address", {{"x-real-ip", "proxy"}, {"x-forwarded-for", "198.51.100.1, 198.51.100.2"}},
       "198.51.100.2", ""},
      {"last forwarded not an address", {{"x-forwarded-for", "198.51.100.1, 2001:db8::1 , unknown, "}}, "2001:db8::1",
       ""},
      {"only the first forwarded value", {{"x-forwarded-for", "junk"}, {"x-forwarded-for", "198.51.100.1"}}, "", ""},
      {"zone on IPv4 is no address", {{"x-forwarded-for", "198.51.100.1%eth0"}}, "", ""},
      {"leading zeros are no address", {{"x-real-ip", "010.0.0.1"}}, "", ""},
      // A NUL must not hide what follows it from the check.
      {"an address cut short by a NUL is none",
       {{"x-real-ip", std::string("203.0.113.7\0junk", 16)}, {"x-forwarded-for", std::string("198.51.100.1\0x", 14)}},
       "",
       ""},
      {"gateway agent first",
       {{"grpcgateway-user-agent", "Mozilla/5.0"}, {"user-agent", "grpc-c++/1.51"}},
       "",
       "Mozilla/5.0"},
      {"empty gateway agent still wins", {{"grpcgateway-user-agent", ""}, {"user-agent", "grpc-c++/1.51"}}, "", ""},
      {"gRPC client's agent", {{"user-agent", "grpc-go/1.60"}}, "", "grpc-go/1.60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCall fake(c.md);
    ClientInfo info = clientInfoFromContext(fake.call());
    EXPECT_EQ(info.IP, c.ip);
    EXPECT_EQ(info.UserAgent, c.agent);
  }
  // A Call without metadata must give empty fields and not dereference the null pointer.
  ClientInfo none = clientInfoFromContext(Call{});
  EXPECT_EQ(none.IP, "");
  EXPECT_EQ(none.UserAgent, "");
}

}  // namespace
}  // namespace hollowmark::app
