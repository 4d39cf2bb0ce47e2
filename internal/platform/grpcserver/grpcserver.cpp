#include "internal/platform/grpcserver/grpcserver.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/base64/base64.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/fiber/fiber.h"
#include "internal/platform/listen/listen.h"

namespace hollowmark::platform::grpcserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Shared;
class Connection;
class Call;

// Windows large enough that a message of the receive limit is not throttled
// by HTTP/2's 64 KiB default.
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kReadBuffer = 32 << 10;
// Output gathered for one write at most; the rest goes in the next.
constexpr std::size_t kMaxWrite = 256 << 10;
// The stream limit nghttp2 is told. nghttp2 takes a stream past the limit it
// was told for a connection error, which would end every call of the
// connection; the client is told the real limit, and the streams past it get
// REFUSED_STREAM from the transport itself, each alone.
constexpr uint32_t kSessionStreams = 1u << 30;
// What a client may do that costs the server work and answers nothing (a
// reset of a stream that carried no request, a stream past the limit): this
// many at once, then this many a second, as nghttp2 allows resets. Past that
// the connection ends with ENHANCE_YOUR_CALM.
constexpr double kFloodBurst = 1000;
constexpr double kFloodRate = 33;
// A connection ended by the server writes its GOAWAY first, waiting this
// long at most for a client that does not read.
constexpr auto kGoAwayGrace = std::chrono::seconds(1);

