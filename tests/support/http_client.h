#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmark::testing {

struct HttpResponse {
  long status = 0;
  // Header names in lower case; repeated headers keep their last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

// A blocking HTTP/1.1 client for the tests (libcurl), keeping its connection
// alive between requests. Used by one thread.
class HttpClient {
 public:
  explicit HttpClient(std::string base = "http://127.0.0.1:8090");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `headers` are "Name: value" lines. An empty body sends none.
  HttpResponse Do(std::string_view method, std::string_view path, std::string_view body = {},
                  const std::vector<std::string>& headers = {});

 private:
  std::string base_;
  void* curl_;
};

}  // namespace hollowmark::testing
