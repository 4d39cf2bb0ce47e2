#include "internal/platform/http/http.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <fmt/format.h>

#include "internal/platform/executor/crew.h"
#include "internal/platform/listen/listen.h"

namespace hollowmark::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 64u << 10;
// After a body this large, freed memory goes back to the system: the heaps of
// the threads that parsed and handled it would keep it otherwise.
constexpr std::size_t kTrimAfter = 1u << 20;
constexpr const char* kBusy = "503 Service Unavailable: too many large requests at once";
// A body of unknown length (chunked) takes budget in steps of this, at once
// or not at all.
constexpr std::size_t kBudgetStep = 1u << 20;

// Bytes that request bodies may hold at once, shared by all connections.
// Those waiting for room get it in the order they came. Safe between threads.
class Budget {
 public:
  using Grant = std::function<void()>;

  explicit Budget(std::size_t bytes) : total_(bytes), left_(bytes) {}
  ~Budget() { Drop(); }

  std::size_t Total() const { return total_; }
  // Takes n bytes now if nobody waits before; otherwise queues `grant`, to be
  // called (on whichever thread gives room back) once n bytes are taken for
  // it, and sets `ticket` for Cancel.
  bool TakeOrWait(std::size_t n, Grant grant, uint64_t& ticket) {
    std::lock_guard lock(mu_);
    if (queue_.empty() && left_ >= n) {
      left_ -= n;
      return true;
    }
    ticket = ++last_;
    queue_.push_back({ticket, n, std::move(grant)});
    return false;
  }
  // Takes n bytes now, or none.
  bool Take(std::size_t n) {
    std::lock_guard lock(mu_);
    if (left_ < n) return false;
    left_ -= n;
    return true;
  }
  // Whether the waiter was still queued (and is no more); false once granted.
  bool Cancel(uint64_t ticket) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }
  void Give(std::size_t n) {
    std::vector<Grant> granted;
    {
      std::lock_guard lock(mu_);
      left_ += n;
      while (!queue_.empty() && queue_.front().n <= left_) {
        left_ -= queue_.front().n;
        granted.push_back(std::move(queue_.front().grant));
        queue_.pop_front();
      }
    }
    for (auto& g : granted) g();
  }
  // Forgets the waiters, whose grants hold their connections.
  void Drop() {
    std::deque<Waiter> gone;
    std::lock_guard lock(mu_);
    gone.swap(queue_);
  }

 private:
  struct Waiter {
    uint64_t ticket;
    std::size_t n;
    Grant grant;
  };
  const std::size_t total_;
  std::mutex mu_;
  std::size_t left_;
  uint64_t last_ = 0;
  std::deque<Waiter> queue_;
};

class Session;

// The open connections, for the orderly stop: once it has begun, idle ones are
// closed, busy ones close after their answer, and the last one to go ends the
// wait. Safe between threads.
struct Tracker {
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::unordered_map<const Session*, std::weak_ptr<Session>> live;  // guarded by mu
  // Guarded by mu; set by the stop, cleared before the server goes.
  std::function<void()> on_last;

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

// What every connection shares with the server; held by each, since a reply
// kept by the handler may outlive the server.
struct Shared {
  Options options;
  Handler handler;
  Budget budget;
  std::atomic<std::size_t> open{0};
  Tracker tracker;
  // Set by Stop(): answers that come later are dropped, as the stopped
  // io_context would drop their writes.
  std::atomic<bool> stopped{false};