// One I/O thread's io_context and the connections it serves. Calls hold it, so
// that a worker finishing a call after the server has gone posts nowhere.
struct Loop {
  asio::io_context ioc{1};
  // Makes the io_context's reactor (and its descriptors) now: at the first
  // connection the descriptor table may be full, and asio would throw.
  asio::steady_timer reactor_now{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;  // on the loop's thread
  // Calls that wait only for the database run here (fiber::StartHere); the
  // server's end unwinds those still waiting, which hold this loop.
  std::optional<fiber::Home> fibers{std::in_place, ioc};
  // Ticks while the server serves: idle connections and answers stuck
  // behind a closed window are looked for at each.
  asio::steady_timer sweep{ioc};

  // Posts unless the server has gone (then nothing would run it, and the
  // handler would keep the call, which keeps this loop, alive forever).
  template <typename F>
  void Post(F&& f) {
    std::lock_guard lock(mu_);
    if (!closed_) asio::post(ioc, std::forward<F>(f));
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

thread_local Loop* current_loop = nullptr;

// What every connection of one server reads; lives as long as the server.
struct Shared {
  Options options;
  std::unordered_map<std::string, UnaryHandler> unary;
  std::unordered_map<std::string, StreamHandler> stream;
  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopping{false};  // Stop, or the end of a Shutdown
  std::atomic<bool> shutting{false};  // Shutdown called
  std::function<void()> on_connection_gone;
  // Every started connection, for the cap's pick of the one to close. A
  // connection leaves it first thing when destroyed.
  std::mutex registry_mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> registry;  // guarded by registry_mu
};

// --- the protocol's small texts ---------------------------------------------

nghttp2_nv Nv(std::string_view name, std::string_view value, uint8_t flags) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}
// Literals live for ever: nghttp2 need not copy them.
nghttp2_nv StaticNv(std::string_view name, std::string_view value) {
  return Nv(name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
}

constexpr std::array<std::string_view, 17> kStatusCodes = {"0", "1",  "2",  "3",  "4",  "5",  "6",  "7", "8",
                                                           "9", "10", "11", "12", "13", "14", "15", "16"};

// grpc-message is percent-encoded: bytes outside printable ASCII, and '%'.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The status as trailer fields, appended to `nva`; `message` holds the
// encoded text the last field points into.
void AppendStatus(const grpc::Status& status, std::string& message, std::vector<nghttp2_nv>& nva) {
  auto code = static_cast<std::size_t>(status.error_code());
  std::string_view code_text = code < kStatusCodes.size() ? kStatusCodes[code] : kStatusCodes[2];
  nva.push_back(StaticNv("grpc-status", code_text));
  if (!status.error_message().empty()) {
    message = PercentEncode(status.error_message());
    nva.push_back(Nv("grpc-message", message, NGHTTP2_NV_FLAG_NO_COPY_NAME));
  }
}

// grpc-timeout: at most eight digits and a unit; nullopt when malformed, or
// so far away (over ten years) that it is no deadline at all.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view v) {
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : v.substr(0, v.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int64_t unit_ns = 0;
  switch (v.back()) {
    case 'H':
      unit_ns = 3600'000'000'000;
      break;
    case 'M':
      unit_ns = 60'000'000'000;
      break;
    case 'S':
      unit_ns = 1'000'000'000;
      break;
    case 'm':
      unit_ns = 1'000'000;
      break;
    case 'u':
      unit_ns = 1'000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return std::nullopt;
  }
  constexpr int64_t kFarAway = int64_t{10} * 366 * 24 * 3600 * 1'000'000'000;
  if (n > kFarAway / unit_ns) return std::nullopt;
  return std::chrono::nanoseconds(n * unit_ns);
}

enum class Encoding { kIdentity, kGzip, kDeflate, kUnknown };

Encoding ParseEncoding(std::string_view v) {
  if (v == "identity") return Encoding::kIdentity;
  if (v == "gzip") return Encoding::kGzip;
  if (v == "deflate") return Encoding::kDeflate;
  return Encoding::kUnknown;
}

// Inflates a compressed message; nullopt on corrupt data. Stops once the
// output passes `limit` (the caller then rejects it as too large).
std::optional<std::string> Inflate(std::string_view in, bool gzip, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    std::size_t had = out.size();
    out.resize(had + std::max<std::size_t>(in.size() * 2, 4096));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    zs.avail_out = static_cast<uInt>(out.size() - had);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated input
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (out.size() > limit) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END && out.size() <= limit) return std::nullopt;
  return out;
}

// Puts `limit` in place of the stream limit in the SETTINGS frame that
// starts `out`; false when there is none to replace.
bool TellStreamLimit(std::string& out, uint32_t limit) {
  auto byte = [&out](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(out[i])); };
  if (out.size() < 9 || byte(3) != NGHTTP2_SETTINGS) return false;
  const std::size_t end = std::min<std::size_t>(out.size(), 9 + ((byte(0) << 16) | (byte(1) << 8) | byte(2)));
  for (std::size_t at = 9; at + 6 <= end; at += 6) {
    if (((byte(at) << 8) | byte(at + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i) out[at + 2 + i] = static_cast<char>(limit >> (24 - 8 * i));
    return true;
  }
  return false;
}

// The GOAWAY code for input nghttp2 gave up on.
uint32_t GoAwayCode(ssize_t error) {
  switch (error) {
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_CALLBACK_FAILURE:
    case NGHTTP2_ERR_NOMEM:
      return NGHTTP2_INTERNAL_ERROR;
    default:
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

std::string PeerText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) return fmt::format("ipv4:{}:{}", address.to_string(), ep.port());
  return fmt::format("ipv6:[{}]:{}", address.to_string(), ep.port());
}

// --- one call ----------------------------------------------------------------

// A stream of a connection. The fields below the public part belong to the
// connection's loop thread; the public methods may run on any thread and
// reach the loop by posting.
class Call final : public ServerCall, public std::enable_shared_from_this<Call> {
 public:
  Call(std::shared_ptr<Loop> loop, Connection* connection, int32_t id, std::shared_ptr<const std::string> peer)
      : loop_(std::move(loop)), conn_(connection), id_(id), peer_(std::move(peer)) {}
  ~Call() override {
    if (at_work_) at_work_->fetch_sub(1, std::memory_order_relaxed);
  }

  std::string_view Method() const override { return method_; }
  const Metadata& ClientMetadata() const override { return metadata_; }
  std::string_view Peer() const override { return *peer_; }
  std::chrono::system_clock::time_point Deadline() const override { return deadline_; }
  bool Cancelled() const override { return cancelled_.load(std::memory_order_acquire); }

  void Write(std::string message) override {
    if (finish_claimed_.load(std::memory_order_acquire)) return;
    if (current_loop == loop_.get()) return DoWrite(std::move(message), false);
    loop_->Post([self = shared_from_this(), m = std::move(message)]() mutable { self->DoWrite(std::move(m), false); });
  }
  void Finish(const grpc::Status& status) override {
    if (finish_claimed_.exchange(true, std::memory_order_acq_rel)) return;
    if (current_loop == loop_.get()) return End(status, false);
    loop_->Post([self = shared_from_this(), status] { self->End(status, false); });
  }
  void Reply(std::string message) override {
    if (finish_claimed_.exchange(true, std::memory_order_acq_rel)) return;
    if (current_loop == loop_.get()) return DoWrite(std::move(message), true);
    loop_->Post([self = shared_from_this(), m = std::move(message)]() mutable { self->DoWrite(std::move(m), true); });
  }

 private:
  friend class Connection;

  void DoWrite(std::string message, bool finish);
  // Ends the call with `status` (the transport's own answers too); `cut`
  // tells the observer the call was cancelled.
  void End(const grpc::Status& status, bool cut);
  // The call can no longer be answered: the stream or its connection is gone.
  void Cut();
  void EndObserver(bool cancelled);
  template <typename F>
  void Deliver(F&& f) {
    if (!observer_) return;
    in_observer_ = true;
    f(*observer_);
    in_observer_ = false;
    if (end_pending_) {
      end_pending_ = false;
      EndObserver(end_cancelled_);
    }
  }

  std::shared_ptr<Loop> loop_;
  Connection* conn_;  // null once the stream has closed
  int32_t id_;
  std::shared_ptr<const std::string> peer_;
  std::string method_;
  // Metadata bytes, and where each key and value lies in them; the map is
  // built once the headers are complete, when the bytes no longer move.
  std::string header_bytes_;
  std::vector<std::array<uint32_t, 4>> header_spans_;
  std::size_t header_list_ = 0;  // as HTTP/2 counts it, also past the limit
  Metadata metadata_;
  std::chrono::system_clock::time_point deadline_ = std::chrono::system_clock::time_point::max();
  std::optional<std::chrono::nanoseconds> timeout_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finish_claimed_{false};

  // Request side.
  bool post_ = false;
  bool grpc_content_ = false;
  Encoding encoding_ = Encoding::kIdentity;
  std::string encoding_name_;
  const UnaryHandler* unary_ = nullptr;
  bool streaming_ = false;
  std::unique_ptr<StreamObserver> observer_;
  bool in_observer_ = false;
  bool end_pending_ = false;
  bool end_cancelled_ = false;
  std::array<uint8_t, 5> prefix_{};
  std::size_t prefix_len_ = 0;
  bool in_body_ = false;
  bool compressed_ = false;
  std::size_t body_len_ = 0;
  std::string body_;
  std::string request_;
  int messages_ = 0;
  bool remote_closed_ = false;
  // Its handler was given a request to work on: a client's cancel of it is
  // no sign of a flood.
  bool carried_request_ = false;
  // Set when the client cancelled the call while its handler still held it:
  // the connection's count of such calls, given back when this one goes.
  std::shared_ptr<std::atomic<uint32_t>> at_work_;

  // Answer side.
  bool ended_ = false;     // no more writes: finished, or cut
  bool complete_ = false;  // the answer's last frame has been sent
  bool headers_sent_ = false;
  bool deferred_ = false;  // the data provider waits for output
  bool trailers_due_ = false;
  grpc::Status final_status_;
  std::string out_;
  std::size_t out_off_ = 0;
  std::optional<asio::steady_timer> deadline_timer_;
};

// --- one connection ------------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Loop> loop, Shared& shared)
      : socket_(std::move(socket)), loop_(std::move(loop)), shared_(shared), rbuf_(new uint8_t[kReadBuffer]) {}

  ~Connection() {
    {
      std::lock_guard lock(shared_.registry_mu);
      shared_.registry.erase(this);
    }
    if (session_ != nullptr) nghttp2_session_del(session_);
    shared_.open.fetch_sub(1);
    if (shared_.on_connection_gone) shared_.on_connection_gone();
  }

  // On the loop's thread.
  void Start() {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (ec || shared_.stopping.load()) return Close();
    peer_ = std::make_shared<const std::string>(PeerText(remote));
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    loop_->connections.emplace(this, shared_from_this());
    {
      std::lock_guard lock(shared_.registry_mu);
      shared_.registry.emplace(this, weak_from_this());
    }
    MarkIdle();
    if (nghttp2_session_server_new2(&session_, Callbacks(), this, SessionOptions()) != 0) {
      session_ = nullptr;
      return Close();
    }
    std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kSessionStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, shared_.options.max_header_list},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // The SETTINGS frame goes out with the real stream limit (kSessionStreams).
    const uint8_t* frame = nullptr;
    auto n = nghttp2_session_mem_send(session_, &frame);
    if (n <= 0) return Close();
    wbuf_.assign(reinterpret_cast<const char*>(frame), static_cast<std::size_t>(n));
    if (!TellStreamLimit(wbuf_, shared_.options.max_concurrent_streams)) return Close();
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    if (shared_.shutting.load()) GoAway();
    if (shared_.options.handshake_timeout.count() > 0) {
      handshake_.emplace(loop_->ioc);
      handshake_->expires_after(shared_.options.handshake_timeout);
      handshake_->async_wait([weak = weak_from_this()](const error_code& ec) {
        if (auto self = weak.lock(); self && !ec) self->Close();
      });
    }
    Flush();
    Read();
  }

  // Tells the client to open no more streams: a notice first, then, once the
  // client's PING answer shows it has seen it, the GOAWAY naming the last
  // stream served. The connection closes when its streams have ended. A
  // client that does not answer within a second (an idle grpc++ channel
  // reads only at its next poll, 5 s later) gets the GOAWAY all the same.
  void GoAway() {
    if (closed_ || going_away_ || session_ == nullptr) return;
    going_away_ = true;
    nghttp2_submit_shutdown_notice(session_);
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    goaway_timer_.emplace(loop_->ioc);
    goaway_timer_->expires_after(std::chrono::seconds(1));
    goaway_timer_->async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      self->FinalGoAway();
      self->ScheduleFlush();
    });
    ScheduleFlush();
  }

  void FinalGoAway() {
    if (goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }

  // Ends the connection for a fault of the client's or a limit of ours: a
  // GOAWAY with `code`, written before the close (which comes a moment later
  // all the same for a client that does not read).
  void Abort(uint32_t code) {
    if (closed_ || aborting_) return;
    if (session_ == nullptr) return Close();
    aborting_ = true;
    nghttp2_session_terminate_session(session_, code);
    close_timer_.emplace(loop_->ioc);
    close_timer_->expires_after(kGoAwayGrace);
    close_timer_->async_wait([weak = weak_from_this()](const error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->Close();
    });
    ScheduleFlush();
  }

  // Makes room at the connection cap (Claim has marked it): it had no call.
  void Evict() {
    if (closed_) return;
    if (!calls_.empty()) return GoAway();
    Abort(NGHTTP2_NO_ERROR);
  }

  // Since when (steady clock, ns) the connection has had no call; 0 while it
  // has one, kClaimed once the cap has picked it to go. From any thread.
  static constexpr int64_t kClaimed = -1;
  int64_t IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }
  // Picks the connection to go, if it is still idle since `seen`.
  bool Claim(int64_t seen) { return idle_since_.compare_exchange_strong(seen, kClaimed); }

  // On the loop's sweep: GOAWAY for a connection idle too long, the end for
  // one whose answers have waited too long with none of them taken.
  void Tick(std::chrono::steady_clock::time_point now) {
    if (closed_ || session_ == nullptr) return;
    const Options& o = shared_.options;
    const int64_t idle = IdleSince();
    if (o.idle_timeout.count() > 0 && idle > 0 &&
        now.time_since_epoch() - std::chrono::nanoseconds(idle) >= o.idle_timeout) {
      GoAway();
    }
    if (queued_ == 0 && !writing_) {
      stalled_since_.reset();
    } else if (!stalled_since_ || progress_ != progress_seen_) {
      progress_seen_ = progress_;
      stalled_since_ = now;
    } else if (o.window_timeout.count() > 0 && now - *stalled_since_ >= o.window_timeout) {
      Abort(NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }

  // Answer bytes the client has not taken yet, over the connection's calls.
  void Queue(std::size_t n) { queued_ += n; }
  void Unqueue(std::size_t n) { queued_ -= n; }
  bool HasRoom() const { return queued_ < shared_.options.send_budget; }
  grpc::Status NoRoom() const {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("Answers waiting for the client on this connection exceed {} bytes",
                                    shared_.options.send_budget));
  }
  // The count of calls the client cancelled that a handler still holds.
  const std::shared_ptr<std::atomic<uint32_t>>& AtWork() const { return at_work_; }

  // The transport ends the call itself, for a request it cannot take. A
  // streaming call's observer hears of it as a cancel: its own code never
  // finished the call.
  void Reject(Call& call, const grpc::Status& status) {
    call.finish_claimed_ = true;
    if (call.streaming_) call.cancelled_ = true;
    call.End(status, call.streaming_);
  }

  // Drops the connection; its open calls are cancelled.
  void Close() {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();
    handshake_.reset();
    goaway_timer_.reset();
    close_timer_.reset();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [id, call] : calls) call->Cut();
    loop_->connections.erase(this);
  }

  // Output is flushed once the current read has been handled, or soon after
  // when the work came from elsewhere: everything that is ready by then goes
  // in one write.
  void ScheduleFlush() {
    if (in_read_ || flush_posted_ || closed_) return;
    flush_posted_ = true;
    asio::post(loop_->ioc, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->Flush();
    });
  }

  // Submits what the call has to send: the response headers with the data
  // source, or wakes the data source that waits.
  void Submit(Call& call) {
    if (!call.headers_sent_) {
      call.headers_sent_ = true;
      std::array<nghttp2_nv, 2> nva = {StaticNv(":status", "200"), StaticNv("content-type", "application/grpc")};
      nghttp2_data_provider provider{};
      provider.source.ptr = &call;
      provider.read_callback = &Connection::ReadData;
      nghttp2_submit_response(session_, call.id_, nva.data(), nva.size(), &provider);
    } else if (call.deferred_) {
      call.deferred_ = false;
      nghttp2_session_resume_data(session_, call.id_);
    }
    ScheduleFlush();
  }

  // An answer in one HEADERS frame that ends the stream.
  void SubmitTrailersOnly(Call& call, const grpc::Status& status, std::string_view http_status = "200",
                          bool accept_encoding = false) {
    call.headers_sent_ = true;
    std::vector<nghttp2_nv> nva = {Nv(":status", http_status, NGHTTP2_NV_FLAG_NO_COPY_NAME),
                                   StaticNv("content-type", "application/grpc")};
    if (accept_encoding) nva.push_back(StaticNv("grpc-accept-encoding", "identity,deflate,gzip"));
    std::string message;
    AppendStatus(status, message, nva);
    nghttp2_submit_response(session_, call.id_, nva.data(), nva.size(), nullptr);
    ScheduleFlush();
  }

  void Reset(Call& call, uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id_, code);
    ScheduleFlush();
  }

  const std::shared_ptr<Loop>& loop() const { return loop_; }
  Shared& shared() { return shared_; }

 private:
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

  void Refuse(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM); }

  // One more thing done that costs work and answers nothing (kFloodBurst).
  void Misbehaved() {
    auto now = std::chrono::steady_clock::now();
    flood_tokens_ =
        std::min(kFloodBurst, flood_tokens_ + kFloodRate * std::chrono::duration<double>(now - flood_at_).count());
    flood_at_ = now;
    if (flood_tokens_ < 1) return Abort(NGHTTP2_ENHANCE_YOUR_CALM);
    flood_tokens_ -= 1;
  }

  // Past the header list limit the stream is reset with ENHANCE_YOUR_CALM,
  // which gRPC clients read as RESOURCE_EXHAUSTED, and nghttp2 is told to
  // skip the rest of the block: nothing more of it is checked, called back
  // for or kept. (An answer in trailers cannot go first: nghttp2 would drop
  // it for the reset that follows.)
  int HeadersTooLarge(Call& call) {
    call.header_bytes_ = std::string();
    call.header_spans_ = {};
    call.method_ = std::string();
    call.ended_ = true;
    call.finish_claimed_ = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id_, NGHTTP2_ENHANCE_YOUR_CALM);
    Misbehaved();  // clients keep to the limit they are told
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // Once the connection is ending, what still comes is read and dropped.
  void Read() {
    if (closed_ || reading_) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(rbuf_.get(), kReadBuffer),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->reading_ = false;
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              if (self->aborting_ || self->lingering_) return self->Read();
                              self->in_read_ = true;
                              auto rv = nghttp2_session_mem_recv(self->session_, self->rbuf_.get(), n);
                              self->in_read_ = false;
                              if (rv < 0) self->Abort(GoAwayCode(rv));
                              self->Flush();
                              self->Read();
                            });
  }

  // Closing with input unread would reset the connection, and the client
  // could lose the last frames (its GOAWAY) before reading them: the sending
  // side closes first, and the end comes when the client closes too, or a
  // moment later.
  void Linger() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!close_timer_) {
      close_timer_.emplace(loop_->ioc);
      close_timer_->expires_after(kGoAwayGrace);
      close_timer_->async_wait([weak = weak_from_this()](const error_code& ec) {
        if (auto self = weak.lock(); self && !ec) self->Close();
      });
    }
    Read();
  }

  void Flush() {
    if (closed_ || writing_ || lingering_) return;
    for (;;) {
      while (wbuf_.size() < kMaxWrite) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return Close();
        if (n == 0) break;
        wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (wbuf_.empty()) break;
      // Most answers fit the socket's buffer: try at once, wait only for the rest.
      error_code ec;
      std::size_t written = socket_.write_some(asio::buffer(wbuf_), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Close();
      if (written == wbuf_.size()) {
        wbuf_.clear();
        continue;
      }
      writing_ = true;
      asio::async_write(socket_, asio::buffer(wbuf_.data() + written, wbuf_.size() - written),
                        [self = shared_from_this()](const error_code& wec, std::size_t) {
                          self->writing_ = false;
                          if (self->closed_) return;
                          if (wec) return self->Close();
                          ++self->progress_;
                          self->wbuf_.clear();
                          self->Flush();
                        });
      return;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Linger();
  }

  static Call* CallOf(nghttp2_session* session, int32_t id) {
    return static_cast<Call*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const int32_t id = frame->hd.stream_id;
    const uint32_t limit = self->shared_.options.max_concurrent_streams;
    // A stream refused here has no call: its header block is decoded and dropped.
    if (self->calls_.size() >= limit) {
      self->Refuse(id);
      self->Misbehaved();  // past the limit it was told
      return 0;
    }
    // Cancelled calls still at work count as much again: what resets can
    // pile up on one connection stays bounded.
    if (self->at_work_->load(std::memory_order_relaxed) >= limit) {
      self->Refuse(id);
      return 0;
    }
    if (self->calls_.empty() && !self->MarkBusy()) {
      self->Refuse(id);  // it is about to go to make room
      return 0;
    }
    auto call = std::make_shared<Call>(self->loop_, self, id, self->peer_);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, call.get());
    self->calls_.emplace(frame->hd.stream_id, std::move(call));
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Call* call = CallOf(session, frame->hd.stream_id);
    if (call == nullptr) return 0;
    call->header_list_ += namelen + valuelen + 32;
    auto* self = static_cast<Connection*>(user);
    if (call->header_list_ > self->shared_.options.max_header_list) return self->HeadersTooLarge(*call);
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n.starts_with(':')) {
      if (n == ":method")
        call->post_ = v == "POST";
      else if (n == ":path")
        call->method_.assign(v);
      return 0;
    }
    if (n == "content-type") {
      call->grpc_content_ = v.starts_with("application/grpc") && (v.size() == 16 || v[16] == '+' || v[16] == ';');
    } else if (n == "grpc-timeout") {
      call->timeout_ = ParseTimeout(v);  // a malformed one is ignored, as grpc++ does
    } else if (n == "grpc-encoding") {
      call->encoding_ = ParseEncoding(v);
      call->encoding_name_.assign(v);
    } else if (n == "te" || n == "grpc-accept-encoding") {
      // the transport's own
    } else {
      auto at = [call] { return static_cast<uint32_t>(call->header_bytes_.size()); };
      std::array<uint32_t, 4> span{at(), static_cast<uint32_t>(n.size()), 0, 0};
      call->header_bytes_.append(n);
      span[2] = at();
      if (n.ends_with("-bin")) {
        auto decoded = base64::Decode(v, base64::Decoding{true, false, true, false});
        if (!decoded) {  // not base64: dropped rather than passed on garbled
          call->header_bytes_.resize(span[0]);
          return 0;
        }
        call->header_bytes_.append(*decoded);
      } else {
        call->header_bytes_.append(v);
      }
      span[3] = at() - span[2];
      call->header_spans_.push_back(span);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (self->handshake_) self->handshake_.reset();  // the client speaks HTTP/2
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Call* call = CallOf(session, frame->hd.stream_id);
        if (call == nullptr) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->OnRequest(*call);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->OnHalfClose(*call);
        return 0;
      }
      case NGHTTP2_DATA: {
        Call* call = CallOf(session, frame->hd.stream_id);
        if (call != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) self->OnHalfClose(*call);
        return 0;
      }
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self->going_away_) self->FinalGoAway();
        return 0;
      case NGHTTP2_RST_STREAM: {
        // Every client cancels calls (a deadline, a user leaving): that is
        // no flood, if the call carried a request or had been answered
        // (its stream is gone here).
        Call* call = CallOf(session, frame->hd.stream_id);
        const uint32_t code = frame->rst_stream.error_code;
        const bool cancel = code == NGHTTP2_NO_ERROR || code == NGHTTP2_CANCEL;
        if (!cancel || (call != nullptr && !call->carried_request_)) self->Misbehaved();
        return 0;
      }
      default:
        return 0;
    }
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Call* call = CallOf(session, id);
    if (call == nullptr) return 0;
    static_cast<Connection*>(user)->OnBytes(*call, data, len);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    Call* call = CallOf(session, frame->hd.stream_id);
    if (call == nullptr) return 0;
    call->complete_ = true;
    // Answered while the client still sends: it should stop.
    if (!call->remote_closed_) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    Call* call = CallOf(session, id);
    if (call == nullptr) return 0;
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    auto it = self->calls_.find(id);
    if (it == self->calls_.end()) return 0;
    auto keep = std::move(it->second);
    self->calls_.erase(it);
    keep->Cut();
    if (self->calls_.empty()) self->MarkIdle();
    return 0;
  }

  static ssize_t ReadData(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto& call = *static_cast<Call*>(source->ptr);
    std::size_t n = std::min(length, call.out_.size() - call.out_off_);
    std::memcpy(buf, call.out_.data() + call.out_off_, n);
    call.out_off_ += n;
    if (n > 0) {
      auto* self = static_cast<Connection*>(user);
      self->queued_ -= n;
      ++self->progress_;
    }
    if (call.out_off_ < call.out_.size()) return static_cast<ssize_t>(n);
    call.out_.clear();
    call.out_off_ = 0;
    if (call.trailers_due_) {
      call.trailers_due_ = false;
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva;
      std::string message;
      AppendStatus(call.final_status_, message, nva);
      nghttp2_submit_trailer(session, id, nva.data(), nva.size());
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      call.deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // The request headers are complete: answer what the transport answers
  // itself, else hand the call to its handler.
  void OnRequest(Call& call) {
    for (const auto& s : call.header_spans_) {
      const char* base = call.header_bytes_.data();
      call.metadata_.emplace(grpc::string_ref(base + s[0], s[1]), grpc::string_ref(base + s[2], s[3]));
    }
    if (!call.post_) {
      call.ended_ = true;
      call.finish_claimed_ = true;
      return Reset(call, NGHTTP2_PROTOCOL_ERROR);
    }
    if (!HasRoom()) return Reject(call, NoRoom());
    if (!call.grpc_content_) {
      call.ended_ = true;
      call.finish_claimed_ = true;
      return SubmitTrailersOnly(call, grpc::Status(grpc::StatusCode::UNKNOWN, "invalid gRPC request content-type"),
                                "415");
    }
    if (call.encoding_ == Encoding::kUnknown) {
      call.ended_ = true;
      call.finish_claimed_ = true;
      return SubmitTrailersOnly(
          call,
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                       fmt::format("Compression algorithm '{}' is not supported", call.encoding_name_)),
          "200", true);
    }
    auto unary = shared_.unary.find(call.method_);
    const StreamHandler* stream = nullptr;
    if (unary == shared_.unary.end()) {
      auto it = shared_.stream.find(call.method_);
      if (it == shared_.stream.end()) {
        return Reject(call, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      }
      stream = &it->second;
    } else {
      call.unary_ = &unary->second;
    }
    if (call.timeout_) {
      call.deadline_ = std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(*call.timeout_);
      call.deadline_timer_.emplace(loop_->ioc);
      call.deadline_timer_->expires_after(*call.timeout_);
      call.deadline_timer_->async_wait([weak = call.weak_from_this()](const error_code& ec) {
        auto c = weak.lock();
        if (ec || !c || c->ended_ || c->conn_ == nullptr) return;
        c->cancelled_ = true;
        c->finish_claimed_ = true;
        c->End(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), true);
      });
    }
    if (stream != nullptr) {
      call.streaming_ = true;
      call.observer_ = (*stream)(call.shared_from_this());
      if (call.ended_) call.EndObserver(call.Cancelled());
    }
  }

  void OnHalfClose(Call& call) {
    if (call.remote_closed_) return;
    call.remote_closed_ = true;
    if (call.ended_) return;
    if (call.prefix_len_ > 0 || call.in_body_) {
      return Reject(call, grpc::Status(grpc::StatusCode::INTERNAL, "Incomplete message at the end of the stream"));
    }
    if (call.unary_ == nullptr && !call.streaming_) return;
    if (call.unary_ != nullptr && call.messages_ != 1) {
      return Reject(call, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No request message for a unary call"));
    }
    call.carried_request_ = true;
    if (call.streaming_) return call.Deliver([](StreamObserver& o) { o.OnHalfClose(); });
    (*call.unary_)(call.shared_from_this(), std::move(call.request_));
  }

  // Request bytes: length-prefixed messages, split across frames anyhow.
  void OnBytes(Call& call, const uint8_t* data, std::size_t len) {
    while (len > 0 && !call.ended_) {
      if (!call.in_body_) {
        std::size_t take = std::min(len, call.prefix_.size() - call.prefix_len_);
        std::memcpy(call.prefix_.data() + call.prefix_len_, data, take);
        call.prefix_len_ += take;
        data += take;
        len -= take;
        if (call.prefix_len_ < call.prefix_.size()) return;
        call.prefix_len_ = 0;
        call.compressed_ = call.prefix_[0] != 0;
        call.body_len_ = (std::size_t{call.prefix_[1]} << 24) | (std::size_t{call.prefix_[2]} << 16) |
                         (std::size_t{call.prefix_[3]} << 8) | std::size_t{call.prefix_[4]};
        if (call.body_len_ > shared_.options.max_receive_message) {
          return Reject(call, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                           fmt::format("Received message larger than max ({} vs. {})", call.body_len_,
                                                       shared_.options.max_receive_message)));
        }
        call.in_body_ = true;
        call.body_.clear();
        call.body_.reserve(call.body_len_);
      } else {
        std::size_t take = std::min(len, call.body_len_ - call.body_.size());
        call.body_.append(reinterpret_cast<const char*>(data), take);
        data += take;
        len -= take;
      }
      if (call.in_body_ && call.body_.size() == call.body_len_) {
        call.in_body_ = false;
        OnMessage(call, std::move(call.body_));
        call.body_ = std::string();
      }
    }
  }

  void OnMessage(Call& call, std::string message) {
    if (call.compressed_) {
      if (call.encoding_ == Encoding::kIdentity) {
        return Reject(call, grpc::Status(grpc::StatusCode::INTERNAL, "Compressed message without a grpc-encoding"));
      }
      std::size_t limit = shared_.options.max_receive_message;
      auto inflated = Inflate(message, call.encoding_ == Encoding::kGzip, limit);
      if (!inflated) {
        return Reject(call, grpc::Status(grpc::StatusCode::INTERNAL,
                                         fmt::format("Unexpected error decompressing data for algorithm '{}'",
                                                     call.encoding_name_)));
      }
      if (inflated->size() > limit) {
        return Reject(
            call, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               fmt::format("Received message larger than max ({} vs. {})", inflated->size(), limit)));
      }
      message = std::move(*inflated);
    }
    if (call.streaming_) {
      call.carried_request_ = true;
      return call.Deliver([&message](StreamObserver& o) { o.OnMessage(std::move(message)); });
    }
    if (call.unary_ == nullptr) return;
    if (++call.messages_ > 1) {
      return Reject(call,
                    grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Too many request messages for a unary call"));
    }
    call.request_ = std::move(message);
  }

  static nghttp2_session_callbacks* Callbacks() {
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::OnFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::OnData);
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Connection::OnFrameSend);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::OnStreamClose);
      return cb;
    }();
    return callbacks;
  }

  static nghttp2_option* SessionOptions() {
    static nghttp2_option* option = [] {
      nghttp2_option* o = nullptr;
      nghttp2_option_new(&o);
      // grpc++ and Go pass a metadata value with white space at an end (say
      // "Bearer ") on to the call; nghttp2 would reset the stream instead.
      nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(o, 1);
      // nghttp2 counts every reset toward its flood limit, a client's
      // ordinary cancels too; the transport counts the ones that matter
      // itself (Misbehaved).
      nghttp2_option_set_stream_reset_rate_limit(o, uint64_t{1} << 62, 0);
      // With the stream limit nghttp2 is told (kSessionStreams), closed
      // streams kept for priorities would pile up.
      nghttp2_option_set_no_closed_streams(o, 1);
      return o;
    }();
    return option;
  }

  tcp::socket socket_;
  std::shared_ptr<Loop> loop_;
  Shared& shared_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<const std::string> peer_;
  std::unique_ptr<uint8_t[]> rbuf_;
  std::string wbuf_;
  std::unordered_map<int32_t, std::shared_ptr<Call>> calls_;
  bool closed_ = false;
  bool in_read_ = false;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool going_away_ = false;
  bool goaway_sent_ = false;
  std::optional<asio::steady_timer> handshake_;  // until the client's first frame
  std::optional<asio::steady_timer> goaway_timer_;
  bool aborting_ = false;
  bool lingering_ = false;
  bool reading_ = false;
  std::optional<asio::steady_timer> close_timer_;  // the grace after Abort
  std::atomic<int64_t> idle_since_{0};
  std::shared_ptr<std::atomic<uint32_t>> at_work_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::size_t queued_ = 0;    // answer bytes not yet taken by nghttp2
  uint64_t progress_ = 0;     // bumped as answer bytes are taken or written
  uint64_t progress_seen_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stalled_since_;
  double flood_tokens_ = kFloodBurst;
  std::chrono::steady_clock::time_point flood_at_ = std::chrono::steady_clock::now();
};

