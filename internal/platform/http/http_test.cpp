#include "internal/platform/http/http.h"

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <gtest/gtest.h>

#include <future>

namespace hollowmark::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A server on 127.0.0.1 with a free port, served on its own threads.
class Running {
 public:
  explicit Running(Handler h, std::size_t body_limit = 64u << 20) {
    Options o;
    o.host = "127.0.0.1";
    o.threads = 4;
    o.body_limit = body_limit;
    server_ = std::make_unique<Server>(o, std::move(h));
    auto r = server_->Listen();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Running() {
    server_->Stop();
    thread_.join();
  }
  uint16_t Port() const { return server_->Port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

struct Client {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;

  explicit Client(uint16_t port) { stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

  Response Do(beast_http::verb verb, std::string target, std::string body = {}) {
    Request req{verb, target, 11};
    req.set(beast_http::field::host, "localhost");
    req.body() = std::move(body);
    req.prepare_payload();
    beast_http::write(stream, req);
    beast_http::response_parser<beast_http::string_body> p;
    p.body_limit(100u << 20);
    if (verb == beast_http::verb::head) p.skip(true);
    beast_http::read(stream, buffer, p);
    return p.release();
  }
};

// Answers "<verb> <target> <body> <peer>" from a thread of its own, later.
void EchoLater(Request&& req, const Peer& peer, Reply reply) {
  std::thread([req = std::move(req), peer, reply = std::move(reply)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Response res{beast_http::status::ok, 11};
    res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + " " + req.body() + " " +
                 peer.address;
    reply(std::move(res));
  }).detach();
}

TEST(Server, KeepAliveConnectionServesRequestsInTurnWithLateReplies) {
  Running server(EchoLater);
  Client c(server.Port());
  for (int i = 0; i < 3; ++i) {
    Response res = c.Do(beast_http::verb::post, "/a?i=" + std::to_string(i), "body");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "POST /a?i=" + std::to_string(i) + " body 127.0.0.1");
    EXPECT_TRUE(res.keep_alive());
  }
  Response head = c.Do(beast_http::verb::head, "/h");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[beast_http::field::content_length], std::to_string(std::string("HEAD /h  127.0.0.1").size()));
}

// A Reply that runs after Stop() but before the server is destroyed sends
// nothing; the connection closes with the server.
TEST(Server, AReplyAfterStopIsDropped) {
  std::promise<Reply> held;
  Options o;
  o.host = "127.0.0.1";
  o.threads = 2;
  auto server = std::make_unique<Server>(o, [&](Request&&, const Peer&, Reply reply) { held.set_value(std::move(reply)); });
  ASSERT_TRUE(server->Listen().has_value());
  std::thread serving([&] { server->Serve(); });
  std::thread client([port = server->Port()] {
    Client c(port);
    EXPECT_THROW(c.Do(beast_http::verb::get, "/"), std::exception);
  });
  Reply reply = held.get_future().get();
  server->Stop();
  serving.join();
  reply(Response{beast_http::status::ok, 11});
  reply = nullptr;  // held replies go before the server
  server.reset();
  client.join();
}

TEST(Server, ManyConnectionsWaitForTheirRepliesAtOnce) {
  constexpr int kClients = 48;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Reply> pending;
  Running server([&](Request&&, const Peer&, Reply reply) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(reply));
    cv.notify_all();
  });
  std::vector<std::thread> clients;
  std::vector<int> statuses(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(server.Port());
      statuses[i] = c.Do(beast_http::verb::get, "/").result_int();
    });
  }
  {
    // Every request is held open at the same time; a server that served one
    // connection at a time would never get here.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return pending.size() == kClients; }));
    for (auto& r : pending) r(Response{beast_http::status::no_content, 11});
    pending.clear();  // replies hold connections, which must go before the server
  }
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 204);
}

TEST(Server, LargeBodyAfterExpectContinue) {
  Running server([](Request&& req, const Peer&, Reply reply) {
    Response res{beast_http::status::ok, 11};
    res.body() = std::to_string(req.body().size());
    reply(std::move(res));
  });
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  const std::string body(6u << 20, 'x');
  std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  asio::write(s, asio::buffer(head));
  std::string got;
  asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n");
  EXPECT_EQ(got.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(body));
  beast::flat_buffer buf;
  buf.commit(asio::buffer_copy(buf.prepare(got.size() - 25), asio::buffer(got.data() + 25, got.size() - 25)));
  Response res;
  beast_http::read(s, buf, res);
  EXPECT_EQ(res.body(), std::to_string(body.size()));
}

TEST(Server, BodyOverTheLimitGets413AndMalformedRequest400) {
  int calls = 0;
  Running server(
      [&](Request&&, const Peer&, Reply reply) {
        ++calls;
        reply(Response{beast_http::status::ok, 11});
      },
      1000);
  {
    Client c(server.Port());
    Response res = c.Do(beast_http::verb::post, "/", std::string(1001, 'x'));
    EXPECT_EQ(res.result_int(), 413);
  }
  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    asio::write(s, asio::buffer(std::string("GARBAGE\r\n\r\n")));
    beast::flat_buffer buf;
    Response res;
    beast_http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 400);
  }
  EXPECT_EQ(calls, 0);
}

// CPU time this process has used so far.
std::chrono::microseconds CpuUsed() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Open descriptors of this process.
int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own
}

// While the descriptor table is full every accept fails at once; the server
// must wait between tries rather than spin, and serve once there is room.
TEST(Server, WaitsOutAFullDescriptorTableAndThenServes) {
  Running server(EchoLater);
  asio::io_context ioc;
  tcp::socket s(ioc);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int used = OpenDescriptors();
  ASSERT_GT(used, 0);
  // Room for the client's socket and none for the server's side of it.
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(used + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto before = CpuUsed();
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()), ec);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto spent = CpuUsed() - before;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(ec) << ec.message();
  // A spinning accept loop burns a whole core here (about 200 ms or more).
  EXPECT_LT(spent, std::chrono::milliseconds(60)) << spent.count() << " us";
  Request req{beast_http::verb::get, "/late", 11};
  req.set(beast_http::field::host, "localhost");
  beast_http::write(s, req);
  beast::flat_buffer buf;
  Response res;
  beast_http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "GET /late  127.0.0.1");
}

TEST(Server, ListenOnATakenPortFails) {
  Running first(EchoLater);
  Options o;
  o.host = "127.0.0.1";
  o.port = first.Port();
  Server second(o, EchoLater);
  Error err = second.Serve();
  EXPECT_EQ(err.Message().rfind("listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use", 0), 0u)
      << err.Message();
}

}  // namespace
}  // namespace hollowmark::platform::http
