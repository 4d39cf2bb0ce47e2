#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"

// A small client of the S3 API on libcurl: path-style addressing under one
// endpoint, requests signed with AWS Signature Version 4 (service "s3") by
// libcurl itself (CURLOPT_AWS_SIGV4).
namespace hollowmark::platform::s3 {

struct Options {
  // Base address, "http://127.0.0.1:4568" or with a path; empty: AWS's own
  // endpoint of the region.
  std::string endpoint;
  // Both empty: requests go unsigned. Never logged or put into errors.
  std::string access_key_id;
  std::string secret_access_key;
  std::string region = "ru-1";
  // For https endpoints: the CA bundle to trust (libcurl itself ignores
  // SSL_CERT_FILE); empty: libcurl's default.
  std::string ca_file;
};

// The store could not be reached (no connection, no answer in time) or
// answered with a server error (5xx): worth trying again later. Errors of
// that kind wrap it (errors::Is); their texts are their own.
inline const Error ErrUnavailable("s3: the store is unavailable");

// An answer of the store that is no success: the error's text holds the
// operation, the HTTP status, the store's Code and Message; Code() is the
// store's Code ("NoSuchKey"), or "NotFound"/"HTTP <status>" for a body-less
// answer. Transport failures have no code; they and 5xx answers are
// ErrUnavailable. A deadline or cancellation of the context ends the text
// with "context deadline exceeded" / "context canceled".
//
// One client serves any number of threads at once; it keeps a pool of libcurl
// handles, so connections to the store are reused across calls.
class Client {
 public:
  // Checks the options: a key identifier needs its secret and the other way
  // round; the endpoint must be an absolute http or https URL.
  static Result<std::unique_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates the bucket; no location constraint or other settings.
  Result<void> CreateBucket(Context& ctx, std::string_view bucket);
  // Success when the bucket exists and these credentials may use it.
  Result<void> HeadBucket(Context& ctx, std::string_view bucket);
  // Stores `body` under `key`. With `if_absent` the request carries
  // If-None-Match: *, and a store that honours it answers an existing key with
  // the code "PreconditionFailed" instead of replacing it. An empty key, "."
  // or ".." is refused before anything is sent.
  Result<void> PutObject(Context& ctx, std::string_view bucket, std::string_view key, std::string_view body,
                         std::string_view content_type, bool if_absent = false);
  // Whether an object of that key exists.
  Result<bool> HeadObject(Context& ctx, std::string_view bucket, std::string_view key);
  // The whole content of the object.
  Result<std::string> GetObject(Context& ctx, std::string_view bucket, std::string_view key);

 private:
  struct Request;
  struct Response {
    long status = 0;
    std::string body;
  };
  explicit Client(Options options) : options_(std::move(options)) {}
  Result<Response> Do(Context& ctx, const Request& req);
  void* Acquire();
  void Release(void* handle);

  Options options_;
  std::string origin_;     // scheme://authority
  std::string base_path_;  // the endpoint's encoded path, no "/" at the end
  bool https_ = false;
  std::mutex mu_;
  std::vector<void*> idle_;  // GUARDED_BY(mu_): easy handles with their live connections
};

}  // namespace hollowmark::platform::s3