// --- the call's loop-side work ---------------------------------------------------

void Call::DoWrite(std::string message, bool finish) {
  if (ended_ || conn_ == nullptr) return;
  if (!conn_->HasRoom()) return conn_->Reject(*this, conn_->NoRoom());
  std::array<char, 5> prefix = {0, static_cast<char>(message.size() >> 24), static_cast<char>(message.size() >> 16),
                                static_cast<char>(message.size() >> 8), static_cast<char>(message.size())};
  if (out_.size() == out_off_) {
    out_.clear();
    out_off_ = 0;
  }
  out_.reserve(out_.size() + prefix.size() + message.size());
  out_.append(prefix.data(), prefix.size());
  out_.append(message);
  conn_->Queue(prefix.size() + message.size());
  if (finish) {
    ended_ = true;
    trailers_due_ = true;
    final_status_ = grpc::Status::OK;
  }
  conn_->Submit(*this);
  if (finish) EndObserver(false);
}

void Call::End(const grpc::Status& status, bool cut) {
  if (ended_ || conn_ == nullptr) return;
  ended_ = true;
  if (!headers_sent_) {
    conn_->SubmitTrailersOnly(*this, status);
  } else {
    trailers_due_ = true;
    final_status_ = status;
    conn_->Submit(*this);
  }
  EndObserver(cut);
}

