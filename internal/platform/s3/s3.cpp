#include "internal/platform/s3/s3.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <utility>

#include <boost/algorithm/hex.hpp>
#include <boost/url/parse.hpp>

#include "internal/platform/fiber/fiber.h"

namespace hollowmark::platform::s3 {

// Holds views of the caller's arguments, which suffices because Do finishes the transfer before it
// returns.
struct Client::Request {
  const char* op;  // the S3 API's name of the operation, for errors
  std::string method;
  std::string_view bucket;
  std::string_view key;
  // Tells an object operation with an empty key, which Do refuses, from a bucket operation.
  // Without it, a put to the key "" would address the bucket itself.
  bool has_key = false;
  std::string_view body;
  std::string_view content_type;
  bool if_absent = false;
};

namespace {

// Idle handles kept beyond this are closed.
constexpr size_t kMaxIdle = 256;
// A picture in one or two reads rather than libcurl's 16 KiB steps: a third
// less CPU per 100 KiB download, at 128 KiB per pooled handle.
constexpr long kReadBuffer = 128 << 10;
// Without a deadline from the caller, a store that cannot be reached or stops
// sending still frees the call: 10 s to connect, 60 s without a byte.
constexpr long kConnectLimitMs = 10'000;
constexpr long kStallLimitS = 60;

using namespace std::chrono_literals;

std::once_flag curl_init;

// Decides by the clock alone: a context that was cancelled and is also past its deadline is
// reported as late.
Error ContextFailure(const std::string& what, const Context& ctx) {
  bool late = ctx.Deadline() && Context::Clock::now() >= *ctx.Deadline();
  return Error(what + (late ? ": context deadline exceeded" : ": context canceled"));
}

// The body's hash as x-amz-content-sha256 carries it, lower-case hex.
std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  std::string out;
  boost::algorithm::hex_lower(md.begin(), md.end(), std::back_inserter(out));
  return out;
}

// S3's URI encoding of a path segment: every byte but A-Z a-z 0-9 - _ . ~ as
// %XX (upper-case hex), "/" included.
std::string UriEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// The text of <tag>...</tag> in an error document, entities decoded.
std::string XmlField(std::string_view doc, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t b = doc.find(open);
  if (b == std::string_view::npos) return {};
  b += open.size();
  size_t e = doc.find(close, b);
  if (e == std::string_view::npos) return {};
  std::string_view raw = doc.substr(b, e - b);
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // One pass from left to right that never looks at its own output again: "&amp;lt;" becomes
  // "&lt;", not "<". Entities outside the table, numeric ones among them, stay as they are.
  for (size_t i = 0; i < raw.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (raw.substr(i, entity.size()) == entity) {
        out.push_back(c);
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(raw[i++]);
  }
  return out;
}

// Appends one piece of the response body. libcurl takes a return value other than the size it
// passed as a failed write and ends the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t Nothing(char*, size_t, size_t, void*) { return 0; }

// libcurl calls this during the transfer, also while no data moves. A result of 1 ends it with
// CURLE_ABORTED_BY_CALLBACK, which Do reports as the context's failure.
int Progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

// Checks the key as a whole. One such as "a/.." passes, since its slash is sent as %2F and the key
// remains a single path segment.
bool BadKey(std::string_view key) { return key.empty() || key == "." || key == ".."; }

}  // namespace

Result<std::unique_ptr<Client>> Client::New(Options options) {
  if (options.access_key_id.empty() != options.secret_access_key.empty()) {
    return Fail(options.access_key_id.empty() ? "s3: a secret access key needs its access key identifier"
                                              : "s3: an access key identifier needs its secret access key");
  }
  std::string endpoint = options.endpoint.empty() ? "https://s3." + options.region + ".amazonaws.com" : options.endpoint;
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->encoded_host().empty() ||
      url->has_query() || url->has_fragment()) {
    return Fail("s3: the endpoint \"" + endpoint + "\" is not an absolute http or https URL");
  }
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<Client> c(new Client(std::move(options)));
  c->https_ = url->scheme() == "https";
  std::string host(url->encoded_host_and_port());
  // Clients send no default port, so none is signed either.
  std::string default_port = c->https_ ? ":443" : ":80";
  if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
  c->base_path_ = std::string(url->encoded_path());
  while (!c->base_path_.empty() && c->base_path_.back() == '/') c->base_path_.pop_back();
  c->origin_ = std::string(url->scheme()) + "://" + host;
  return c;
}

// Takes no lock and closes just the handles in the pool, so no call may still be running.
Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last, so calls made in turn keep to the same connection. A new handle
// is created outside the lock; the result may be null, which Do checks.
void* Client::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

