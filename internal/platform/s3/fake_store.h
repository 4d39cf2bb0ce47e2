#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/http/http.h"

// For tests: a small S3 endpoint in process that records every request as it
// arrived on the wire and answers as the test says, and an independent check
// of the Signature Version 4 that a request carries.
namespace hollowmark::platform::s3::testing {

struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
  uint16_t port = 0;                           // the client's side of the connection
};

// "" when `r` is signed with this key pair for `region` and service "s3",
// with host, x-amz-date and x-amz-content-sha256 (the body's hash) signed;
// else what is wrong. Worked out from what arrived, apart from the client.
std::string VerifySignature(const Seen& r, const std::string& key_id, const std::string& secret,
                            const std::string& region = "ru-1");
// The lower-case hex SHA-256 of `data`, as x-amz-content-sha256 carries it.
std::string Sha256Hex(std::string_view data);

http::Response Ok(std::string body = {});
http::Response XmlError(http::beast_http::status status, const std::string& code, const std::string& message);

// Serves on 127.0.0.1 from construction to destruction; thread-safe.
class FakeStore {
 public:
  // Called for every request, on an I/O thread; nullopt leaves the request
  // unanswered until the store goes.
  using Answer = std::function<std::optional<http::Response>(const Seen&)>;

  explicit FakeStore(Answer answer);
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  std::string Url() const;
  std::vector<Seen> Requests();

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;          // GUARDED_BY(mu_)
  std::vector<http::Reply> parked_;  // GUARDED_BY(mu_)
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace hollowmark::platform::s3::testing