void Call::Cut() {
  if (!complete_) cancelled_.store(true, std::memory_order_release);
  finish_claimed_.store(true, std::memory_order_release);
  if (conn_ != nullptr) {
    conn_->Unqueue(out_.size() - out_off_);
    // Someone besides the connection holds the call: its handler, at work.
    if (!complete_ && !at_work_ && weak_from_this().use_count() > 1) {
      at_work_ = conn_->AtWork();
      at_work_->fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::string().swap(out_);  // a handler keeping the call keeps no answer
  out_off_ = 0;
  conn_ = nullptr;
  deadline_timer_.reset();
  ended_ = true;
  EndObserver(!complete_);
}

void Call::EndObserver(bool cancelled) {
  if (!observer_) return;
  if (in_observer_) {
    end_pending_ = true;
    end_cancelled_ = cancelled;
    return;
  }
  auto observer = std::move(observer_);
  observer->OnEnd(cancelled);
}

int DefaultThreads() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, 6);
}

}  // namespace

// The listening socket lives on the io_context of the thread that calls
// Serve; the connections on the loops, one thread each.
struct Server::Impl {
  Shared shared;
  std::vector<std::shared_ptr<Loop>> loops;
  asio::io_context accept_ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_work{
      asio::make_work_guard(accept_ioc)};
  tcp::acceptor acceptor{accept_ioc};
  asio::steady_timer retry{accept_ioc};
  asio::steady_timer stop_deadline{accept_ioc};
  std::chrono::milliseconds backoff{0};
  std::size_t next = 0;
  bool listening = false;
  bool finished = false;  // on accept_ioc
  // Between the loops' sweeps: fine enough for the shorter of the idle and
  // window timeouts; zero when neither is set.
  std::chrono::milliseconds tick{0};