// Gives up the caller's ownership. When the pool is full, the handle is closed after the lock is
// released, so that other calls need not wait for it.
void Client::Release(void* handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<Client::Response> Client::Do(Context& ctx, const Request& req) {
  fiber::MayBlock("the object store's request");
  std::string what = std::string("s3: ") + req.op + " \"" + std::string(req.bucket) +
                     (req.has_key ? "/" + std::string(req.key) : std::string()) + "\"";
  if (req.bucket.empty()) return Fail(what + ": the bucket name is empty");
  if (req.has_key && BadKey(req.key)) return Fail(what + ": the object name is empty or a dot segment");
  if (ctx.Done()) return Fail(ContextFailure(what, ctx));

  std::string path = base_path_ + "/" + UriEncode(req.bucket);
  if (req.has_key) path += "/" + UriEncode(req.key);
  // libcurl signs the request (host, x-amz-date and every header given here)
  // when there are keys; s3rver wants the payload's hash either way. No
  // header is given empty: libcurl would sign what it then leaves out.
  curl_slist* headers = curl_slist_append(nullptr, ("x-amz-content-sha256: " + Sha256Hex(req.body)).c_str());
  if (!req.content_type.empty()) headers = curl_slist_append(headers, ("content-type: " + std::string(req.content_type)).c_str());
  if (req.if_absent) headers = curl_slist_append(headers, "if-none-match: *");

  CURL* h = static_cast<CURL*>(Acquire());
  if (h == nullptr) {
    curl_slist_free_all(headers);
    return Fail(what + ": cannot create a libcurl handle");
  }
  curl_easy_reset(h);  // keeps the live connections
  Response res;
  char errbuf[CURL_ERROR_SIZE] = "";
  std::string url = origin_ + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // a key is never resolved into another path
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<const Context*>(&ctx));
  if (!options_.access_key_id.empty()) {
    const std::string sigv4 = "aws:amz:" + options_.region + ":s3";
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());  // copied by libcurl
    curl_easy_setopt(h, CURLOPT_USERNAME, options_.access_key_id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options_.secret_access_key.c_str());
  }
  if (req.method == "PUT" && !req.body.empty()) {
    // A body libcurl holds itself, sent again whole when a reused connection
    // died under it; no form content type beside ours, and no wait for a
    // 100-continue that bodies over 1 MiB ask for.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  } else if (req.method == "PUT") {
    // An upload of nothing: a Content-Length of 0 and no content type at all.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, Nothing);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  if (https_ && !options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallLimitS);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  Release(h);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    // libcurl's clock may fire a little before the deadline's.
    bool deadline_reached = ctx.Deadline() && Context::Clock::now() + 20ms >= *ctx.Deadline();
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_reached) return Fail(what + ": context deadline exceeded");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(ContextFailure(what, ctx));
    return std::unexpected(
        Error::Wrap(what + ": " + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)), ErrUnavailable));
  }
  if (res.status >= 200 && res.status < 300) return res;
  std::string code = XmlField(res.body, "Code");
  std::string message = XmlField(res.body, "Message");
  if (code.empty()) code = res.status == 404 ? "NotFound" : "HTTP " + std::to_string(res.status);
  std::string text = what + ": " + std::to_string(res.status) + " " + code;
  if (!message.empty()) text += ": " + message;
  if (res.status >= 500) return std::unexpected(Error::Wrap(text, ErrUnavailable, code));
  return std::unexpected(Error(text, code));
}

Result<void> Client::CreateBucket(Context& ctx, std::string_view bucket) {
  HM_RETURN_IF_ERROR(Do(ctx, {.op = "CreateBucket", .method = "PUT", .bucket = bucket}));
  return {};
}

Result<void> Client::HeadBucket(Context& ctx, std::string_view bucket) {
  HM_RETURN_IF_ERROR(Do(ctx, {.op = "HeadBucket", .method = "HEAD", .bucket = bucket}));
  return {};
}

Result<void> Client::PutObject(Context& ctx, std::string_view bucket, std::string_view key, std::string_view body,
                               std::string_view content_type, bool if_absent) {
  HM_RETURN_IF_ERROR(Do(ctx, {.op = "PutObject", .method = "PUT", .bucket = bucket, .key = key, .has_key = true,
                              .body = body, .content_type = content_type, .if_absent = if_absent}));
  return {};
}

Result<bool> Client::HeadObject(Context& ctx, std::string_view bucket, std::string_view key) {
  auto r = Do(ctx, {.op = "HeadObject", .method = "HEAD", .bucket = bucket, .key = key, .has_key = true});
  // A missing bucket also answers HEAD with 404, so it too gives false. Other failures, a refusal
  // or a lost connection for instance, are passed on and not taken for absence.
  if (!r && r.error().Code() == "NotFound") return false;
  if (!r) return std::unexpected(r.error());
  return true;
}

Result<std::string> Client::GetObject(Context& ctx, std::string_view bucket, std::string_view key) {
  HM_ASSIGN_OR_RETURN(Response res, Do(ctx, {.op = "GetObject", .method = "GET", .bucket = bucket, .key = key,
                                             .has_key = true}));
  return std::move(res.body);
}

}  // namespace hollowmark::platform::s3
