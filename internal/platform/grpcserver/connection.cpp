/*
 * Serves gRPC over HTTP/2 on one socket. Bytes read go into an nghttp2 session, whose callbacks
 * build a Call per accepted stream, cut its body into messages and pass them to a unary or stream
 * handler. Answers go the other way: Call::DoWrite and Call::End leave bytes or a status in the
 * call, Submit announces them, nghttp2 pulls them through ReadData, and Flush writes the frames to
 * the socket. Calls hold a raw pointer back to the connection, which Cut clears when the stream or
 * the connection ends. Shutdown runs from GoAway or Abort through Flush and Linger to Close.
 */
#include "internal/platform/grpcserver/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/platform/base64/base64.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/fiber/fiber.h"
#include "internal/platform/grpcserver/fields.h"
#include "internal/platform/grpcserver/timeout.h"

namespace hollowmark::platform::grpcserver {
namespace {

// Puts `limit` in place of the stream limit in the SETTINGS frame that
// starts `out`; false when there is none to replace.
bool TellStreamLimit(std::string& out, uint32_t limit) {
  // The step through uint8_t keeps a byte such as 0xff from being sign-extended where char is
  // signed.
  auto byte = [&out](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(out[i])); };
  if (out.size() < 9 || byte(3) != NGHTTP2_SETTINGS) return false;
  // A frame header is 9 bytes: three of payload length, then the type, flags and stream id. Each
  // setting takes 6 bytes, a 2-byte id and a 4-byte value, both big-endian. Three settings make a
  // payload of 18, so end is 27 and entries are read at 9, 15 and 21.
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
    // Whatever is neither a flood nor a failure on this side is put down to the client breaking
    // HTTP/2.
    default:
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

// An IPv4 client accepted on an IPv6 socket has a v4-mapped address; unwrapping it gives the same
// "ipv4:" text as on an IPv4 socket. IPv6 addresses are bracketed to keep their colons apart from
// the port's.
std::string PeerText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) return fmt::format("ipv4:{}:{}", address.to_string(), ep.port());
  return fmt::format("ipv6:[{}]:{}", address.to_string(), ep.port());
}

}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<Loop> loop, Shared& shared)
    : socket_(std::move(socket)), loop_(std::move(loop)), shared_(shared), rbuf_(new uint8_t[kReadBuffer]) {}

Connection::~Connection() {
  {
    // The registry is keyed by address, so the entry has to go before another connection can be
    // allocated at the same place.
    std::lock_guard lock(shared_.registry_mu);
    shared_.registry.erase(this);
  }
  if (session_ != nullptr) nghttp2_session_del(session_);
  // The count drops before the callback runs, so a callback that reads it finds this connection
  // already gone.
  shared_.open.fetch_sub(1);
  if (shared_.on_connection_gone) shared_.on_connection_gone();
}

