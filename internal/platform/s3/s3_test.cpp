// The client against a small in-process store that records every request,
// checks its signature from what arrived on the wire and answers as told.
#include "internal/platform/s3/s3.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/platform/s3/fake_store.h"

namespace hollowmark::platform::s3 {
namespace {

namespace bh = http::beast_http;
using namespace std::chrono_literals;
using testing::FakeStore;
using testing::Ok;
using testing::Seen;
using testing::Sha256Hex;
using testing::XmlError;

constexpr char kKey[] = "AKIDTEST";
constexpr char kSecret[] = "secret/for+tests";

// Checks against the pair that NewClient signs with by default; an empty result means that the
// signature holds.
std::string VerifySignature(const Seen& r) { return testing::VerifySignature(r, kKey, kSecret); }

// A rejected configuration fails the test here and gives null.
std::unique_ptr<Client> NewClient(const std::string& endpoint, std::string key = kKey, std::string secret = kSecret) {
  auto c = Client::New({.endpoint = endpoint, .access_key_id = std::move(key), .secret_access_key = std::move(secret)});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// The fixture's check against the worked examples of AWS's documentation,
// so that it vouches for what libcurl signs.
TEST(FakeStore, VerifiesTheDocumentedSignatures) {
  const std::string empty = Sha256Hex(""), body = "Welcome to Amazon S3.";
  const std::string sig = "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, ";
  Seen get{"GET", "/test.txt", "", {{"host", "examplebucket.s3.amazonaws.com"}, {"range", "bytes=0-9"},
            {"x-amz-content-sha256", empty}, {"x-amz-date", "20130524T000000Z"},
            {"authorization", sig + "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                                    "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}}};
  Seen put{"PUT", "/test%24file.text", body, {{"host", "examplebucket.s3.amazonaws.com"},
            {"date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-date", "20130524T000000Z"},
            {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", Sha256Hex(body)},
            {"authorization", sig + "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
                                    "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"}}};
  Seen other_range = get, other_body = put;
  other_range.headers["range"] = "bytes=0-10";
  other_body.body = "Welcome to Amazon S4.";
  const std::pair<const Seen*, std::string> cases[] = {{&get, ""},
                                                       {&put, ""},
                                                       {&other_range, "signature does not match"},
                                                       {&other_body, "payload hash does not match the body"}};
  for (const auto& [seen, want] : cases) {
    EXPECT_EQ(testing::VerifySignature(*seen, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                       "us-east-1"),
              want)
        << seen->method << " " << seen->target;
  }
}

// Makes one call of each operation and then compares what arrived, by position, with the expected
// requests. The endpoint has a path that ends in a slash, so the targets also show that exactly
// one slash comes before the bucket.
TEST(S3Client, SignedPathStyleRequests) {
  FakeStore store([](const Seen& r) { return Ok(r.method == "GET" ? "content" : ""); });
  auto client = NewClient(store.Url() + "/base/");
  Context ctx;
  ASSERT_TRUE(client->CreateBucket(ctx, "pics"));
  ASSERT_TRUE(client->PutObject(ctx, "pics", "a b/ц.png", "\x89PNG\r\n", "image/png", true));
  ASSERT_TRUE(client->HeadBucket(ctx, "pics"));
  auto exists = client->HeadObject(ctx, "pics", "k");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto got = client->GetObject(ctx, "pics", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "content");

  auto seen = store.Requests();
  ASSERT_EQ(seen.size(), 5u);
  // In the order of the calls above. In the second target the space is %20, the slash inside the
  // key %2F, and the Cyrillic letter its two UTF-8 bytes, D1 and 86.
  const std::pair<std::string, std::string> want[] = {{"PUT", "/base/pics"},
                                                      {"PUT", "/base/pics/a%20b%2F%D1%86.png"},
                                                      {"HEAD", "/base/pics"},
                                                      {"HEAD", "/base/pics/k"},
                                                      {"GET", "/base/pics/k"}};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, want[i].first);
    EXPECT_EQ(seen[i].target, want[i].second);
    EXPECT_EQ(VerifySignature(seen[i]), "");
  }
  // The bucket is created with nothing in the body.
  EXPECT_EQ(seen[0].body, "");
  // Do suppresses the header when the operation names no content type.
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[1].body, "\x89PNG\r\n");
  EXPECT_EQ(seen[1].headers["content-type"], "image/png");
  EXPECT_EQ(seen[1].headers["if-none-match"], "*");
  // Both are signed, so nobody on the way can drop the condition.
  EXPECT_NE(seen[1].headers["authorization"].find("content-type;host;if-none-match;"), std::string::npos);
  EXPECT_EQ(seen[1].headers.count("expect"), 0u);
}

// Over 1 MiB libcurl asks for a 100-continue, which it neither signs nor waits for.
TEST(S3Client, ALargeBodyIsSignedAndSentWhole) {
  FakeStore store([](const Seen&) { return Ok(); });
  auto client = NewClient(store.Url());
  Context ctx;
  const std::string picture(3 << 20, 'p');
  ASSERT_TRUE(client->PutObject(ctx, "b", "big.png", picture, "image/png"));
  auto seen = store.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(VerifySignature(seen[0]), "");
  EXPECT_TRUE(seen[0].body == picture) << seen[0].body.size() << " bytes";
}

// Two empty keys leave out just the Authorization header; the payload hash is sent all the same.
TEST(S3Client, WithoutKeysNothingIsSigned) {
  FakeStore store([](const Seen&) { return Ok(); });
  auto client = NewClient(store.Url(), "", "");
  Context ctx;
  ASSERT_TRUE(client->PutObject(ctx, "b", "k", "data", "text/plain"));
  auto seen = store.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers["x-amz-content-sha256"], Sha256Hex("data"));
  EXPECT_EQ(seen[0].headers.count("if-none-match"), 0u);
}

