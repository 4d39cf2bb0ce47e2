#include "internal/platform/http/session.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hollowmark::platform::http {
namespace {

constexpr std::size_t kHeaderLimit = 64u << 10;
// After a body this large, freed memory goes back to the system: the heaps of
// the threads that parsed and handled it would keep it otherwise.
constexpr std::size_t kTrimAfter = 1u << 20;
constexpr const char* kBusy = "503 Service Unavailable: too many large requests at once";
// A body of unknown length (chunked) takes budget in steps of this, at once
// or not at all.
constexpr std::size_t kBudgetStep = 1u << 20;

// Why a request is refused before its body is read, or nullptr. Framing that
// a proxy in front could read otherwise is refused rather than guessed at.
const char* BadFraming(const Request& h) {
  if (h.count(beast_http::field::host) > 1 || (h.version() >= 11 && h.count(beast_http::field::host) == 0)) {
    return "400 Bad Request: exactly one Host header is required";
  }
  if (h.count(beast_http::field::transfer_encoding) == 0) return nullptr;
  // Also a Content-Length that came first: the parser refuses only the other order.
  if (h.version() < 11 || h.count(beast_http::field::content_length) != 0) {
    return "400 Bad Request: Transfer-Encoding is not allowed here";
  }
  int chunked = 0;
  bool last_chunked = false;
  auto [first, last] = h.equal_range(beast_http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (auto coding : beast_http::token_list(field->value())) {
      last_chunked = beast::iequals(coding, "chunked");
      chunked += last_chunked ? 1 : 0;
    }
  }
  if (chunked != 1 || !last_chunked) return "400 Bad Request: unsupported Transfer-Encoding";
  return nullptr;
}

}  // namespace

Session::Session(tcp::socket socket, std::shared_ptr<Shared> shared)
    : stream_(std::move(socket)), shared_(std::move(shared)) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    peer_.address = ep.address().to_string();
    peer_.port = ep.port();
  }
  peer_.gone = gone_;
}

Session::~Session() {
  shared_->tracker.Remove(this);  // first: the cap's pick reads this one while it is listed
  Release();
  shared_->open.fetch_sub(1);
}

void Session::Start() {
  if (!shared_->tracker.Add(shared_from_this())) return Close();
  waiting_.Idle();
  stream_.expires_after(Steady(shared_->options.header_timeout));
  ReadHeader();
}

void Session::Evict() { CloseOnLoop(false); }

void Session::CloseIfIdle() { CloseOnLoop(true); }

void Session::CloseOnLoop(bool onlyIfIdle) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), onlyIfIdle] {
    if (self->carry_.load() == kCarry) return self->EndCarry();
    if (onlyIfIdle && (!self->awaiting_ || self->buffer_.size() != 0)) return;
    beast::error_code ignored;
    self->stream_.socket().close(ignored);
  });
}

void Session::AwaitNext() {
  if (shared_->tracker.stopping) return Close();
  if (buffer_.size() != 0) {  // pipelined: already begun
    stream_.expires_after(Steady(shared_->options.header_timeout));
    return ReadHeader();
  }
  buffer_.shrink_to_fit();  // an idle connection holds no large buffer
  waiting_.Idle();
  stream_.expires_after(Steady(shared_->options.idle_timeout));
  awaiting_ = true;
  stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->awaiting_ = false;
    if (ec) return self->Close();
    self->buffer_.commit(n);
    self->stream_.expires_after(Steady(self->shared_->options.header_timeout));
    self->ReadHeader();
  });
}

void Session::ReadHeader() {
  awaiting_ = true;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(shared_->options.body_limit);
  beast_http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  self->OnHeader(ec);
                                });
}

