#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// AWS Signature Version 4 for header-signed requests. Pure functions; safe
// from any thread.
namespace hollowmark::platform::s3 {

std::string Sha256Hex(std::string_view data);
// The raw 32 bytes of HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);

// S3's URI encoding: every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case
// hex); "/" too when `keep_slash` is false.
std::string UriEncode(std::string_view s, bool keep_slash);

// What is signed of a request.
struct SignedRequest {
  std::string method;        // "PUT"
  std::string uri;           // the path as sent, already encoded
  std::string query;         // canonical query string, "" for none
  // Every header to sign, names in any case; values are trimmed and their
  // inner runs of spaces folded as the algorithm asks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // the x-amz-content-sha256 value
};

// The derived key of a credential scope: kSigning of
// HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request").
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
std::string CanonicalRequest(const SignedRequest& req);
// "host;x-amz-date": the lower-cased names, sorted.
std::string SignedHeaders(const SignedRequest& req);
// `amz_date` is "YYYYMMDDTHHMMSSZ"; the scope is "date/region/service/aws4_request".
std::string StringToSign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request);

// The Authorization header value of `req` signed at `amz_date`.
std::string Authorization(const SignedRequest& req, std::string_view access_key_id,
                          std::string_view secret_access_key, std::string_view region, std::string_view service,
                          std::string_view amz_date);

}  // namespace hollowmark::platform::s3