TEST(S3Client, SettingsChecks) {
  // New parses and checks without connecting, so an endpoint where nothing listens may still be
  // accepted. The refused ones have half a key pair, lack a scheme or host, use a scheme other
  // than http and https, or carry a query.
  struct Case {
    std::string endpoint, key, secret;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:9", "", "", true},
      {"https://s3.example.org/prefix", "k", "SeCrEt", true},
      {"", "k", "SeCrEt", true},  // the region's AWS endpoint
      {"http://127.0.0.1:9", "k", "", false},
      {"http://127.0.0.1:9", "", "SeCrEt", false},
      {"127.0.0.1:9000", "", "", false},
      {"not a url", "", "", false},
      {"ftp://host/", "", "", false},
      {"/just/a/path", "", "", false},
      {"http://host/?x=1", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = Client::New({.endpoint = c.endpoint, .access_key_id = c.key, .secret_access_key = c.secret});
    EXPECT_EQ(r.has_value(), c.ok) << c.endpoint << " " << c.key << "/" << c.secret;
    // The secret never shows in an error.
    if (!r && !c.secret.empty()) {
      EXPECT_EQ(r.error().Message().find(c.secret), std::string::npos);
    }
  }
}

TEST(S3Client, StoreErrorsCarryStatusCodeAndMessage) {
  FakeStore store([](const Seen& r) -> std::optional<http::Response> {
    if (r.method == "HEAD") return http::Response{r.target.ends_with("/gone") ? bh::status::not_found : bh::status::forbidden, 11};
    return XmlError(bh::status::not_found, "NoSuchKey", "The key &quot;k&quot; &amp; more does not exist.");
  });
  auto client = NewClient(store.Url());
  Context ctx;
  auto got = client->GetObject(ctx, "b", "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), "NoSuchKey");
  EXPECT_EQ(got.error().Message(),
            "s3: GetObject \"b/k\": 404 NoSuchKey: The key \"k\" & more does not exist.");
  auto gone = client->HeadObject(ctx, "b", "gone");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto refused = client->HeadObject(ctx, "b", "other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "HTTP 403");
  EXPECT_FALSE(got.error().Is(ErrUnavailable));
  EXPECT_FALSE(refused.error().Is(ErrUnavailable));
}

// Server errors say the store is down for now, and keep the store's code.
TEST(S3Client, ServerErrorsMeanTheStoreIsUnavailable) {
  FakeStore store([](const Seen& r) -> std::optional<http::Response> {
    if (r.target.ends_with("/slow")) return XmlError(bh::status::service_unavailable, "SlowDown", "Reduce your rate.");
    return http::Response{bh::status::bad_gateway, 11};
  });
  auto client = NewClient(store.Url());
  Context ctx;
  auto slow = client->GetObject(ctx, "b", "slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrUnavailable));
  EXPECT_EQ(slow.error().Code(), "SlowDown");
  EXPECT_EQ(slow.error().Message(), "s3: GetObject \"b/slow\": 503 SlowDown: Reduce your rate.");
  auto gateway = client->HeadObject(ctx, "b", "k");
  ASSERT_FALSE(gateway);
  EXPECT_TRUE(gateway.error().Is(ErrUnavailable));
  EXPECT_EQ(gateway.error().Code(), "HTTP 502");
}

// The store would accept anything, so a failure here can come from the client alone; the empty
// record at the end confirms that no request left it.
TEST(S3Client, BadNamesAreRefusedBeforeAnythingIsSent) {
  FakeStore store([](const Seen&) { return Ok(); });
  auto client = NewClient(store.Url());
  Context ctx;
  for (std::string key : {"", ".", ".."}) {
    auto r = client->PutObject(ctx, "b", key, "data", "text/plain");
    ASSERT_FALSE(r) << key;
    // The refusal names the operation, as errors from the store do.
    EXPECT_NE(r.error().Message().find("PutObject"), std::string::npos);
    EXPECT_FALSE(client->GetObject(ctx, "b", key));
  }
  EXPECT_FALSE(client->CreateBucket(ctx, ""));
  EXPECT_TRUE(store.Requests().empty());
}

TEST(S3Client, UnreachableStoreIsATransportError) {
  int port;
  {
    FakeStore gone([](const Seen&) { return Ok(); });
    port = std::stoi(gone.Url().substr(gone.Url().rfind(':') + 1));
  }
  auto client = NewClient("http://127.0.0.1:" + std::to_string(port));
  Context ctx;
  auto r = client->CreateBucket(ctx, "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "");
  EXPECT_TRUE(r.error().Is(ErrUnavailable));
  EXPECT_NE(r.error().Message().find("s3: CreateBucket \"b\": "), std::string::npos) << r.error().Message();
}

// libcurl ignores SSL_CERT_FILE; the CA file given is the one it loads.
TEST(S3Client, HttpsEndpointsTrustTheGivenCaFile) {
  FakeStore store([](const Seen&) { return Ok(); });
  // Keeps the colon, so it can be appended straight to the host.
  std::string port = store.Url().substr(store.Url().rfind(':'));
  auto client = Client::New({.endpoint = "https://127.0.0.1" + port, .ca_file = "missing-ca-for-test.pem"});
  // Creating the client succeeds although the file does not exist, because the path is handed to
  // libcurl only when a request is made.
  ASSERT_TRUE(client);
  Context ctx;
  auto r = (*client)->GetObject(ctx, "b", "k");
  ASSERT_FALSE(r);
  // The store speaks plain HTTP, so a failure by itself would prove little; the file's name in the
  // text shows that libcurl tried to load it.
  EXPECT_NE(r.error().Message().find("missing-ca-for-test.pem"), std::string::npos) << r.error().Message();
}

TEST(S3Client, DeadlineAndCancellationEndAWaitForAStoreThatNeverAnswers) {
  // With nullopt the store parks each reply, so a call can end only through its context or the
  // client's own limits.
  FakeStore store([](const Seen&) { return std::nullopt; });
  auto client = NewClient(store.Url());

  auto start = std::chrono::steady_clock::now();
  Context timed = Context().WithDeadline(Context::Clock::now() + 300ms);
  auto r = client->GetObject(timed, "b", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "s3: GetObject \"b/k\": context deadline exceeded");
  // Far below the client's stall limit of 60 s, so it was the deadline that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  std::atomic<bool> cancelled{false};
  // Nothing wakes the client when the flag changes: the transfer's progress callback polls the
  // context and finds it done.
  Context cancellable = Context().WithCancel([&cancelled] { return cancelled.load(); });
  std::thread canceller([&cancelled] {
    std::this_thread::sleep_for(200ms);
    cancelled = true;
  });
  start = std::chrono::steady_clock::now();
  r = client->GetObject(cancellable, "b", "k");
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "s3: GetObject \"b/k\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A context already done sends nothing.
  size_t before = store.Requests().size();
  // Do finds this context done before it takes a handle, and the unchanged number of requests
  // shows it.
  Context over = Context().WithDeadline(Context::Clock::now() - 1s);
  EXPECT_EQ(client->GetObject(over, "b", "k").error().Message(), "s3: GetObject \"b/k\": context deadline exceeded");
  EXPECT_EQ(store.Requests().size(), before);
}

// Reads one request (head and a Content-Length body) from `fd`; false at end of stream.
bool ReadRequest(int fd, std::string& head, std::string& body) {
  std::string buf;
  char chunk[65536];
  size_t end;
  // A read may bring part of the head, or the head with some of the body, so the loop goes on
  // until the blank line is there.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, n);
  }
  head = buf.substr(0, end + 4);
  size_t length = 0;
  // 16 is the length of "Content-Length: ". Without that header the body counts as empty.
  if (size_t at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  // What was read beyond the head already belongs to the body. This relies on the client not
  // sending a second request before the first is answered.
  body = buf.substr(end + 4);
  while (body.size() < length) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    body.append(chunk, n);
  }
  return true;
}

// A store whose kept-alive connection dies under the next request: the first
// request on it is answered, the second read whole and left without an
// answer, as when the store closes an idle connection just as it is reused.
TEST(S3Client, ARequestOnAConnectionThatDiedIsSentAgainWhole) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is zero, so the system picks a free one, which getsockname reads back
  // below.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<std::string> bodies;  // of the requests answered
  // Plays the store on two connections, one after the other. It writes `bodies` without a lock;
  // the test reads them after the join.
  std::thread store([&] {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string head, body;
    int first = accept(listener, nullptr, nullptr);
    if (ReadRequest(first, head, body)) {
      bodies.push_back(body);
      (void)write(first, ok.data(), ok.size());
    }
    // Takes in the whole second request but neither records nor answers it. Closing now makes the
    // client lose a reused connection after its body has gone out.
    ReadRequest(first, head, body);
    close(first);
    // The client's second attempt arrives here, on a fresh connection.
    int second = accept(listener, nullptr, nullptr);
    if (ReadRequest(second, head, body)) {
      bodies.push_back(body);
      (void)write(second, ok.data(), ok.size());
    }
    close(second);
  });
  auto client = NewClient("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  // Bounds the test should the request not be sent again.
  Context ctx = Context().WithDeadline(Context::Clock::now() + 10s);
  // Large enough to go out in several pieces, so the repeat has to start from the first byte: if
  // Rewind left the position at the end, the second attempt would have no body to send.
  const std::string picture(300 << 10, 'p');
  ASSERT_TRUE(client->PutObject(ctx, "b", "first", "one", "image/png"));
  auto again = client->PutObject(ctx, "b", "second", picture, "image/png");
  EXPECT_TRUE(again) << again.error().Message();
  // Wakes the store's thread if it still waits in accept because no second connection came;
  // otherwise the join could hang.
  shutdown(listener, SHUT_RDWR);
  store.join();
  close(listener);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "one");
  // Compared with == and reported by size, so that a failure does not print 300 KiB.
  EXPECT_TRUE(bodies[1] == picture) << bodies[1].size() << " bytes";
}

// Counts connections by the client's port recorded with each request: a new connection shows up as
// a new port.
TEST(S3Client, ConnectionsAreReusedAcrossCallsAndThreads) {
  FakeStore store([](const Seen&) { return Ok(std::string(100 << 10, 'x')); });
  auto client = NewClient(store.Url());
  Context ctx;
  // Made in turn before any thread starts, so these are the first ten records. Each call returns
  // its handle to the pool and the next one picks it up.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->GetObject(ctx, "b", "k"));
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own context but shares the client, whose pool is what is under test.
      Context c;
      for (int i = 0; i < 25; ++i) ok += client->GetObject(c, "b", "k").has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * 25);
  std::set<uint16_t> ports;
  auto seen = store.Requests();
  for (size_t i = 0; i < 10; ++i) ports.insert(seen[i].port);
  EXPECT_EQ(ports.size(), 1u);  // one connection for the calls in turn
  for (const auto& s : seen) ports.insert(s.port);
  // At most eight calls run at once, so the pool never needs more than eight handles, and the one
  // from the calls in turn is among them. The 210 requests therefore come from no more than eight
  // ports.
  EXPECT_LE(ports.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace hollowmark::platform::s3
