#include "internal/platform/http/http.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <fmt/format.h>

namespace hollowmark::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 64u << 10;

class Session;

// The open connections, for the orderly stop: once it has begun, idle ones are
// closed, busy ones close after their answer, and the last one to go ends the
// wait. Shared by the server and its sessions; outlives every session.
struct Tracker {
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::unordered_map<const Session*, std::weak_ptr<Session>> live;  // guarded by mu
  std::function<void()> on_last;                                    // guarded by mu; set by the stop

  // False once the stop has begun: the connection is closed unserved.
  bool Add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    live.emplace(s.get(), s);
    return true;
  }
  void Remove(const Session* s) {
    std::lock_guard lock(mu);
    live.erase(s);
    if (stopping && live.empty() && on_last) on_last();
  }
};

// One connection: reads a request, hands it to the handler, writes the reply,
// then reads the next one. Lives as long as an operation or a pending reply
// holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler, std::size_t body_limit, Tracker& tracker)
      : stream_(std::move(socket)), handler_(handler), body_limit_(body_limit), tracker_(tracker) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_.address = ep.address().to_string();
      peer_.port = ep.port();
    }
  }

  ~Session() { tracker_.Remove(this); }

  void Start() {
    if (!tracker_.Add(shared_from_this())) return Close();
    ReadHeader();
  }

  // For the orderly stop, on the connection's strand: a connection waiting for
  // a request that has not begun is closed now.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->awaiting_ || self->buffer_.size() != 0) return;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

 private:
  void ReadHeader() {
    if (tracker_.stopping) return Close();
    awaiting_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(body_limit_);
    beast_http::async_read_header(stream_, buffer_, *parser_,
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->OnHeader(ec);
                                  });
  }

  void OnHeader(beast::error_code ec) {
    awaiting_ = false;
    if (ec) return Fail(ec);
    const auto& h = parser_->get();
    // curl and others wait for this before sending a large body.
    if (beast::iequals(h[beast_http::field::expect], "100-continue")) {
      auto cont = std::make_shared<beast_http::response<beast_http::empty_body>>(
          beast_http::status::continue_, h.version());
      beast_http::async_write(stream_, *cont,
                              [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                                if (ec) return self->Close();
                                self->ReadBody();
                              });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    beast_http::async_read(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->OnRequest(ec);
                           });
  }

  void OnRequest(beast::error_code ec) {
    if (ec) return Fail(ec);
    Request req = parser_->release();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    head_ = req.method() == beast_http::verb::head;
    replied_.store(false, std::memory_order_relaxed);
    Reply reply = [self = shared_from_this()](Response res) {
      assert(!self->replied_.exchange(true, std::memory_order_relaxed) && "a Reply runs once");
      auto exec = self->stream_.get_executor();
      asio::dispatch(exec, [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
    };
    handler_(std::move(req), peer_, std::move(reply));
  }

  // Malformed requests get 400 (413 for an oversized body) and the connection
  // is closed; a closed or broken socket is just dropped.
  void Fail(beast::error_code ec) {
    const auto& parse_errors = beast_http::make_error_code(beast_http::error::end_of_stream).category();
    if (ec == beast_http::error::end_of_stream || &ec.category() != &parse_errors) return Close();
    if (ec == beast_http::error::partial_message) return Close();
    Response res{ec == beast_http::error::body_limit ? beast_http::status::payload_too_large
                                                      : beast_http::status::bad_request,
                 11};
    res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    res.set(beast_http::field::connection, "close");
    res.body() = ec == beast_http::error::body_limit ? "413 Request Entity Too Large" : "400 Bad Request";
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    Write(std::move(res));
  }

  void Write(Response res) {
    if (tracker_.stopping) keep_alive_ = false;  // the answer says Connection: close
    res.version(version_);
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    if (head_) res.body().clear();  // the header keeps the length of the body not sent
    auto sp = std::make_shared<Response>(std::move(res));
    beast_http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec || !self->keep_alive_) return self->Close();
      self->ReadHeader();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
  const Handler& handler_;
  std::size_t body_limit_;
  Tracker& tracker_;
  bool awaiting_ = false;  // waiting for a request's header; on the strand
  Peer peer_;
  std::atomic<bool> replied_{false};  // the current request's Reply has run
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

// Bound to host:port, listening; the error worded as "listen tcp HOST:PORT: OP: reason".
Result<void> Open(tcp::acceptor& acceptor, const std::string& host, uint16_t port) {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return platform::Fail(fmt::format("listen tcp {}:{}: {}: {}", host, port, op, reason));
  };
  beast::error_code ec;
  auto address = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return fail("address", ec);
  tcp::endpoint ep(address, port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

}  // namespace

Result<void> CheckPort(const std::string& host, uint16_t port) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  return Open(acceptor, host, port);  // closed again when it goes out of scope
}

struct Server::Impl {
  Options options;
  Handler handler;
  Tracker tracker;  // before the io_context: sessions it still holds remove themselves
  int threads;
  asio::io_context ioc;
  // The acceptor, its retry and the stop's deadline are touched on this strand
  // only, so that the stop may close the acceptor from any thread.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  bool listening = false;
  asio::steady_timer retry{accept_strand};
  std::chrono::milliseconds backoff{0};
  asio::steady_timer stop_deadline{accept_strand};

  Impl(Options o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        threads(options.threads > 0 ? options.threads
                                    : std::max(2, static_cast<int>(std::thread::hardware_concurrency()))),
        ioc(threads) {}

  void Accept() {
    if (tracker.stopping) return;
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || tracker.stopping) return;
      if (ec) {
        // Not fatal, but a full descriptor table fails every accept at once
        // while the connection waits in the queue: pause, longer each time,
        // instead of spinning.
        using std::chrono::milliseconds;
        backoff = backoff == milliseconds(0) ? milliseconds(5) : std::min(backoff * 2, milliseconds(1000));
        retry.expires_after(backoff);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      backoff = std::chrono::milliseconds(0);
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket), handler, options.body_limit, tracker)->Start();
      Accept();
    });
  }
};