// Must run on an object already owned by a shared_ptr, because it hands out shared and weak
// pointers to itself. A peer that has gone or a server that is stopping ends it before anything is
// registered.
void Connection::Start() {
  error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (ec || shared_.stopping.load()) return Close();
  peer_ = std::make_shared<const std::string>(PeerText(remote));
  socket_.set_option(tcp::no_delay(true), ec);
  // Flush calls write_some directly; in blocking mode a full socket buffer would hold up the whole
  // loop there.
  socket_.non_blocking(true, ec);
  // The loop is given a shared pointer and the registry below only a weak one, so the registry
  // does not keep a closed connection alive. Close erases the first entry, the destructor the
  // second.
  loop_->connections.emplace(this, shared_from_this());
  {
    std::lock_guard lock(shared_.registry_mu);
    shared_.registry.emplace(this, weak_from_this());
  }
  idle_.Idle();
  if (nghttp2_session_server_new2(&session_, Callbacks(), this, SessionOptions()) != 0) {
    // GoAway, Abort, Tick and the destructor test session_ for null, so a failed creation must
    // leave it null.
    session_ = nullptr;
    return Close();
  }
  // nghttp2 is told kSessionStreams here while the client is told max_concurrent_streams by the
  // patch below. That leaves streams past the client's limit to OnBeginHeaders, which refuses and
  // counts them.
  std::array<nghttp2_settings_entry, 3> settings = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kSessionStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, shared_.options.max_header_list},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The SETTINGS frame goes out with the real stream limit (kSessionStreams).
  const uint8_t* frame = nullptr;
  // The frame belongs to nghttp2 and is valid only until the next send call, so it is copied into
  // wbuf_ before it is changed. Flush appends behind it, which keeps SETTINGS the first frame on
  // the wire.
  auto n = nghttp2_session_mem_send(session_, &frame);
  if (n <= 0) return Close();
  wbuf_.assign(reinterpret_cast<const char*>(frame), static_cast<std::size_t>(n));
  if (!TellStreamLimit(wbuf_, shared_.options.max_concurrent_streams)) return Close();
  // Stream id 0 stands for the connection as a whole. Its receive window starts at 65535 bytes and
  // SETTINGS cannot change it, so it has to be widened separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  // GoAway does nothing without a session, so a shutdown announced before this point has to be
  // caught up with here.
  if (shared_.shutting.load()) GoAway();
  if (shared_.options.handshake_timeout.count() > 0) {
    handshake_.emplace(loop_->ioc);
    handshake_->expires_after(shared_.options.handshake_timeout);
    // The weak pointer lets the connection go while the timer still runs. OnFrameRecv resets the
    // timer at the first frame received, and a wait cancelled that way arrives with an error and
    // closes nothing.
    handshake_->async_wait([weak = weak_from_this()](const error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->Close();
    });
  }
  Flush();
  Read();
}

