#include "internal/platform/http/http.h"
#include "internal/platform/executor/crew.h"
#include "internal/platform/fiber/fiber.h"
#include "tests/support/late_threads.h"
#include "tests/support/process_usage.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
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
using executor::RunOffLoop;
using executor::RunOnFiber;

// Answers given later, each from a thread of its own. Such a thread holds its
// Reply until it ends, and a Reply must be gone before its Server is, so the
// threads are joined before a test's server goes.
hollowmark::testing::LateThreads late;

void Later(std::function<void()> answer) { late.Run(std::move(answer)); }

// A server on 127.0.0.1 with a free port, served on its own threads.
class Running {
 public:
  explicit Running(Handler h, Options o = {}) {
    o.host = "127.0.0.1";
    if (o.threads == 0) o.threads = 4;
    server_ = std::make_unique<Server>(o, std::move(h));
    auto r = server_->Listen();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Running() {
    late.Join();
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
  Later([req = std::move(req), peer, reply = std::move(reply)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Response res{beast_http::status::ok, 11};
    res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + " " + req.body() + " " +
                 peer.address;
    reply(std::move(res));
  });
}

// Late replies are written by the thread that has them; the second answer
// is larger than the socket takes at once, so the loop writes the rest.
TEST(Server, KeepAliveConnectionServesRequestsInTurnWithLateReplies) {
  Running server(EchoLater);
  Client c(server.Port());
  for (int i = 0; i < 3; ++i) {
    const std::string body = i == 1 ? std::string(8u << 20, 'b') : "body";
    Response res = c.Do(beast_http::verb::post, "/a?i=" + std::to_string(i), body);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "POST /a?i=" + std::to_string(i) + " " + body + " 127.0.0.1");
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

// A task given to RunOffLoop runs once its thread has handed its connections
// on: one thread serves other connections while such tasks block, a client
// that leaves meanwhile shows as gone, and tasks beyond away_threads, a second
// one in a handler and one from elsewhere are refused and left to the caller.
TEST(Server, TasksRunOffTheLoopWhileItServesOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto saw_gone = std::make_shared<std::promise<bool>>();
  std::atomic<int> taken{0};
  std::atomic<int> second_refused{0};
  Options o;
  o.threads = 1;
  o.away_threads = 2;
  Running server(
      [&, released, saw_gone](Request&& req, const Peer& peer, Reply reply) {
        auto answer = [](Reply& r, beast_http::status status, std::string body) {
          Response res{status, 11};
          res.body() = std::move(body);
          r(std::move(res));
        };
        if (req.target() == "/fast") return answer(reply, beast_http::status::ok, "fast");
        std::function<void()> task;
        if (req.target() == "/leave") {
          task = [reply, gone = peer.gone, saw_gone, answer]() mutable {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!gone->load() && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            saw_gone->set_value(gone->load());
            answer(reply, beast_http::status::ok, "left");
          };
        } else {
          task = [reply, released, answer]() mutable {
            released.wait();
            answer(reply, beast_http::status::ok, "slow");
          };
        }
        if (!RunOffLoop(task)) return answer(reply, beast_http::status::service_unavailable, "refused");
        ++taken;
        std::function<void()> again = [] {};
        if (!RunOffLoop(again) && again) ++second_refused;
      },
      o);
  auto wait_taken = [&](int n) {
    for (int i = 0; i < 2000 && taken.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(taken.load(), n);
  };

  std::future<Response> slow = std::async(std::launch::async, [port = server.Port()] {
    Client c(port);
    return c.Do(beast_http::verb::get, "/slow");
  });
  wait_taken(1);
  Client leaving(server.Port());
  Request leave{beast_http::verb::get, "/leave", 11};
  leave.set(beast_http::field::host, "localhost");
  beast_http::write(leaving.stream, leave);
  wait_taken(2);

  Client other(server.Port());
  EXPECT_EQ(other.Do(beast_http::verb::get, "/slow").body(), "refused");  // two tasks are away
  EXPECT_EQ(other.Do(beast_http::verb::get, "/fast").body(), "fast");
  leaving.stream.close();
  auto gone = saw_gone->get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  release.set_value();
  EXPECT_EQ(slow.get().body(), "slow");
  EXPECT_EQ(second_refused.load(), 2);

  std::function<void()> elsewhere = [] {};
  EXPECT_FALSE(RunOffLoop(elsewhere));
  EXPECT_TRUE(elsewhere);
}

// A task on a fiber waits while its loop's one thread serves the other
// connections; the loop stays with that thread meanwhile, so RunOffLoop
// refuses until the fiber has ended.
TEST(Server, TasksOnFibersWaitWhileTheLoopServesOthers) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::atomic<bool> waiting{false};
  std::atomic<bool> same_thread{false};
  Options o;
  o.threads = 1;
  Running server(
      [&](Request&& req, const Peer&, Reply reply) {
        auto answer = [](Reply& r, std::string body) {
          Response res{beast_http::status::ok, 11};
          res.body() = std::move(body);
          r(std::move(res));
        };
        if (req.target() == "/fast") return answer(reply, "fast");
        std::function<void()> task;
        if (req.target() == "/fiber") {
          task = [&, reply, answer]() mutable {
            auto before = std::this_thread::get_id();
            waiting = true;
            pollfd ready{pipe_fds[0], POLLIN, 0};
            while (::poll(&ready, 1, 0) == 0) fiber::WaitFd(pipe_fds[0], POLLIN, std::chrono::seconds(10));
            same_thread = std::this_thread::get_id() == before;
            answer(reply, "fiber");
          };
          if (!RunOnFiber(task)) answer(reply, "not on a fiber");
          return;
        }
        task = [reply, answer]() mutable { answer(reply, "taken"); };
        if (!RunOffLoop(task)) answer(reply, "refused");
      },
      o);
  std::future<Response> on_fiber = std::async(std::launch::async, [port = server.Port()] {
    Client c(port);
    return c.Do(beast_http::verb::get, "/fiber");
  });
  for (int i = 0; i < 2000 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting);
  Client other(server.Port());
  EXPECT_EQ(other.Do(beast_http::verb::get, "/fast").body(), "fast");
  EXPECT_EQ(other.Do(beast_http::verb::get, "/off").body(), "refused");
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(on_fiber.get().body(), "fiber");
  EXPECT_TRUE(same_thread);
  EXPECT_EQ(other.Do(beast_http::verb::get, "/off").body(), "taken");

  std::function<void()> elsewhere = [] {};
  EXPECT_FALSE(RunOnFiber(elsewhere));
  EXPECT_TRUE(elsewhere);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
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
      {.body_limit = 1000});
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

using hollowmark::testing::CpuUsed;
using hollowmark::testing::OpenDescriptors;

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

// A connection written to byte by byte, read as raw text.
struct Raw {
  asio::io_context ioc;
  tcp::socket s{ioc};

  explicit Raw(uint16_t port) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

  // False once the server has closed or reset the connection.
  bool Send(std::string_view bytes) {
    beast::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    return !ec;
  }

  // Everything the server sends until it closes the connection; nullopt if it
  // is still open after `wait`.
  std::optional<std::string> UntilClosed(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return got;  // end of stream or reset
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads up to `bytes` or until the server closes.
  std::string Read(std::size_t bytes) {
    std::string got(bytes, '\0');
    beast::error_code ec;
    got.resize(asio::read(s, asio::buffer(got), ec));
    return got;
  }
};

int StatusOf(const std::string& answer) { return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0; }

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Framing that a proxy in front may read otherwise is refused with the
// connection closed, so that a body can never pass as a request of its own.
TEST(Server, AmbiguousFramingAndMissingOrRepeatedHostGet400AndClose) {
  std::atomic<int> calls{0};
  Running server([&](Request&& req, const Peer&, Reply reply) {
    ++calls;
    Response res{beast_http::status::ok, 11};
    res.body() = std::string(req.target()) + " " + req.body();
    reply(std::move(res));
  });
  const std::string smuggled = "GET /SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body = {};  // for the accepted ones
  };
  const Case cases[] = {
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       400},
      {"chunked not last over two lines",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked with a length before",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked with a length after",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"identity with a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400},
      {"differing lengths in one line", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      // What stays served.
      {"chunked", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\n",
       200, "/c hello"},
      {"the same length twice",
       "POST /l HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       200, "/l hello"},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", 200, "/old "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    Raw raw(server.Port());
    ASSERT_TRUE(raw.Send(c.bytes));
    raw.s.shutdown(tcp::socket::shutdown_send);
    auto got = raw.UntilClosed();
    ASSERT_TRUE(got.has_value()) << "still open";
    EXPECT_EQ(StatusOf(*got), c.status) << *got;
    EXPECT_EQ(Count(*got, "HTTP/1."), 1u) << *got;
    EXPECT_EQ(got->find("SMUGGLED"), std::string::npos) << *got;
    if (c.status == 200) {
      EXPECT_EQ(got->substr(got->size() - c.body.size()), c.body);
      EXPECT_EQ(calls, 1);
    } else {
      EXPECT_EQ(calls, 0);
    }
  }
}

// A client that stops sending, or sends too slowly, loses its connection; a
// proper one never meets the limits, and neither a slow handler nor a slow
// reader of the answer is cut.
TEST(Server, TimeLimitsCloseStalledConnectionsOnly) {
  using namespace std::chrono_literals;
  Running server(
      [](Request&& req, const Peer&, Reply reply) {
        std::string target(req.target());
        Later([target, reply = std::move(reply)] {
          Response res{beast_http::status::ok, 11};
          if (target == "/slow") std::this_thread::sleep_for(1500ms);
          res.body() = target == "/big" ? std::string(8u << 20, 'b') : target;
          reply(std::move(res));
        });
      },
      {.header_timeout = 500ms, .idle_timeout = 1200ms});
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  struct Stalled {
    const char* name;
    std::string sent;
    int answers;  // complete answers before the close
  };
  const Stalled stalled[] = {
      {"nothing sent", "", 0},
      {"part of a header", "GET / HTTP/1.1\r\nHo", 0},
      {"part of a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"idle after an answer", get, 1},
  };
  std::vector<std::unique_ptr<Raw>> conns;
  for (const auto& c : stalled) {
    conns.push_back(std::make_unique<Raw>(server.Port()));
    ASSERT_TRUE(conns.back()->Send(c.sent));
  }
  for (std::size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(stalled[i].name);
    auto got = conns[i]->UntilClosed();
    ASSERT_TRUE(got.has_value()) << "still open";
    EXPECT_EQ(Count(*got, "HTTP/1.1 200"), static_cast<std::size_t>(stalled[i].answers)) << *got;
  }

  {
    SCOPED_TRACE("a header trickling in for longer than the limit");
    Raw raw(server.Port());
    const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(40, 'f') + "\r\n\r\n";
    bool cut = false;
    for (char ch : header) {
      if (!raw.Send(std::string(1, ch))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(30ms);
    }
    auto got = raw.UntilClosed();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(cut || got->empty()) << *got;
  }
  {
    SCOPED_TRACE("a body arriving piece by piece, each within the limit");
    Raw raw(server.Port());
    ASSERT_TRUE(raw.Send("POST /trickle HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(raw.Send("x"));
    }
    auto got = raw.UntilClosed();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(StatusOf(*got), 200) << *got;
  }
  {
    SCOPED_TRACE("the next request after a pause longer than the header limit, shorter than the idle one");
    Raw raw(server.Port());
    ASSERT_TRUE(raw.Send(get));
    std::this_thread::sleep_for(750ms);
    ASSERT_TRUE(raw.Send("GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto got = raw.UntilClosed();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Count(*got, "HTTP/1.1 200"), 2u) << *got;
    EXPECT_NE(got->find("/second"), std::string::npos);
  }
  {
    SCOPED_TRACE("a handler slower than both limits");
    Raw raw(server.Port());
    ASSERT_TRUE(raw.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto got = raw.UntilClosed();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(StatusOf(*got), 200) << *got;
  }
  {
    SCOPED_TRACE("a large answer read late and slowly");
    Raw raw(server.Port());
    ASSERT_TRUE(raw.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(1500ms);
    std::string got = raw.Read(1u << 20);
    std::this_thread::sleep_for(1500ms);
    auto rest = raw.UntilClosed();
    ASSERT_TRUE(rest.has_value());
    got += *rest;
    EXPECT_EQ(StatusOf(got), 200);
    EXPECT_EQ(Count(got, "b"), 8u << 20);
  }
}

// At the cap a new connection makes room by closing the one that has waited
// longest for a request, and is served; while every connection is being
// served, a new one is closed at once.
TEST(Server, AtTheCapTheConnectionWaitingLongestGoes) {
  std::mutex mu;
  std::vector<Reply> held;
  Running server(
      [&](Request&& req, const Peer&, Reply reply) {
        Response res{beast_http::status::ok, 11};
        res.body() = std::string(req.target());
        if (req.target() != "/hold") return reply(std::move(res));
        std::lock_guard lock(mu);
        held.push_back(std::move(reply));
      },
      {.max_connections = 3});
  auto held_count = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };
  // Every connection being served: a new one is closed unserved.
  std::vector<std::unique_ptr<Client>> open;
  for (std::size_t i = 0; i < 3; ++i) {  // one after the other: held[i] is open[i]'s
    open.push_back(std::make_unique<Client>(server.Port()));
    Request req{beast_http::verb::get, "/hold", 11};
    req.set(beast_http::field::host, "localhost");
    beast_http::write(open.back()->stream, req);
    for (int wait = 0; wait < 1000 && held_count() <= i; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(held_count(), i + 1);
  }
  Raw over(server.Port());
  auto refused = over.UntilClosed();
  ASSERT_TRUE(refused.has_value()) << "left waiting";
  EXPECT_EQ(*refused, "");

  // Answered in turn, each now waits for its next request, the first longest.
  for (int i = 0; i < 3; ++i) {
    Reply reply;
    {
      std::lock_guard lock(mu);
      reply = std::move(held[i]);
    }
    reply(Response{beast_http::status::ok, 11});
    beast_http::response<beast_http::string_body> res;
    beast_http::read(open[i]->stream, open[i]->buffer, res);
    EXPECT_EQ(res.result_int(), 200);
  }
  Raw fourth(server.Port());
  fourth.Send("GET /fourth HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto answer = fourth.UntilClosed();
  ASSERT_TRUE(answer.has_value()) << "left waiting";
  EXPECT_EQ(StatusOf(*answer), 200) << *answer;
  beast::error_code ec;
  char byte;
  open[0]->stream.socket().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  for (int i = 1; i < 3; ++i) EXPECT_EQ(open[i]->Do(beast_http::verb::get, "/again").body(), "/again");
}

// A client may half-close its connection once its request is sent: the
// request is still answered (after an interim 100 Continue for HTTP/1.1,
// which tells it from a client that closed), and its call is not taken for
// abandoned.
TEST(Server, AHalfClosedRequestIsAnswered) {
  Running server([](Request&& req, const Peer& peer, Reply reply) {
    std::function<void()> task = [reply, gone = peer.gone, target = std::string(req.target())]() mutable {
      // A client that had left would show within this.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (!gone->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Response res{beast_http::status::ok, 11};
      res.body() = gone->load() ? "gone" : "answer to " + target;
      reply(std::move(res));
    };
    if (!RunOffLoop(task)) task();
  });
  for (const char* request : {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /b HTTP/1.0\r\n\r\n",
                              "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(request);
    Raw c(server.Port());
    c.Send(request);
    c.s.shutdown(tcp::socket::shutdown_send);
    auto got = c.UntilClosed();
    ASSERT_TRUE(got.has_value());
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (got->starts_with(interim)) got->erase(0, interim.size());
    EXPECT_EQ(StatusOf(*got), 200) << *got;
    EXPECT_NE(got->find("answer to /"), std::string::npos) << *got;
  }
}

// Bodies held at once share one budget: one that does not fit waits for room
// and gets 503 when none comes in time, leaving the others alone; once they
// are answered there is room again, first for the one waiting.
TEST(Server, BodiesOverTheSharedBudgetGet503) {
  constexpr std::size_t kMiB = 1u << 20;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Reply> held;
  std::atomic<int> calls{0};
  Running server(
      [&](Request&& req, const Peer&, Reply reply) {
        ++calls;
        Response res{beast_http::status::ok, 11};
        res.body() = std::to_string(req.body().size());
        if (req.target() != "/hold") return reply(std::move(res));
        std::lock_guard lock(mu);
        held.push_back(std::move(reply));
        cv.notify_all();
      },
      {.body_limit = 2 * kMiB, .header_timeout = std::chrono::seconds(1), .body_budget = 3 * kMiB});
  auto post = [](const std::string& target, std::size_t size) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
           "\r\nConnection: close\r\n\r\n" + std::string(size, 'x');
  };
  auto chunked = [](std::size_t size) {
    std::string req = "POST /now HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < size; sent += 64u << 10) req += "10000\r\n" + std::string(64u << 10, 'x') + "\r\n";
    return req + "0\r\n\r\n";
  };
  // Answers a request sent whole on a new connection.
  auto exchange = [&](const std::string& bytes) {
    Raw raw(server.Port());
    raw.Send(bytes);
    raw.s.shutdown(tcp::socket::shutdown_send);
    return raw.UntilClosed().value_or("still open");
  };

  Raw first(server.Port()), second(server.Port());
  ASSERT_TRUE(first.Send(post("/hold", kMiB)));
  ASSERT_TRUE(second.Send(post("/hold", kMiB)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held.size() == 2; }));
  }
  // One MiB is left: a larger body waits out the header limit, a chunked one
  // is refused as soon as it outgrows the room.
  std::string over = exchange(post("/now", kMiB + kMiB / 2));
  EXPECT_EQ(StatusOf(over), 503) << over.substr(0, 200);
  EXPECT_NE(over.find("Retry-After: 1"), std::string::npos);
  over = exchange(chunked(kMiB + kMiB / 2));
  EXPECT_EQ(StatusOf(over), 503) << over.substr(0, 200);
  std::string fits = exchange(post("/now", kMiB));
  EXPECT_EQ(StatusOf(fits), 200) << fits.substr(0, 200);
  EXPECT_EQ(calls, 3);

  // A client that asks before sending hears nothing until there is room.
  Raw waiting(server.Port());
  ASSERT_TRUE(waiting.Send("POST /now HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(2 * kMiB) + "\r\nConnection: close\r\n\r\n"));
  pollfd p{waiting.s.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "answered without room";
  {
    std::lock_guard lock(mu);
    for (auto& r : held) r(Response{beast_http::status::no_content, 11});
    held.clear();
  }
  EXPECT_EQ(StatusOf(first.UntilClosed().value_or("")), 204);
  EXPECT_EQ(StatusOf(second.UntilClosed().value_or("")), 204);
  EXPECT_EQ(waiting.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waiting.Send(std::string(2 * kMiB, 'x')));
  std::string granted = waiting.UntilClosed().value_or("still open");
  EXPECT_EQ(StatusOf(granted), 200) << granted.substr(0, 200);
  EXPECT_EQ(granted.substr(granted.size() - 7), std::to_string(2 * kMiB));
  for (const auto& bytes : {post("/now", kMiB + kMiB / 2), chunked(kMiB + kMiB / 2)}) {
    std::string now = exchange(bytes);
    EXPECT_EQ(StatusOf(now), 200) << now.substr(0, 200);
    EXPECT_EQ(now.substr(now.size() - 7), "1572864");
  }
}

// The default limit takes any message the RPC layer takes, and refuses a
// larger body from its header, before any of it is read.
TEST(Server, DefaultBodyLimitTakesSixteenMiBAndRefusesMoreFromTheHeader) {
  Running server([](Request&& req, const Peer&, Reply reply) {
    Response res{beast_http::status::ok, 11};
    res.body() = std::to_string(req.body().size());
    reply(std::move(res));
  });
  Client c(server.Port());
  EXPECT_EQ(c.Do(beast_http::verb::post, "/", std::string(16u << 20, 'x')).body(), std::to_string(16u << 20));
  Raw raw(server.Port());
  ASSERT_TRUE(raw.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(60u << 20) + "\r\n\r\n"));
  auto got = raw.UntilClosed();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(StatusOf(*got), 413) << *got;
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
