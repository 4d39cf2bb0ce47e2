// The orderly stop of the HTTP server: what stops at once, what is let finish.
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <gtest/gtest.h>

#include "internal/platform/http/http.h"
#include "tests/support/late_threads.h"

namespace hollowmark::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A server on 127.0.0.1 that hands every request's Reply to the test.
class Held {
 public:
  // The request target picks the path: "/now" is answered inside the handler, "/later" from a
  // late_ thread, and anything else parks its Reply in held_ for TakeHeld().
  Held() {
    Options o;
    o.host = "127.0.0.1";
    o.threads = 2;
    server_ = std::make_unique<Server>(o, [this](Request&& req, const Peer&, Reply reply) {
      if (req.target() == "/now") {
        reply(Response{beast_http::status::ok, 11});
        return;
      }
      if (req.target() == "/later") {  // from another thread, once the loop has moved on
        late_.Run([reply = std::move(reply)] {
          std::this_thread::sleep_for(20ms);
          reply(Response{beast_http::status::ok, 11});
        });
        return;
      }
      // A promise takes one value, so a Held can park one request; a second would make set_value
      // throw.
      held_.set_value(std::move(reply));
    });
    // Listening comes before the serving thread starts, so Port() is valid and clients can connect
    // as soon as the constructor returns.
    EXPECT_TRUE(server_->Listen().has_value());
    serving_ = std::async(std::launch::async, [this] { server_->Serve(); });
  }
  ~Held() {
    late_.Join();  // its Reply goes before the server
    // Stop() makes Serve() return; without it the wait below could block for ever.
    server_->Stop();
    serving_.wait();
  }
  Server& server() { return *server_; }
  uint16_t Port() const { return server_->Port(); }
  Reply TakeHeld() { return held_.get_future().get(); }
  bool ServeReturnsWithin(std::chrono::milliseconds d) { return serving_.wait_for(d) == std::future_status::ready; }

 private:
  // Declared first and so destroyed last: a Reply still parked in held_ is gone before the server
  // is.
  std::unique_ptr<Server> server_;
  std::promise<Reply> held_;
  hollowmark::testing::LateThreads late_;
  std::future<void> serving_;
};

struct Client {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Kept between reads, since a read may take in bytes beyond the end of one message.
  beast::flat_buffer buffer;

  explicit Client(uint16_t port) { stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  void Send(const std::string& target) {
    Request req{beast_http::verb::get, target, 11};
    req.set(beast_http::field::host, "localhost");
    beast_http::write(stream, req);
  }
  Response Read() {
    Response res;
    beast_http::read(stream, buffer, res);
    return res;
  }
  // Whether the server closed the connection (end of stream, nothing more).
  bool ClosedByServer() {
    pollfd p{stream.socket().native_handle(), POLLIN, 0};
    // The wait is bounded at 10 s, so a connection left open fails the test instead of hanging it.
    if (::poll(&p, 1, 10000) != 1) return false;  // still open
    beast::error_code ec;
    char byte;
    // A byte that arrives leaves ec clear and gives false; only an end of stream or a reset counts
    // as closed.
    stream.socket().read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

bool RefusesConnections(uint16_t port) {
  // Shutdown() returns at once and the listener may close a little later, so connecting is retried
  // for up to 5 s.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec == asio::error::connection_refused) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Shutdown, ClosesIdleConnectionsAndRefusesNewOnesWhileAnAnswerInFlightIsWritten) {
  Held h;
  Client idle(h.Port());
  idle.Send("/now");
  EXPECT_TRUE(idle.Read().keep_alive());
  Client answered_later(h.Port());
  answered_later.Send("/later");
  EXPECT_TRUE(answered_later.Read().keep_alive());
  Client busy(h.Port());
  busy.Send("/held");
  // Blocks until the handler has parked the Reply, so the request is surely being served when the
  // stop begins.
  Reply reply = h.TakeHeld();

  const uint16_t port = h.Port();  // read before the stop closes the acceptor
  // The checks before the reply take about 10 + 10 + 5 + 0.1 s at worst, under the 30 s, so the
  // deadline cannot be what closes these connections.
  h.server().Shutdown(30s);
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(answered_later.ClosedByServer());
  EXPECT_TRUE(RefusesConnections(port));
  EXPECT_FALSE(h.ServeReturnsWithin(100ms)) << "an answer is still being worked on";

  Response res{beast_http::status::ok, 11};
  res.body() = "finished";
  reply(std::move(res));
  // A Reply keeps its connection alive, so it is let go before the close is awaited.
  reply = nullptr;
  Response got = busy.Read();
  EXPECT_EQ(got.body(), "finished");
  // The handler's HTTP/1.1 answer left keep-alive on; the stopping server turned it off.
  EXPECT_FALSE(got.keep_alive());
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(h.ServeReturnsWithin(5s));
  h.server().Shutdown(30s);  // a second call does nothing
}

TEST(Shutdown, WithoutConnectionsServeReturnsAtOnce) {
  Held h;
  h.server().Shutdown(30s);
  // 5 s is well short of the 30 s deadline, so passing shows that Serve() did not wait for it.
  EXPECT_TRUE(h.ServeReturnsWithin(5s));
}

TEST(Shutdown, AnAnswerNotWrittenByTheDeadlineIsCut) {
  Held h;
  Client busy(h.Port());
  busy.Send("/held");
  Reply reply = h.TakeHeld();
  auto start = std::chrono::steady_clock::now();
  h.server().Shutdown(200ms);
  EXPECT_TRUE(h.ServeReturnsWithin(5s));
  // The clock starts before Shutdown(), so less than 200 ms would mean the answer was cut early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  reply = nullptr;  // held replies go before the server
}

}  // namespace
}  // namespace hollowmark::platform::http
