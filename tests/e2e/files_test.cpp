// Pictures over REST and gRPC, against the real server and the test stack's
// object store (s3rver).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <grpcpp/grpcpp.h>

#include "internal/platform/base64/base64.h"
#include "main.grpc.pb.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_grpc.h"
#include "tests/support/e2e_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace hollowmark {
namespace {

namespace json = boost::json;
namespace pb = ::ferrule::hollowmark_server;
using testing::HttpClient;
using testing::HttpResponse;
using testing::ServerProcess;
using testing::Stub;
using namespace std::chrono_literals;

// Each server is given up to WaitForLog's limit to print this text. Requests sent earlier could
// meet a port nobody listens on yet.
constexpr char kServing[] = "Serving docs on";
// Bytes that text handling would break: NUL, high bytes, CR LF.
const std::string kPicture("\x89PNG\r\n\x1a\n\0\xff\xfe data", 17);

// Maps an unset variable to an empty string, because building a std::string from a null pointer is
// undefined. Callers therefore cannot tell unset from empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Token() { return testing::MintToken(1, "author@example.org", {"user"}); }

HttpResponse RestUpload(HttpClient& http, const std::string& name, const std::string& data) {
  json::object body{{"filename", name}, {"data", platform::base64::Encode(data, platform::base64::Alphabet::kStandard, true)}};
  return http.Do("POST", "/api/files/upload", json::serialize(body), {testing::BearerHeader(Token())});
}

// The stored name, or "error: <text>".
std::string RestUploadName(HttpClient& http, const std::string& name, const std::string& data) {
  HttpResponse r = RestUpload(http, name, data);
  // A refused call is reported by its status alone; its body need not have the two fields read
  // below.
  if (r.status != 200) return "status " + std::to_string(r.status);
  json::value v = json::parse(r.body);
  std::string error(v.at("error").as_string());
  return error.empty() ? std::string(v.at("filename").as_string()) : "error: " + error;
}

std::string GrpcUploadName(pb::HollowmarkServer::Stub& stub, const std::string& name, const std::string& data) {
  grpc::ClientContext ctx;
  testing::Authorize(ctx, Token());
  pb::UploadFileReq req;
  req.set_filename(name);
  req.set_data(data);
  pb::UploadFileRsp rsp;
  grpc::Status st = stub.UploadFile(&ctx, req, &rsp);
  if (!st.ok()) return "status " + std::to_string(st.error_code());
  return rsp.error().empty() ? rsp.filename() : "error: " + rsp.error();
}

// A download always succeeds as a call; what it answers.
google::api::HttpBody GrpcDownload(const std::string& name, std::unique_ptr<pb::HollowmarkServer::Stub> stub = Stub()) {
  grpc::ClientContext ctx;
  pb::DownloadFileReq req;
  req.set_filename(name);
  google::api::HttpBody body;
  grpc::Status st = stub->DownloadFile(&ctx, req, &body);
  // ASSERT_TRUE would not compile in a function that returns a value, so a failed call is recorded
  // and an empty body goes back to the test.
  EXPECT_TRUE(st.ok()) << st.error_message();
  return body;
}

// The object names in `bucket`, straight from the store.
std::set<std::string> Keys(const std::string& bucket) {
  HttpClient store(Env("S3_HOST"));
  HttpResponse r = store.Do("GET", "/" + bucket);
  EXPECT_EQ(r.status, 200) << r.body;
  std::set<std::string> keys;
  std::regex key("<Key>([^<]*)</Key>");
  // The iterators point into r.body, so the response has to outlive the loop. Group 1 is the text
  // between the tags, exactly as the XML spells it.
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), key), end; it != end; ++it) keys.insert((*it)[1]);
  return keys;
}

class Files : public testing::StackSuite<Files> {
 public:
  // A bucket of its own, so that names are free when the suite starts.
  static testing::ServerStack::Env Settings() { return {{"S3_BUCKET", bucket_}}; }

 protected:
  inline static const std::string bucket_ = "files-" + std::to_string(getpid());
  HttpClient http_;
};