  explicit Impl(Options o) {
    shared.options = std::move(o);
    int n = shared.options.threads > 0 ? shared.options.threads : DefaultThreads();
    for (int i = 0; i < n; ++i) loops.push_back(std::make_shared<Loop>());
    std::chrono::milliseconds shortest{0};
    for (auto t : {shared.options.idle_timeout, shared.options.window_timeout}) {
      if (t.count() > 0 && (shortest.count() == 0 || t < shortest)) shortest = t;
    }
    using std::chrono::milliseconds;
    if (shortest.count() > 0) tick = std::clamp(shortest / 4, milliseconds(10), milliseconds(1000));
    shared.on_connection_gone = [this] {
      if (shared.shutting.load() && shared.open.load() == 0) {
        asio::post(accept_ioc, [this] {
          if (shared.open.load() == 0) FinishStop();
        });
      }
    };
  }

  ~Impl() {
    // Nothing runs the loops any more: cut what is left here and run what it
    // queued, so that no handler keeps a call (and its loop) alive.
    for (auto& loop : loops) {
      loop->Close();
      Loop* saved = current_loop;
      current_loop = loop.get();
      loop->sweep.cancel();
      std::vector<std::shared_ptr<Connection>> conns;
      for (auto& [ptr, conn] : loop->connections) conns.push_back(conn);
      for (auto& conn : conns) conn->Close();
      conns.clear();
      loop->work.reset();
      loop->ioc.restart();
      loop->ioc.poll();
      loop->fibers.reset();
      loop->connections.clear();
      current_loop = saved;
    }
    shared.on_connection_gone = nullptr;
  }

