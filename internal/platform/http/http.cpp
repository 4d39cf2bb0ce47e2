#include "internal/platform/http/http.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <optional>
#include <thread>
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

// One connection: reads a request, hands it to the handler, writes the reply,
// then reads the next one. Lives as long as an operation or a pending reply
// holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler, std::size_t body_limit)
      : stream_(std::move(socket)), handler_(handler), body_limit_(body_limit) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_.address = ep.address().to_string();
      peer_.port = ep.port();
    }
  }

  void Start() { ReadHeader(); }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(body_limit_);
    beast_http::async_read_header(stream_, buffer_, *parser_,
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->OnHeader(ec);
                                  });
  }

  void OnHeader(beast::error_code ec) {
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
  int threads;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  bool listening = false;
  // Touched only by the one pending accept and its retry.
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};

  Impl(Options o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        threads(options.threads > 0 ? options.threads
                                    : std::max(2, static_cast<int>(std::thread::hardware_concurrency()))),
        ioc(threads) {}

  void Accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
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
      std::make_shared<Session>(std::move(socket), handler, options.body_limit)->Start();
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
  return Error("http: Server closed");
}

void Server::Stop() { impl_->ioc.stop(); }

}  // namespace hollowmark::platform::http