void Session::OnHeader(beast::error_code ec) {
  awaiting_ = false;
  if (ec) return Fail(ec);
  if (!waiting_.Busy()) return Close();  // picked to make room at the cap
  const auto& h = parser_->get();
  if (const char* bad = BadFraming(h)) return Refuse(beast_http::status::bad_request, bad);
  const std::size_t need = parser_->chunked() ? 0 : parser_->content_length().value_or(0);
  if (need == 0) return Proceed();
  if (need > shared_->budget.Total()) return Refuse(beast_http::status::service_unavailable, kBusy);
  // A body that does not fit now waits for room, as long as a header may take.
  auto grant = [self = shared_from_this(), need] {
    asio::dispatch(self->stream_.get_executor(), [self, need] {
      self->held_ += need;
      self->wait_.cancel();
      self->Proceed();
    });
  };
  if (shared_->budget.TakeOrWait(need, std::move(grant), ticket_)) {
    held_ += need;
    return Proceed();
  }
  wait_.expires_after(Steady(shared_->options.header_timeout));
  wait_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->shared_->budget.Cancel(self->ticket_)) {
      self->Refuse(beast_http::status::service_unavailable, kBusy);
    }
  });
}

void Session::Proceed() {
  const auto& h = parser_->get();
  // curl and others wait for this before sending a large body.
  if (beast::iequals(h[beast_http::field::expect], "100-continue") && !parser_->is_done()) {
    auto cont = std::make_shared<beast_http::response<beast_http::empty_body>>(
        beast_http::status::continue_, h.version());
    stream_.expires_never();
    beast_http::async_write(stream_, *cont,
                            [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->ReadBody();
                            });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  if (parser_->is_done()) return OnRequest();
  stream_.expires_after(Steady(shared_->options.header_timeout));
  beast_http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->Fail(ec);
                                if (self->parser_->chunked()) {
                                  const std::size_t size = self->parser_->get().body().size();
                                  const std::size_t more = size > self->held_ ? size - self->held_ : 0;
                                  if (!self->Reserve((more + kBudgetStep - 1) / kBudgetStep * kBudgetStep)) {
                                    return self->Refuse(beast_http::status::service_unavailable, kBusy);
                                  }
                                }
                                self->ReadBody();
                              });
}

void Session::OnRequest() {
  stream_.expires_never();  // the handler takes as long as it takes
  Request req = parser_->release();
  parser_.reset();
  keep_alive_ = req.keep_alive();
  version_ = req.version();
  head_ = req.method() == beast_http::verb::head;
  pipelined_ = buffer_.size() != 0;
  replied_.store(false, std::memory_order_relaxed);
  {
    std::lock_guard lock(answer_mu_);
    answering_ = false;
  }
  // The answer is written from the thread that has it: handing it to an
  // I/O thread first cost a wake-up and a thread switch per call. While the
  // handler works nothing else runs on this connection but the close watch,
  // a wait of its own on the socket that reads none of the state the write
  // uses. What comes after the write is the loop's: the watch's, or the
  // completion's when the write could not finish at once.
  Reply reply = [self = shared_from_this()](Response res) {
    assert(!self->replied_.exchange(true, std::memory_order_relaxed) && "a Reply runs once");
    if (self->shared_->stopped.load(std::memory_order_acquire)) return;  // dropped unsent
    self->Write(std::move(res));
  };
  shared_->handler(std::move(req), peer_, std::move(reply));
  WatchClose();
}

void Session::WatchClose() {
  if (replied_.load(std::memory_order_relaxed) || watching_) return;
  watching_ = true;
  carry_.store(kArmed);
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->watching_ = false;
    if (self->carry_.exchange(kNone) == kCarry) {
      self->idle_.cancel();
      if (ec) return self->Close();
      return self->AwaitNext();
    }
    if (ec == asio::error::operation_aborted) return;
    char byte;
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (ec || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      self->gone_->store(true, std::memory_order_relaxed);
    } else if (n == 0) {
      self->TellHalfCloseFromGone();
    }
  });
}

void Session::TellHalfCloseFromGone() {
  if (version_ < 11) return;
  const int fd = stream_.socket().native_handle();
  {
    std::lock_guard lock(answer_mu_);
    if (answering_) return;
    static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(fd, kInterim.data(), kInterim.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      gone_->store(true, std::memory_order_relaxed);
      return;
    }
  }
  // The reset comes back within a round trip.
  tcp_info info{};
  socklen_t len = sizeof info;
  std::chrono::microseconds rtt(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_rtt : 0);
  probe_.expires_after(2 * rtt + std::chrono::milliseconds(50));
  probe_.async_wait([self = shared_from_this(), fd](beast::error_code ec) {
    if (ec) return;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err != 0) {
      self->gone_->store(true, std::memory_order_relaxed);
    }
  });
}