  Shared(Options o, Handler h)
      : options(std::move(o)), handler(std::move(h)), budget(options.body_budget) {}
};

std::chrono::steady_clock::duration Steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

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

// One connection: reads a request, hands it to the handler, writes the reply,
// then waits for the next one. Lives as long as an operation or a pending
// reply holds it. Time limits apply only while it reads.
class Session : public std::enable_shared_from_this<Session> {
  using Serializer = beast_http::response_serializer<beast_http::string_body>;

 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_.address = ep.address().to_string();
      peer_.port = ep.port();
    }
    peer_.gone = gone_;
  }
  ~Session() {
    shared_->tracker.Remove(this);  // first: the cap's pick reads this one while it is listed
    Release();
    shared_->open.fetch_sub(1);
  }

  // A new connection has the header time limit from now on.
  void Start() {
    if (!shared_->tracker.Add(shared_from_this())) return Close();
    MarkIdle();
    stream_.expires_after(Steady(shared_->options.header_timeout));
    ReadHeader();
  }

  // Since when (steady clock, ns) the connection has waited for a request
  // (its header not yet whole); 0 while one is served, kClaimed once the cap
  // has picked it to go. From any thread.
  static constexpr int64_t kClaimed = -1;
  int64_t IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }
  // Picks the connection to go, if it still waits since `seen`.
  bool Claim(int64_t seen) { return idle_since_.compare_exchange_strong(seen, kClaimed); }
  // Makes room at the cap, on the connection's loop once Claim has picked it.
  void Evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->carry_.load() == kCarry) return self->EndCarry();
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

  // For the orderly stop, on the connection's loop: a connection waiting for
  // a request that has not begun is closed now.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->carry_.load() == kCarry) return self->EndCarry();
      if (!self->awaiting_ || self->buffer_.size() != 0) return;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

 private:
  // Between requests: the idle limit until the next one begins, then the
  // header limit for the rest of its header.
  void AwaitNext() {
    if (shared_->tracker.stopping) return Close();
    if (buffer_.size() != 0) {  // pipelined: already begun
      stream_.expires_after(Steady(shared_->options.header_timeout));
      return ReadHeader();
    }
    buffer_.shrink_to_fit();  // an idle connection holds no large buffer
    MarkIdle();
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

  void ReadHeader() {
    awaiting_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(shared_->options.body_limit);
    beast_http::async_read_header(stream_, buffer_, *parser_,
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->OnHeader(ec);
                                  });
  }

  void OnHeader(beast::error_code ec) {
    awaiting_ = false;
    if (ec) return Fail(ec);
    if (!MarkBusy()) return Close();  // picked to make room at the cap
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

  // The header is accepted and its body has room.
  void Proceed() {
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

  // Piece by piece, so that the time limit is for each gap, not the whole body.
  void ReadBody() {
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

  void OnRequest() {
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

  // While an answer is pending the connection is not read: a wait for it to
  // turn readable shows a client that closed it (end of stream or an error).
  // Bytes of a next request end the watch without a verdict. An answer
  // written at once off the loop (SendNow) leaves the connection to the
  // watch, which then waits for the next request in its place.
  void WatchClose() {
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

  // The end of the stream while the answer is worked on: a client that has
  // gone, or one that only half-closed and still reads its answer. An
  // interim answer (100 Continue, which HTTP/1.1 clients skip) tells them
  // apart: a connection closed on the other side answers it with a reset.
  // An HTTP/1.0 client may get no interim answer, and so gets its answer.
  void TellHalfCloseFromGone() {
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

  // Malformed requests get 400 (413 for an oversized body) and the connection
  // is closed; a closed, broken or timed out socket is just dropped.
  void Fail(beast::error_code ec) {
    const auto& parse_errors = beast_http::make_error_code(beast_http::error::end_of_stream).category();
    if (ec == beast_http::error::end_of_stream || &ec.category() != &parse_errors) return Close();
    if (ec == beast_http::error::partial_message) return Close();
    if (ec == beast_http::error::body_limit) {
      return Refuse(beast_http::status::payload_too_large, "413 Request Entity Too Large");
    }
    Refuse(beast_http::status::bad_request, "400 Bad Request");
  }

  // Answers without reading further and closes.
  void Refuse(beast_http::status status, std::string text) {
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

  // Takes n more bytes of the budget for the request being read.
  bool Reserve(std::size_t n) {
    if (n == 0) return true;
    if (!shared_->budget.Take(n)) return false;
    held_ += n;
    return true;
  }
  void Release() {
    if (held_ == 0) return;
    shared_->budget.Give(held_);
    if (held_ >= kTrimAfter) malloc_trim(0);
    held_ = 0;
  }

  void Write(Response res) {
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

  // Writes what the socket takes now, without waiting. True once all of it
  // is out and the connection is left to the close watch (or, if that ended
  // meanwhile, handed back to the loop); false leaves the rest to the loop.
  bool SendNow(Serializer& sr) {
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
    MarkIdle();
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

  // Ends a connection left to the watch: the watch, cancelled, closes it.
  void EndCarry() {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void MarkIdle() {
    int64_t busy = 0;
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    idle_since_.compare_exchange_strong(busy, std::max<int64_t>(now, 1));
  }
  // False once the cap has picked the connection to go.
  bool MarkBusy() {
    int64_t was = idle_since_.load(std::memory_order_relaxed);
    while (was != kClaimed) {
      if (idle_since_.compare_exchange_weak(was, 0)) return true;
    }
    return false;
  }

  // Closing with unread input would reset the connection and could destroy
  // the answer before the client reads it: what still comes is read and
  // dropped for a moment first.
  void Linger() {
    Close();
    stream_.expires_after(std::chrono::seconds(1));
    Drain();
  }
  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->Drain();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
  std::shared_ptr<Shared> shared_;
  std::size_t held_ = 0;  // budget taken for the current request
  asio::steady_timer wait_{stream_.get_executor()};  // for room in the budget
  uint64_t ticket_ = 0;
  Peer peer_;
  bool awaiting_ = false;  // waiting for a request to begin; on the loop
  std::atomic<bool> replied_{false};  // the current request's Reply has run
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  bool watching_ = false;  // a wait of WatchClose is pending
  // Who carries the connection on after the answer: kArmed while the watch
  // waits and the answer is not out, kCarry once SendNow has written it and
  // the watch takes over; the watch's end sets kNone. Between threads.
  static constexpr uint8_t kNone = 0, kArmed = 1, kCarry = 2;
  std::atomic<uint8_t> carry_{kNone};
  bool pipelined_ = false;  // the next request had begun before this one was answered
  asio::steady_timer idle_{stream_.get_executor()};  // the idle limit while the watch carries
  std::atomic<uint64_t> idle_gen_{0};                // the arming that counts
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  std::atomic<int64_t> idle_since_{0};
  // Whether the answer has begun, for TellHalfCloseFromGone's interim answer,
  // which must not come in the middle of it.
  std::mutex answer_mu_;
  bool answering_ = false;  // guarded by answer_mu_
  asio::steady_timer probe_{stream_.get_executor()};
};

}  // namespace

int DefaultThreads() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

namespace {

std::size_t LoopCount(const Options& o) {
  return static_cast<std::size_t>(o.threads > 0 ? o.threads : DefaultThreads());
}

}  // namespace

// The first loop also holds the acceptor, its retry and the stop's deadline.
struct Server::Impl {
  using Loop = executor::Loop;

  std::shared_ptr<Shared> shared;
  std::shared_ptr<executor::Crew> crew;
  std::vector<std::unique_ptr<Loop>>& loops;
  asio::io_context& ioc;  // the first loop's: accepting and stopping
  tcp::acceptor acceptor{ioc};
  bool listening = false;
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};
  asio::steady_timer stop_deadline{ioc};
  std::size_t next = 0;  // the loop of the next connection

  Impl(Options o, Handler h)
      : shared(std::make_shared<Shared>(std::move(o), std::move(h))),
        crew(std::make_shared<executor::Crew>(LoopCount(shared->options), shared->options.away_threads, "hm-http")),
        loops(crew->Loops()),
        ioc(loops.front()->ioc) {}

  // Connections waiting for room are held by the budget's queue, which the
  // connections hold in turn.
  ~Impl() {
    shared->budget.Drop();
    std::lock_guard lock(shared->tracker.mu);
    shared->tracker.on_last = nullptr;  // it posts to this io_context
  }

  // Once the orderly stop has nothing left to wait for: each loop returns
  // when what it still runs is done. On the first loop.
  void ReleaseLoops() {
    for (auto& loop : loops) asio::post(loop->ioc, [l = loop.get()] { l->work.reset(); });
  }

  // Tells the connection that has waited longest for a request to go; false
  // when every connection is being served.
  bool EvictIdlest() {
    std::shared_ptr<Session> victim;
    {
      std::lock_guard lock(shared->tracker.mu);
      for (int tries = 0; tries < 3; ++tries) {  // one whose request just began is passed over
        const Session* pick = nullptr;
        int64_t oldest = 0;
        for (const auto& [session, weak] : shared->tracker.live) {
          int64_t since = session->IdleSince();
          if (since > 0 && (pick == nullptr || since < oldest)) {
            pick = session;
            oldest = since;
          }
        }
        if (pick == nullptr) return false;
        auto session = shared->tracker.live[pick].lock();
        if (!session) return true;  // on its way out already
        if (!session->Claim(oldest)) continue;
        victim = std::move(session);
        break;
      }
    }
    if (!victim) return false;
    victim->Evict();
    return true;
  }

  void Accept() {
    if (shared->tracker.stopping) return;
    asio::io_context& home = loops[next++ % loops.size()]->ioc;
    acceptor.async_accept(home, [this, &home](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || shared->tracker.stopping) return;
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
      // Over the cap the connection that has waited longest for a request
      // makes room; when none waits, the new one is closed at once rather
      // than left waiting in the queue, and its descriptor is back before
      // the next accept.
      if (shared->open.fetch_add(1) >= shared->options.max_connections && !EvictIdlest()) {
        shared->open.fetch_sub(1);
        socket.close(ec);
        return Accept();
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket), shared);
      asio::post(home, [session] { session->Start(); });
      Accept();
    });
  }
};

Server::Server(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

Result<void> Server::Listen() {
  if (impl_->listening) return {};
  HM_RETURN_IF_ERROR(listen::Open(impl_->acceptor, impl_->shared->options.host, impl_->shared->options.port));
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
  for (auto& loop : impl_->loops) {
    std::thread([crew = impl_->crew, l = loop.get()] { crew->Run(l); }).detach();
  }
  impl_->crew->AwaitEnd();
  impl_->crew->Stop();
  {
    // Connections cut at the stop's deadline may end later, when posting here is no longer possible.
    std::lock_guard lock(impl_->shared->tracker.mu);
    impl_->shared->tracker.on_last = nullptr;
  }
  return Error("http: Server closed");
}

void Server::Stop() {
  impl_->shared->stopped.store(true, std::memory_order_release);
  for (auto& loop : impl_->loops) loop->ioc.stop();
  impl_->crew->Stop();
}

void Server::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  Tracker& tracker = s.shared->tracker;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(tracker.mu);
    if (tracker.stopping.exchange(true)) return;
    // The loops keep running while answers are still being worked on; the
    // last connection to close cancels the deadline and lets them end. Both
    // are posted under the lock, so the cancel never runs before the arming.
    auto deadline = std::chrono::steady_clock::now() + Steady(timeout);
    asio::post(s.ioc, [this, &s, deadline] {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      s.retry.cancel();
      s.stop_deadline.expires_at(deadline);
      s.stop_deadline.async_wait([this](beast::error_code ec) {
        if (!ec) Stop();
      });
    });
    tracker.on_last = [&s] {
      asio::post(s.ioc, [&s] {
        s.stop_deadline.cancel();
        s.ReleaseLoops();
      });
    };
    if (tracker.live.empty()) tracker.on_last();
    for (auto& [key, weak] : tracker.live) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) session->CloseIfIdle();
}

}  // namespace hollowmark::platform::http