TEST_F(Files, RoundTripOverRestAndGrpc) {
  // The Cyrillic letters become Latin, capitals become small, the space becomes an underscore and
  // the dot disappears: "Фото 1.PNG" turns into "foto_1png".
  EXPECT_EQ(RestUploadName(http_, "Фото 1.PNG", kPicture), "foto_1png");
  HttpResponse got = http_.Do("GET", "/api/files/foto_1png");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kPicture);
  // The stored name has no extension left.
  EXPECT_EQ(got.headers["content-type"], "application/octet-stream");

  // The object was uploaded over REST, so this also shows that both transports read the same
  // store.
  google::api::HttpBody body = GrpcDownload("foto_1png");
  EXPECT_EQ(body.content_type(), "application/octet-stream");
  EXPECT_EQ(body.data(), kPicture);

  // Uploading takes a token; downloading does not.
  EXPECT_EQ(http_.Do("POST", "/api/files/upload", R"({"filename":"x","data":""})").status, 401);
}

TEST_F(Files, NamesThatTransliterateAlikeAllStay) {
  auto stub = Stub();
  EXPECT_EQ(RestUploadName(http_, "a b.png", "first"), "a_bpng");
  // "A_B.PNG" reduces to the same "a_bpng" as the name before it, so it gets the suffix _2. The
  // numbering is shared between REST and gRPC.
  EXPECT_EQ(GrpcUploadName(*stub, "A_B.PNG", "second"), "a_bpng_2");
  EXPECT_EQ(http_.Do("GET", "/api/files/a_bpng").body, "first");
  EXPECT_EQ(http_.Do("GET", "/api/files/a_bpng_2").body, "second");

  // Sent at the same moment, half over REST and half over gRPC.
  constexpr int kUploads = 8;
  // Holds every thread until its client and stub exist, so that the uploads overlap instead of
  // running one after another.
  std::barrier start(kUploads);
  // Sized in advance: each thread writes only its own element, so no lock is needed, and the
  // results are read after the joins.
  std::vector<std::string> names(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop changes it while threads run; everything
    // else is shared by reference.
    threads.emplace_back([&, i] {
      HttpClient http;
      auto own_stub = Stub();
      std::string data = "content " + std::to_string(i);
      start.arrive_and_wait();
      names[i] = i % 2 == 0 ? RestUploadName(http, "Гонка!.png", data) : GrpcUploadName(*own_stub, "ГОНКА.PNG", data);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  std::set<std::string> want{"gonkapng"};
  // The first upload keeps the plain name and numbering begins at 2, so eight uploads give
  // "gonkapng" and "gonkapng_2" to "gonkapng_8". A name handed out twice would leave the set of
  // results too small.
  for (int n = 2; n <= kUploads; ++n) want.insert("gonkapng_" + std::to_string(n));
  EXPECT_EQ(distinct, want);
  for (int i = 0; i < kUploads; ++i) {
    // Distinct names alone would not show that no upload overwrote another, so each name must
    // still return its own thread's content.
    EXPECT_EQ(http_.Do("GET", "/api/files/" + names[i]).body, "content " + std::to_string(i)) << names[i];
  }
}

TEST_F(Files, NameEmptyAfterTransliterationStoresNothing) {
  // Other tests leave objects in the shared bucket, so the check compares the listing before and
  // after instead of expecting an empty one.
  std::set<std::string> before = Keys(bucket_);
  std::string rest = RestUploadName(http_, "!!!", "x");
  EXPECT_TRUE(rest.starts_with("error: ")) << rest;
  auto stub = Stub();
  std::string grpc = GrpcUploadName(*stub, "???", "x");
  EXPECT_TRUE(grpc.starts_with("error: ")) << grpc;
  EXPECT_EQ(Keys(bucket_), before);
}

TEST_F(Files, MissingNameIsAnEmptyAnswer) {
  HttpResponse r = http_.Do("GET", "/api/files/no-such-file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["content-type"], "");

  // A serialized size of zero covers the content type and the data at once: no field of the
  // message is set.
  EXPECT_EQ(GrpcDownload("no-such-file").ByteSizeLong(), 0u);
}

TEST_F(Files, UploadsOverTheMessageLimitAreRefusedBeforeAnyHandler) {
  std::set<std::string> before = Keys(bucket_);
  // 4194305 is 4 * 1024 * 1024 + 1, so the data alone is one byte over 4 MiB. HTTP 429 is the REST
  // form of the RESOURCE_EXHAUSTED expected from gRPC below.
  EXPECT_EQ(RestUpload(http_, "big", std::string(4194305, 'b')).status, 429);
  auto stub = Stub();
  EXPECT_EQ(GrpcUploadName(*stub, "big", std::string(4194305, 'b')),
            "status " + std::to_string(grpc::StatusCode::RESOURCE_EXHAUSTED));
  EXPECT_EQ(Keys(bucket_), before);

  // Just under the limit goes through, both ways.
  std::string large(4000000, 'l');
  // In base64 these 4000000 bytes grow to 5333336 characters, so passing here shows that the limit
  // is not applied to the JSON text.
  EXPECT_EQ(RestUploadName(http_, "large", large), "large");
  EXPECT_EQ(http_.Do("GET", "/api/files/large").body, large);

  // An object put there by other means, too large for one answer over REST,
  // still reaches a gRPC client that takes larger messages.
  std::string huge(4500000, 'h');
  ASSERT_EQ(HttpClient(Env("S3_HOST")).Do("PUT", "/" + bucket_ + "/huge", huge).status, 200);
  EXPECT_EQ(http_.Do("GET", "/api/files/huge").status, 429);
  grpc::ChannelArguments args;
  // 8 << 20 is 8388608 bytes. A gRPC client accepts 4 MiB by default and would itself refuse the
  // 4500000-byte answer.
  args.SetMaxReceiveMessageSize(8 << 20);
  auto big_stub = pb::HollowmarkServer::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:8080", grpc::InsecureChannelCredentials(), args));
  EXPECT_EQ(GrpcDownload("huge", std::move(big_stub)).data().size(), huge.size());
}

// A relay between the server and the object store that the test can take
// down: then every connection through it, new or open, is dropped.
class StoreRelay {
 public:
  explicit StoreRelay(int store_port) : store_port_(store_port), listener_(testing::ListenLoopback(64)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StoreRelay() {
    stop_ = true;
    thread_.join();
    for (auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
    close(listener_.fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
  void Down() { down_ = true; }
  void Up() { down_ = false; }

 private:
  void Run() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.fd, POLLIN, 0}};
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0 && !down_) continue;
      if (down_) {
        for (auto& [a, b] : pairs_) {
          close(a);
          close(b);
        }
        pairs_.clear();
      }
      // The pairs polled above; those that ended go after the loop.
      std::vector<std::pair<int, int>> kept;
      for (std::size_t i = 0; i < pairs_.size() && 2 + 2 * i < fds.size(); ++i) {
        auto [a, b] = pairs_[i];
        if (Pump(fds[1 + 2 * i], b, buf) && Pump(fds[2 + 2 * i], a, buf)) {
          kept.emplace_back(a, b);
        } else {
          close(a);
          close(b);
        }
      }
      pairs_ = std::move(kept);
      if (fds[0].revents & POLLIN) Accept();
    }
  }
  void Accept() {
    int client = accept(listener_.fd, nullptr, nullptr);
    if (client < 0) return;
    if (down_) return void(close(client));
    int store = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(store_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(store, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client);
      close(store);
      return;
    }
    pairs_.emplace_back(client, store);
  }
  // Moves what `from` has to `to`; false once either side has ended.
  static bool Pump(const pollfd& from, int to, std::vector<char>& buf) {
    if (!(from.revents & (POLLIN | POLLHUP | POLLERR))) return true;
    ssize_t n = recv(from.fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = send(to, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  const int store_port_;
  const testing::LoopbackListener listener_;
  std::atomic<bool> down_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // client, store; on the relay's thread
  std::thread thread_;
};

// While the store is down a download answers UNAVAILABLE (REST 503, to come
// back later and keep nothing meanwhile), never the empty answer of a missing
// file; once it is back the picture is there again.
TEST(FilesOutage, ADownloadWhileTheStoreIsDownIsUnavailableNotEmpty) {
  testing::TestDatabase db = testing::TestDatabase::Create();
  const std::string store = Env("S3_HOST");
  StoreRelay relay(std::stoi(store.substr(store.rfind(':') + 1)));
  auto env = testing::ServerEnv(db.Url());
  env["S3_HOST"] = relay.Url();
  env["S3_BUCKET"] = "outage-" + std::to_string(getpid());  // its own, so that the name is free
  ServerProcess server({.env = env});
  ASSERT_TRUE(server.WaitForLog(kServing)) << server.Log();
  HttpClient http;
  ASSERT_EQ(RestUploadName(http, "outage.png", kPicture), "outagepng");
  ASSERT_EQ(http.Do("GET", "/api/files/outagepng").body, kPicture);

  relay.Down();
  for (const char* name : {"outagepng", "no-such-file"}) {
    SCOPED_TRACE(name);
    HttpResponse r = http.Do("GET", std::string("/api/files/") + name);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.headers["retry-after"], "1");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(json::parse(r.body).at("message"), "хранилище файлов временно недоступно");
    grpc::ClientContext ctx;
    pb::DownloadFileReq req;
    req.set_filename(name);
    google::api::HttpBody body;
    grpc::Status st = Stub()->DownloadFile(&ctx, req, &body);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "хранилище файлов временно недоступно");
  }

  // Back: the store's connections are made again as calls come.
  relay.Up();
  HttpResponse back;
  for (int i = 0; i < 100 && back.status != 200; ++i) {
    back = http.Do("GET", "/api/files/outagepng");
    if (back.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, kPicture);
  EXPECT_EQ(http.Do("GET", "/api/files/no-such-file").status, 200);  // missing, as before
}

// Start-up against stores that fail in different ways.
class FilesStartUp : public ::testing::Test {
 protected:
  // A database for each test and no shared server, since these tests start and stop servers
  // themselves.
  testing::TestDatabase db_ = testing::TestDatabase::Create();
};

TEST_F(FilesStartUp, AStoreThatFailsEndsStartUp) {
  // Connections complete in the backlog and are never answered.
  const testing::LoopbackListener silent = testing::ListenLoopback(16);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // the pattern of the error in the log line
  } cases[] = {
      {"unreachable", {{"S3_HOST", "http://127.0.0.1:" + std::to_string(testing::FreePort())}},
       "s3: CreateBucket \"hollowmark\": .*[Cc]onnect.*"},
      {"never answers", {{"S3_HOST", "http://127.0.0.1:" + std::to_string(silent.port)}},
       "s3: CreateBucket \"hollowmark\": context deadline exceeded"},
      {"key without secret", {{"S3_PASSWORD", ""}}, "s3: an access key identifier needs its secret access key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testing::ServerEnv(db_.Url());
    env["S3_BUCKET"] = "hollowmark";
    // The case's settings go in last so that they win over the common ones.
    for (const auto& [k, v] : c.env) env[k] = v;
    auto started = std::chrono::steady_clock::now();
    ServerProcess server({.env = env});
    EXPECT_EQ(server.WaitExit(), 1) << server.Log();
    auto took = std::chrono::steady_clock::now() - started;
    // regex_match has to cover the whole log, so this also checks that the failing server printed
    // this one line and nothing else.
    std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Unable to create connection rustfs: " + c.error + "\n");
    EXPECT_TRUE(std::regex_match(server.Log(), line)) << server.Log();
    if (std::string(c.name) == "never answers") {
      // The lower bound shows that the server really waited for its deadline; the upper one leaves
      // room for process start-up on a slow machine.
      EXPECT_GE(took, 3s);
      EXPECT_LT(took, 8s);
    }
  }
  // The listener stays open until the loop ends, because closing it earlier would turn the silent
  // store into an unreachable one.
  close(silent.fd);
}

TEST_F(FilesStartUp, RestartFindsItsBucketAndTheDefaultPicture) {
  // The stack's bucket was made before; a new one is made by the first start.
  std::string fresh = "restart-" + std::to_string(getpid());
  // Three starts: on the stack's bucket, on a name not used before, and on that same name again,
  // when the bucket already exists. Each server is destroyed at the end of its round, which frees
  // the port for the next.
  for (std::string bucket : {Env("S3_BUCKET"), fresh, fresh}) {
    SCOPED_TRACE(bucket);
    auto env = testing::ServerEnv(db_.Url());
    env["S3_BUCKET"] = bucket;
    ServerProcess server({.env = env});
    ASSERT_TRUE(server.WaitForLog(kServing)) << server.Log();
    // For the new bucket a completed start is the whole check; the picture is looked for only in
    // the stack's bucket.
    if (bucket == fresh) continue;
    HttpClient http;
    HttpResponse r = http.Do("GET", "/api/files/question.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "image/png");
    EXPECT_TRUE(r.body.starts_with("\x89PNG\r\n\x1a\n")) << r.body.size();
  }
}

}  // namespace
}  // namespace hollowmark