// Shuts down gracefully in two steps. The notice announces the shutdown but still admits requests
// already on their way; the PING behind it is acknowledged only after the client has received the
// notice, and OnFrameRecv then calls FinalGoAway. The one-second timer does the same if no
// acknowledgement comes.
void Connection::GoAway() {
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

void Connection::FinalGoAway() {
  // The acknowledgement and the timer may both get here; only the first sends the frame. The id in
  // it tells the client which later streams were not processed and may be retried elsewhere.
  if (goaway_sent_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Connection::Abort(uint32_t code) {
  if (closed_ || aborting_) return;
  if (session_ == nullptr) return Close();
  aborting_ = true;
  // This queues a GOAWAY; once it is sent nghttp2 wants neither to read nor to write, which takes
  // Flush on to Linger. CloseSoon bounds the wait for a client that does not take the frame.
  nghttp2_session_terminate_session(session_, code);
  CloseSoon();
  ScheduleFlush();
}

void Connection::CloseSoon() {
  // Abort and Linger both come here for the same connection, and the second call must not extend
  // the time it was given by the first.
  if (close_timer_) return;
  close_timer_.emplace(loop_->ioc);
  close_timer_->expires_after(kGoAwayGrace);
  close_timer_->async_wait([weak = weak_from_this()](const error_code& ec) {
    if (auto self = weak.lock(); self && !ec) self->Close();
  });
}

// Makes room without losing work: with calls open the connection drains through GoAway, and only
// an empty one is ended at once.
void Connection::Evict() {
  if (closed_) return;
  if (!calls_.empty()) return GoAway();
  Abort(NGHTTP2_NO_ERROR);
}

void Connection::Tick(std::chrono::steady_clock::time_point now) {
  if (closed_ || session_ == nullptr) return;
  const Options& o = shared_.options;
  // A value of 0 or below is taken as not idle; otherwise it is the time on the steady clock, in
  // nanoseconds, at which idleness began. Idle since 5 s with a timeout of 300 s, the connection
  // gets GoAway at the first tick from 305 s on. Later ticks repeat the call without effect.
  const int64_t idle = idle_.Since();
  if (o.idle_timeout.count() > 0 && idle > 0 &&
      now.time_since_epoch() - std::chrono::nanoseconds(idle) >= o.idle_timeout) {
    GoAway();
  }
  // A stall means bytes are waiting while progress_ stands still. It moves when ReadData hands out
  // bytes or an asynchronous write completes, so a slow client that keeps taking data restarts the
  // clock; only one that takes nothing for the whole window_timeout is aborted.
  if (queued_ == 0 && !writing_) {
    stalled_since_.reset();
  } else if (!stalled_since_ || progress_ != progress_seen_) {
    progress_seen_ = progress_;
    stalled_since_ = now;
  } else if (o.window_timeout.count() > 0 && now - *stalled_since_ >= o.window_timeout) {
    Abort(NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

grpc::Status Connection::NoRoom() const {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("Answers waiting for the client on this connection exceed {} bytes",
                                  shared_.options.send_budget));
}

void Connection::Reject(Call& call, const grpc::Status& status) {
  call.finish_claimed_ = true;
  // A streaming call has an observer that must hear that the stream ended early: the flag passed
  // to End reaches OnEnd as cancelled. The client gets the status in either case.
  if (call.streaming_) call.cancelled_ = true;
  call.End(status, call.streaming_);
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  // Erasing the loop's entry at the end may release the last other reference, so this one keeps
  // the object alive until the function returns.
  auto self = shared_from_this();
  handshake_.reset();
  goaway_timer_.reset();
  close_timer_.reset();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // Cut can run an observer's OnEnd, which is handler code. Walking a map already detached from
  // the connection keeps anything done there from disturbing the iteration.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) call->Cut();
  loop_->connections.erase(this);
}

// Posting rather than flushing at once lets everything submitted in the same turn of the loop
// share a write; flush_posted_ keeps it to one pending flush.
void Connection::ScheduleFlush() {
  if (in_read_ || flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(loop_->ioc, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->Flush();
  });
}

// The first message opens the response; later ones only wake a stream that ReadData has put to
// sleep. A stream that is not deferred needs no wake-up, since nghttp2 will ask ReadData again and
// find the new bytes.
void Connection::Submit(Call& call) {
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

void Connection::SubmitTrailersOnly(Call& call, const grpc::Status& status, std::string_view http_status,
                                    bool accept_encoding) {
  call.headers_sent_ = true;
  std::vector<nghttp2_nv> nva = {Nv(":status", http_status, NGHTTP2_NV_FLAG_NO_COPY_NAME),
                                 StaticNv("content-type", "application/grpc")};
  if (accept_encoding) nva.push_back(StaticNv("grpc-accept-encoding", "identity,deflate,gzip"));
  std::string message;
  AppendStatus(status, message, nva);
  // Without a data provider the HEADERS frame itself ends the stream, so the status travels among
  // the response headers. This is gRPC's Trailers-Only form, for calls that end before any message
  // was sent.
  nghttp2_submit_response(session_, call.id_, nva.data(), nva.size(), nullptr);
  ScheduleFlush();
}

void Connection::Reset(Call& call, uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id_, code);
  ScheduleFlush();
}

// For streams that have no Call. REFUSED_STREAM promises that nothing was processed, so the client
// may retry. No flush is scheduled because this runs inside a receive callback, and the read
// handler flushes afterwards.
void Connection::Refuse(int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
}

// A token bucket: tokens refill at kFloodRate per second up to kFloodBurst, and each misdeed costs
// one. At a rate of 1, a client with 0.4 tokens left that errs again after half a second has 0.9,
// too few, and the connection is aborted.
void Connection::Misbehaved() {
  auto now = std::chrono::steady_clock::now();
  flood_tokens_ =
      std::min(kFloodBurst, flood_tokens_ + kFloodRate * std::chrono::duration<double>(now - flood_at_).count());
  flood_at_ = now;
  if (flood_tokens_ < 1) return Abort(NGHTTP2_ENHANCE_YOUR_CALM);
  flood_tokens_ -= 1;
}

int Connection::HeadersTooLarge(Call& call) {
  call.header_bytes_ = std::string();
  call.header_spans_ = {};
  call.method_ = std::string();
  call.ended_ = true;
  call.finish_claimed_ = true;
  // The temporal failure returned below would make nghttp2 reset the stream with INTERNAL_ERROR;
  // submitting a reset first chooses the code. The connection and its header compression state
  // carry on.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id_, NGHTTP2_ENHANCE_YOUR_CALM);
  Misbehaved();  // clients keep to the limit they are told
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// There is a single read buffer, so only one read may be outstanding; reading_ makes further calls
// harmless.
void Connection::Read() {
  if (closed_ || reading_) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(rbuf_.get(), kReadBuffer),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            self->reading_ = false;
                            if (self->closed_) return;
                            if (ec) return self->Close();
                            // nghttp2 is finished with the input by now, but the bytes are still
                            // read and dropped: closing a socket with unread data can make TCP
                            // reset the connection and cost the client the last frames.
                            if (self->aborting_ || self->lingering_) return self->Read();
                            // nghttp2 must not be asked to send from within its own receive
                            // callbacks. While this flag is set ScheduleFlush does nothing, and
                            // the Flush below sends what the callbacks submitted.
                            self->in_read_ = true;
                            auto rv = nghttp2_session_mem_recv(self->session_, self->rbuf_.get(), n);
                            self->in_read_ = false;
                            if (rv < 0) self->Abort(GoAwayCode(rv));
                            self->Flush();
                            self->Read();
                          });
}

// Closes only the sending side, so the client still receives what was written and then sees the
// end. Reading goes on until the client closes too or the timer of CloseSoon fires.
void Connection::Linger() {
  if (closed_ || lingering_) return;
  lingering_ = true;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  CloseSoon();
  Read();
}

void Connection::Flush() {
  // A pending asynchronous write still uses wbuf_, so it must not be touched; the write's handler
  // calls Flush again for whatever has gathered meanwhile.
  if (closed_ || writing_ || lingering_) return;
  for (;;) {
    // The size is tested before each piece is added, so the buffer can pass kMaxWrite by one piece
    // at most.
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
    // A full socket buffer is no failure: written is then 0 and the asynchronous write below takes
    // the whole of wbuf_.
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
  // Reached only with everything written. nghttp2 wants neither direction once a final GOAWAY is
  // out and no stream is left, so drained and aborted connections both end here.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Linger();
}

// Null for a stream refused in OnBeginHeaders and for one already closed; the callbacks test for
// it before they touch the call.
Call* Connection::CallOf(nghttp2_session* session, int32_t id) {
  return static_cast<Call*>(nghttp2_session_get_stream_user_data(session, id));
}

int Connection::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Request trailers begin a header block too, but in another category, and must not create a
  // second call.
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
  // Only the first call on an empty connection has to win it back from idleness; OnStreamClose
  // marks it idle again after the last.
  if (self->calls_.empty() && !self->idle_.Busy()) {
    self->Refuse(id);  // it is about to go to make room
    return 0;
  }
  auto call = std::make_shared<Call>(self->loop_, self, id, self->peer_);
  // The session keeps a raw pointer while calls_ owns the call, so OnStreamClose has to clear
  // both.
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, call.get());
  self->calls_.emplace(frame->hd.stream_id, std::move(call));
  return 0;
}

int Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Call* call = CallOf(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  // HTTP/2 defines the header list size with 32 bytes of overhead per field, the measure the
  // client was told in SETTINGS: "te: trailers" counts 2 + 8 + 32 = 42.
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
    // The prefix is 16 characters long, so index 16 is what follows it: "application/grpc+proto"
    // has "+" there and passes, "application/grpc-web" has "-" and does not.
    call->grpc_content_ = v.starts_with("application/grpc") && (v.size() == 16 || v[16] == '+' || v[16] == ';');
  } else if (n == "grpc-timeout") {
    call->timeout_ = ParseTimeout(v);  // a malformed one is ignored, as grpc++ does
  } else if (n == "grpc-encoding") {
    call->encoding_ = ParseEncoding(v);
    call->encoding_name_.assign(v);
  } else if (n == "te" || n == "grpc-accept-encoding") {
    // the transport's own
  } else {
    // Names and values are gathered in one string and remembered as offsets, because pointers into
    // it would dangle when it grows. A first header "x-id: ab" gives the span {0, 4, 4, 2}: name
    // start and length, value start and length.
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

int Connection::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (self->handshake_) self->handshake_.reset();  // the client speaks HTTP/2
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Call* call = CallOf(session, frame->hd.stream_id);
      if (call == nullptr) return 0;
      // A request without a body carries END_STREAM on its HEADERS, so OnRequest must come first:
      // OnHalfClose needs the handler that it chooses.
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

int Connection::OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  Call* call = CallOf(session, id);
  if (call == nullptr) return 0;
  static_cast<Connection*>(user)->OnBytes(*call, data, len);
  return 0;
}

int Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  Call* call = CallOf(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  // Cut reads this to tell a call answered in full from one cut short.
  call->complete_ = true;
  // Answered while the client still sends: it should stop.
  if (!call->remote_closed_) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user) {
  auto* self = static_cast<Connection*>(user);
  Call* call = CallOf(session, id);
  if (call == nullptr) return 0;
  // Cleared before calls_ lets go of the call, so that CallOf cannot return a pointer to a
  // destroyed one.
  nghttp2_session_set_stream_user_data(session, id, nullptr);
  auto it = self->calls_.find(id);
  if (it == self->calls_.end()) return 0;
  // Erasing the entry may drop the last other reference; this one keeps the call alive through
  // Cut.
  auto keep = std::move(it->second);
  self->calls_.erase(it);
  keep->Cut();
  if (self->calls_.empty()) self->idle_.Idle();
  return 0;
}

ssize_t Connection::ReadData(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void* user) {
  auto& call = *static_cast<Call*>(source->ptr);
  // out_off_ marks how much nghttp2 has taken. With 20000 bytes waiting and a length of 16384, the
  // first pull leaves 3616 for the next.
  std::size_t n = std::min(length, call.out_.size() - call.out_off_);
  std::memcpy(buf, call.out_.data() + call.out_off_, n);
  call.out_off_ += n;
  if (n > 0) {
    auto* self = static_cast<Connection*>(user);
    // The counterpart of Queue in DoWrite: bytes count as waiting until they are handed over here
    // or thrown away in Cut.
    self->Unqueue(n);
    ++self->progress_;
  }
  if (call.out_off_ < call.out_.size()) return static_cast<ssize_t>(n);
  call.out_.clear();
  call.out_off_ = 0;
  // Looked at only once all messages are out, so the status follows the last one. EOF alone would
  // put END_STREAM on the DATA frame and leave no place for trailers; the second flag keeps the
  // stream open for them.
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
    // nghttp2 does not ask a deferred stream again by itself. Submit relies on this flag to resume
    // it; without it later messages would stay in out_.
    call.deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void Connection::OnRequest(Call& call) {
  // OnHeader ignores trailers, so header_bytes_ no longer grows and references into it stay valid.
  for (const auto& s : call.header_spans_) {
    const char* base = call.header_bytes_.data();
    call.metadata_.emplace(grpc::string_ref(base + s[0], s[1]), grpc::string_ref(base + s[2], s[3]));
  }
  // Each refusal takes the form its fault calls for: a reset for a wrong verb, HTTP 415 for
  // foreign content, a gRPC status for the rest. Those that bypass Reject and End have to mark the
  // call ended themselves.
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
  // Unary handlers are searched first, so a name present in both maps is served as unary.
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
  // Armed before a stream handler is started, so its work already falls under the deadline. A
  // handler can keep the call beyond its connection, hence the test of conn_ when the timer fires.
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
    // The handler may have ended the call before it returned the observer. EndObserver then had
    // nobody to tell, so the observer is told now.
    if (call.ended_) call.EndObserver(call.Cancelled());
  }
}

void Connection::OnHalfClose(Call& call) {
  if (call.remote_closed_) return;
  call.remote_closed_ = true;
  if (call.ended_) return;
  if (call.prefix_len_ > 0 || call.in_body_) {
    return Reject(call, grpc::Status(grpc::StatusCode::INTERNAL, "Incomplete message at the end of the stream"));
  }
  if (call.unary_ == nullptr && !call.streaming_) return;
  // The count can only be 0 here, because a second message has already ended the call in
  // OnMessage.
  if (call.unary_ != nullptr && call.messages_ != 1) {
    return Reject(call, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No request message for a unary call"));
  }
  // A unary handler starts only at this point, since until the client has finished a second
  // message could still make the call invalid. The flag also lets OnFrameRecv treat a later cancel
  // as ordinary.
  call.carried_request_ = true;
  if (call.streaming_) return call.Deliver([](StreamObserver& o) { o.OnHalfClose(); });
  (*call.unary_)(call.shared_from_this(), std::move(call.request_));
}

void Connection::OnBytes(Call& call, const uint8_t* data, std::size_t len) {
  // DATA frames and messages need not line up, so partial prefixes and bodies are kept in the call
  // from one frame to the next. A message may end the call, in which case the rest of the frame is
  // dropped.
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
      // The prefix is a compression flag and a big-endian length: 0, 0, 0, 1, 4 announces 260
      // uncompressed bytes.
      call.body_len_ = (std::size_t{call.prefix_[1]} << 24) | (std::size_t{call.prefix_[2]} << 16) |
                       (std::size_t{call.prefix_[3]} << 8) | std::size_t{call.prefix_[4]};
      // Tested before the body is reserved, or five bytes could claim up to 4 GiB of memory.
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
    // Also reached straight after the prefix, so a message of length 0 is delivered without
    // waiting for more bytes.
    if (call.in_body_ && call.body_.size() == call.body_len_) {
      call.in_body_ = false;
      OnMessage(call, std::move(call.body_));
      call.body_ = std::string();
    }
  }
}

void Connection::OnMessage(Call& call, std::string message) {
  if (call.compressed_) {
    if (call.encoding_ == Encoding::kIdentity) {
      return Reject(call, grpc::Status(grpc::StatusCode::INTERNAL, "Compressed message without a grpc-encoding"));
    }
    std::size_t limit = shared_.options.max_receive_message;
    // kIdentity was refused just above and kUnknown in OnRequest, so whatever is not gzip is
    // deflate. The limit applies to the inflated size here; OnBytes checked only the size on the
    // wire.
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

nghttp2_session_callbacks* Connection::Callbacks() {
  // A function-local static is built once even when several threads start connections together.
  // nghttp2 copies the table into each session, so one can serve them all.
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

nghttp2_option* Connection::SessionOptions() {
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

// --- the call's loop-side work ---------------------------------------------------

void Call::DoWrite(std::string message, bool finish) {
  // A handler may still answer after its call has ended or lost its connection; the message is
  // then dropped.
  if (ended_ || conn_ == nullptr) return;
  if (!conn_->HasRoom()) return conn_->Reject(*this, conn_->NoRoom());
  // The flag byte is 0 because answers go out uncompressed; a message of 300 bytes gets the prefix
  // 0, 0, 0, 1, 44.
  std::array<char, 5> prefix = {0, static_cast<char>(message.size() >> 24), static_cast<char>(message.size() >> 16),
                                static_cast<char>(message.size() >> 8), static_cast<char>(message.size())};
  // Once nghttp2 has taken everything, the buffer starts again from the front instead of growing
  // behind bytes already sent.
  if (out_.size() == out_off_) {
    out_.clear();
    out_off_ = 0;
  }
  out_.reserve(out_.size() + prefix.size() + message.size());
  out_.append(prefix.data(), prefix.size());
  out_.append(message);
  conn_->Queue(prefix.size() + message.size());
  if (finish) {
    // Set before Submit, so that ReadData finds the trailers due as soon as the last message has
    // been taken.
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
    // Messages already queued still go out first, since ReadData turns to the trailers only when
    // out_ is empty.
    trailers_due_ = true;
    final_status_ = status;
    conn_->Submit(*this);
  }
  EndObserver(cut);
}

// Severs a call from its connection when the stream closes or the connection does. conn_ is needed
// for the counters before it is cleared, and the observer is told last, when the call is already
// in its final state.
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
  // The observer is in the middle of another call, and OnEnd must not run inside that; the end is
  // only noted, together with whether it was a cancellation.
  if (in_observer_) {
    end_pending_ = true;
    end_cancelled_ = cancelled;
    return;
  }
  // Moved out first, so that OnEnd runs only once even if it leads back here.
  auto observer = std::move(observer_);
  observer->OnEnd(cancelled);
}

}  // namespace hollowmark::platform::grpcserver