  void Accept() {
    if (finished || shared.stopping.load()) return;
    auto& loop = loops[next++ % loops.size()];
    acceptor.async_accept(loop->ioc, [this, loop](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || finished) return;
      if (ec) {
        // A full descriptor table fails every accept at once while the
        // connection waits in the queue: pause, longer each time.
        using std::chrono::milliseconds;
        backoff = backoff == milliseconds(0) ? milliseconds(5) : std::min(backoff * 2, milliseconds(1000));
        retry.expires_after(backoff);
        retry.async_wait([this](const error_code& wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      backoff = std::chrono::milliseconds(0);
      // Over the cap the connection idle longest makes room; when none is,
      // the new one is closed at once rather than left waiting.
      if (shared.open.fetch_add(1) >= shared.options.max_connections && !EvictIdlest()) {
        shared.open.fetch_sub(1);
        error_code ignored;
        socket.close(ignored);
        return Accept();
      }
      auto conn = std::make_shared<Connection>(std::move(socket), loop, shared);
      loop->Post([conn] { conn->Start(); });
      Accept();
    });
  }

  // Tells the connection that has gone longest without a call to go; false
  // when every connection has one.
  bool EvictIdlest() {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(shared.registry_mu);
      for (int tries = 0; tries < 3; ++tries) {  // one that just got a call is passed over
        Connection* pick = nullptr;
        int64_t oldest = 0;
        for (const auto& [conn, weak] : shared.registry) {
          int64_t since = conn->IdleSince();
          if (since > 0 && (pick == nullptr || since < oldest)) {
            pick = conn;
            oldest = since;
          }
        }
        if (pick == nullptr) return false;
        if (!pick->Claim(oldest)) continue;
        victim = shared.registry[pick].lock();
        if (!victim) return true;  // on its way out already
        break;
      }
    }
    if (!victim) return false;
    victim->loop()->Post([victim] { victim->Evict(); });
    return true;
  }

  // Every tick on each loop: the connections' timeouts.
  void Sweep(Loop* loop) {
    loop->sweep.expires_after(tick);
    loop->sweep.async_wait([this, loop](const error_code& ec) {
      if (ec) return;
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<Connection>> conns;
      conns.reserve(loop->connections.size());
      for (auto& [ptr, conn] : loop->connections) conns.push_back(conn);
      for (auto& conn : conns) conn->Tick(now);
      Sweep(loop);
    });
  }

  // The end of serving, on accept_ioc: the loops cut what is open and stop.
  void FinishStop() {
    if (finished) return;
    finished = true;
    shared.stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    stop_deadline.cancel();
    for (auto& loop : loops) {
      loop->Post([l = loop.get()] {
        l->sweep.cancel();
        std::vector<std::shared_ptr<Connection>> conns;
        for (auto& [ptr, conn] : l->connections) conns.push_back(conn);
        for (auto& conn : conns) conn->Close();
        l->work.reset();
        l->ioc.stop();
      });
    }
    accept_work.reset();
    accept_ioc.stop();
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

void Server::Unary(std::string method, UnaryHandler handler) {
  impl_->shared.unary.insert_or_assign(std::move(method), std::move(handler));
}

void Server::Stream(std::string method, StreamHandler handler) {
  impl_->shared.stream.insert_or_assign(std::move(method), std::move(handler));
}

Result<void> Server::Listen() {
  if (impl_->listening) return {};
  HM_RETURN_IF_ERROR(listen::Open(impl_->acceptor, impl_->shared.options.host, impl_->shared.options.port));
  impl_->listening = true;
  return {};
}

uint16_t Server::Port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve() {
  Impl& s = *impl_;
  if (!s.listening && !Listen()) return;
  if (s.shared.stopping.load()) return;
  std::vector<std::thread> threads;
  threads.reserve(s.loops.size());
  for (auto& loop : s.loops) {
    threads.emplace_back([l = loop.get()] {
      executor::NameThread("hm-grpc");
      current_loop = l;
      fiber::AtHome home(*l->fibers);
      l->ioc.run();
      current_loop = nullptr;
    });
  }
  if (s.tick.count() > 0) {
    for (auto& loop : s.loops) asio::post(loop->ioc, [&s, l = loop.get()] { s.Sweep(l); });
  }
  s.Accept();
  s.accept_ioc.run();
  for (auto& t : threads) t.join();
}

void Server::Stop() {
  Impl& s = *impl_;
  if (s.shared.stopping.exchange(true)) return;
  asio::post(s.accept_ioc, [&s] { s.FinishStop(); });
}

void Server::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  if (s.shared.shutting.exchange(true)) return;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  asio::post(s.accept_ioc, [&s, deadline] {
    if (s.finished) return;
    error_code ignored;
    s.acceptor.close(ignored);
    s.retry.cancel();
    s.stop_deadline.expires_at(deadline);
    s.stop_deadline.async_wait([&s](const error_code& ec) {
      if (!ec) s.FinishStop();
    });
    for (auto& loop : s.loops) {
      loop->Post([l = loop.get()] {
        std::vector<std::shared_ptr<Connection>> conns;
        for (auto& [ptr, conn] : l->connections) conns.push_back(conn);
        for (auto& conn : conns) conn->GoAway();
      });
    }
    if (s.shared.open.load() == 0) s.FinishStop();
  });
}

}  // namespace hollowmark::platform::grpcserver