void Session::Fail(beast::error_code ec) {
  const auto& parse_errors = beast_http::make_error_code(beast_http::error::end_of_stream).category();
  if (ec == beast_http::error::end_of_stream || &ec.category() != &parse_errors) return Close();
  if (ec == beast_http::error::partial_message) return Close();
  if (ec == beast_http::error::body_limit) {
    return Refuse(beast_http::status::payload_too_large, "413 Request Entity Too Large");
  }
  Refuse(beast_http::status::bad_request, "400 Bad Request");
}

void Session::Refuse(beast_http::status status, std::string text) {
  Response res{status, 11};
  res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  res.set(beast_http::field::connection, "close");
  if (status == beast_http::status::service_unavailable) res.set(beast_http::field::retry_after, "1");
  res.body() = std::move(text);
  parser_.reset();
  keep_alive_ = false;
  head_ = false;
  version_ = 11;
  Write(std::move(res));
}

bool Session::Reserve(std::size_t n) {
  if (n == 0) return true;
  if (!shared_->budget.Take(n)) return false;
  held_ += n;
  return true;
}

void Session::Release() {
  if (held_ == 0) return;
  shared_->budget.Give(held_);
  if (held_ >= kTrimAfter) malloc_trim(0);
  held_ = 0;
}

void Session::Write(Response res) {
  {
    std::lock_guard lock(answer_mu_);  // no interim answer goes out from here on
    answering_ = true;
  }
  Release();
  if (shared_->tracker.stopping) keep_alive_ = false;  // the answer says Connection: close
  res.version(version_);
  res.keep_alive(keep_alive_);
  res.prepare_payload();
  if (head_) res.body().clear();  // the header keeps the length of the body not sent
  auto sp = std::make_shared<Response>(std::move(res));
  auto sr = std::make_shared<Serializer>(*sp);
  // Off the loop, with the close watch waiting, the answer goes out here;
  // its completion would otherwise wake the loop only to wait for the
  // next request.
  if (keep_alive_ && !pipelined_ && carry_.load() == kArmed && SendNow(*sr)) return;
  stream_.expires_never();  // an answer is never cut by the read limits
  beast_http::async_write(stream_, *sr, [self = shared_from_this(), sp, sr](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    if (!self->keep_alive_) return self->Linger();
    self->AwaitNext();
  });
}

bool Session::SendNow(Serializer& sr) {
  const int fd = stream_.socket().native_handle();
  beast::error_code ec;
  bool blocked = false;
  while (!sr.is_done() && !blocked && !ec) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::array<iovec, 16> iov;
      std::size_t n = 0, total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (n == iov.size()) break;
        iov[n++] = {const_cast<void*>(b.data()), b.size()};
        total += b.size();
      }
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = n;
      ssize_t sent = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        blocked = true;  // full, or broken: the loop's write finds out which
        return;
      }
      sr.consume(static_cast<std::size_t>(sent));
      blocked = static_cast<std::size_t>(sent) < total;
    });
  }
  if (!sr.is_done()) return false;
  // The idle limit runs from the answer; the timer is the loop's again
  // once the watch has the connection.
  waiting_.Idle();
  const uint64_t gen = ++idle_gen_;
  idle_.expires_after(Steady(shared_->options.idle_timeout));
  idle_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (!ec && gen == self->idle_gen_.load() && self->carry_.load() == kCarry) self->EndCarry();
  });
  uint8_t armed = kArmed;
  if (!carry_.compare_exchange_strong(armed, kCarry)) {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->idle_.cancel();
      self->AwaitNext();
    });
    return true;
  }
  // A stop that began meanwhile may have found the connection busy.
  if (shared_->tracker.stopping) CloseIfIdle();
  return true;
}

void Session::EndCarry() {
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
}

void Session::Close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
}


void Session::Linger() {
  Close();
  stream_.expires_after(std::chrono::seconds(1));
  Drain();
}

void Session::Drain() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (!ec) self->Drain();
  });
}

}  // namespace hollowmark::platform::http
