/*
 * Runs an HTTP server on the loopback address for tests and recomputes the AWS Signature Version 4
 * of a request from the bytes received. Each request is copied into a record, shown to the test's
 * callback, stored, then answered or parked. Handlers run on the server's threads, so the record
 * and the parked replies share one mutex. The signature check touches no server state: it takes
 * one record and returns the first mismatch as text.
 */
#include "internal/platform/s3/fake_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <iterator>

#include <boost/algorithm/hex.hpp>

namespace hollowmark::platform::s3::testing {

namespace bh = http::beast_http;

namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

// Returns the 32 raw bytes, not hex, because each result serves as the key of the next step in the
// signing chain.
std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return Hex(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

std::string VerifySignature(const Seen& r, const std::string& key_id, const std::string& secret,
                            const std::string& region) {
  // A missing header reads as an empty string, so it shows up as a mismatch in a later check.
  auto at = [&r](const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
  };
  std::string auth = at("authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
  if (!auth.starts_with(prefix)) return "no SigV4 Authorization: " + auth;
  size_t c = auth.find(", SignedHeaders="), s = auth.find(", Signature=");
  if (c == std::string::npos || s == std::string::npos) return "malformed: " + auth;
  std::string credential = auth.substr(prefix.size(), c - prefix.size());
  // 16 is the length of ", SignedHeaders=" and 12 below that of ", Signature=".
  std::string signed_names = auth.substr(c + 16, s - c - 16);
  std::string signature = auth.substr(s + 12);
  std::string date = at("x-amz-date");
  std::string scope = date.substr(0, 8) + "/" + region + "/s3/aws4_request";
  if (credential != key_id + "/" + scope) return "credential " + credential;
  // The canonical request below takes the hash from the header, so this comparison is what ties
  // the signature to the body.
  if (at("x-amz-content-sha256") != Sha256Hex(r.body)) return "payload hash does not match the body";
  // The canonical request, built from what arrived.
  std::string canonical = r.method + "\n" + r.target + "\n\n", names = signed_names + ";";
  // The semicolon added to names ends the last one too: "host;x-amz-date" gives b=0, e=4, then
  // b=5, e=15. Headers are taken in the order the client listed them.
  for (size_t b = 0, e; (e = names.find(';', b)) != std::string::npos; b = e + 1) {
    std::string name = names.substr(b, e - b);
    canonical += name + ":" + at(name) + "\n";
  }
  canonical += "\n" + signed_names + "\n" + at("x-amz-content-sha256");
  std::string string_to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + Sha256Hex(canonical);
  // The signing key is chained from the secret through day, region, service and a fixed
  // terminator.
  std::string key = HmacSha256("AWS4" + secret, date.substr(0, 8));
  for (std::string_view part : {std::string_view(region), std::string_view("s3"), std::string_view("aws4_request")}) {
    key = HmacSha256(key, part);
  }
  if (Hex(HmacSha256(key, string_to_sign)) != signature) {
    return "signature does not match";
  }
  // A signature can match while leaving a header out, so the required names are looked up
  // separately.
  for (std::string must : {"host", "x-amz-content-sha256", "x-amz-date"}) {
    if (names.find(must + ";") == std::string::npos) return must + " is not signed";
  }
  return "";
}

http::Response Ok(std::string body) {
  // 11 is Beast's number for HTTP/1.1.
  http::Response r{bh::status::ok, 11};
  r.body() = std::move(body);
  return r;
}

http::Response XmlError(bh::status status, const std::string& code, const std::string& message) {
  http::Response r{status, 11};
  r.set(bh::field::content_type, "application/xml");
  // Code and message go in unescaped, so a test can pass entities for the client to decode.
  r.body() = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
             "</Message><Resource>/x</Resource></Error>";
  return r;
}

FakeStore::FakeStore(Answer answer) : answer_(std::move(answer)) {
  http::Options o;
  o.host = "127.0.0.1";
  o.threads = 4;
  server_ = std::make_unique<http::Server>(o, [this](http::Request&& req, const http::Peer& peer, http::Reply reply) {
    Seen s{std::string(req.method_string()), std::string(req.target()), req.body(), {}, peer.port};
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      s.headers[name] = std::string(f.value());
    }
    // Called without the lock, so calls may overlap and the callback may itself use Requests().
    std::optional<http::Response> res = answer_(s);
    std::lock_guard lock(mu_);
    // Stored before the reply goes out, so a client holding its answer finds its request recorded.
    seen_.push_back(s);
    if (res) {
      res->prepare_payload();
      reply(std::move(*res));
    } else {
      parked_.push_back(std::move(reply));
    }
  });
  (void)server_->Listen();
  thread_ = std::thread([this] { server_->Serve(); });
}

FakeStore::~FakeStore() {
  {
    // The lock is released before join, as a handler still running may need it.
    std::lock_guard lock(mu_);
    for (auto& r : parked_) r(http::Response{bh::status::internal_server_error, 11});
    // A reply holds its connection, which must go before the server's I/O context.
    parked_.clear();
  }
  server_->Stop();
  thread_.join();
}

std::string FakeStore::Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

std::vector<Seen> FakeStore::Requests() {
  // Copies under the lock, so the caller's list stays fixed while requests arrive.
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace hollowmark::platform::s3::testing