Server::Server(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

Result<void> Server::Listen() {
  if (impl_->listening) return {};
  HM_RETURN_IF_ERROR(Open(impl_->acceptor, impl_->options.host, impl_->options.port));
  impl_->listening = true;
  return {};
}

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error Server::Serve() {
  if (auto r = Listen(); !r) return r.error();
  impl_->Accept();
  std::vector<std::thread> pool;
  pool.reserve(impl_->threads - 1);
  for (int i = 1; i < impl_->threads; ++i) pool.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : pool) t.join();
  {
    // Connections cut at the stop's deadline end with the io_context, which is no time to post.
    std::lock_guard lock(impl_->tracker.mu);
    impl_->tracker.on_last = nullptr;
  }
  return Error("http: Server closed");
}

void Server::Stop() { impl_->ioc.stop(); }

void Server::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(s.tracker.mu);
    if (s.tracker.stopping.exchange(true)) return;
    // The pending deadline keeps the io_context running while answers are
    // still being worked on; the last connection to close cancels it. Both are
    // posted under the lock, so the cancel never runs before the arming.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    asio::post(s.accept_strand, [&s, deadline] {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      s.retry.cancel();
      s.stop_deadline.expires_at(deadline);
      s.stop_deadline.async_wait([&s](beast::error_code ec) {
        if (!ec) s.ioc.stop();
      });
    });
    s.tracker.on_last = [&s] { asio::post(s.accept_strand, [&s] { s.stop_deadline.cancel(); }); };
    if (s.tracker.live.empty()) s.tracker.on_last();
    for (auto& [key, weak] : s.tracker.live) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) session->CloseIfIdle();
}

}  // namespace hollowmark::platform::http
