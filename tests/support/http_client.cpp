/*
 * Sends blocking HTTP requests through one libcurl easy handle and collects each answer in an
 * HttpResponse. Do configures the handle from scratch, and while curl_easy_perform runs, libcurl
 * calls OnBody and OnHeader to fill in the body and headers. An HTTP error status is returned like
 * any other; only a failed transfer throws.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>

namespace hollowmark::testing {
namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning a different count would make libcurl abort the transfer.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  size_t colon = line.find(':');
  // A status line such as HTTP/1.1 200 OK and the closing blank line have no colon and are
  // skipped. "Content-Type: text/html" is stored as content-type with the value text/html.
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    (*headers)[name] = std::string(value);
  }
  return size * n;
}

}  // namespace

HttpClient::HttpClient(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpResponse HttpClient::Do(std::string_view method, std::string_view path, std::string_view body,
                            const std::vector<std::string>& headers) {
  CURL* c = static_cast<CURL*>(curl_);
  // Drops the previous request's options, such as its body or NOBODY, but keeps the live
  // connection for reuse.
  curl_easy_reset(c);
  HttpResponse out;
  std::string url = base_ + std::string(path);
  std::string verb(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  // CUSTOMREQUEST changes only the verb; without NOBODY libcurl would wait for a body that a HEAD
  // answer does not carry.
  if (verb == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    // libcurl keeps this pointer without copying, so body has to outlive the perform call. The
    // size is passed because a string_view need not end in a NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(c);
  // The list must last until the transfer ends; freeing it before the check releases it on failure
  // too.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

}  // namespace hollowmark::testing
