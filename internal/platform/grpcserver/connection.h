#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "internal/platform/grpcserver/compression.h"
#include "internal/platform/grpcserver/grpcserver.h"
#include "internal/platform/grpcserver/shared.h"
#include "internal/platform/listen/idle.h"

namespace hollowmark::platform::grpcserver {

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

// One client's HTTP/2 connection and the streams of its calls, served by one loop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Loop> loop, Shared& shared);

  ~Connection();

  // On the loop's thread.
  void Start();

  // Tells the client to open no more streams: a notice first, then, once the
  // client's PING answer shows it has seen it, the GOAWAY naming the last
  // stream served. The connection closes when its streams have ended. A
  // client that does not answer within a second (an idle grpc++ channel
  // reads only at its next poll, 5 s later) gets the GOAWAY all the same.
  void GoAway();

  void FinalGoAway();

  // Ends the connection for a fault of the client's or a limit of ours: a
  // GOAWAY with `code`, written before the close (which comes a moment later
  // all the same for a client that does not read).
  void Abort(uint32_t code);

  // Makes room at the connection cap (Claim has marked it): it had no call.
  void Evict();

  // Since when the connection has had no call, for the cap's pick of the one
  // to close. From any thread.
  listen::IdleMark& Mark() { return idle_; }

  // On the loop's sweep: GOAWAY for a connection idle too long, the end for
  // one whose answers have waited too long with none of them taken.
  void Tick(std::chrono::steady_clock::time_point now);

  // Answer bytes the client has not taken yet, over the connection's calls.
  void Queue(std::size_t n) { queued_ += n; }
  void Unqueue(std::size_t n) { queued_ -= n; }
  bool HasRoom() const { return queued_ < shared_.options.send_budget; }
  grpc::Status NoRoom() const;
  // The count of calls the client cancelled that a handler still holds.
  const std::shared_ptr<std::atomic<uint32_t>>& AtWork() const { return at_work_; }

  // The transport ends the call itself, for a request it cannot take. A
  // streaming call's observer hears of it as a cancel: its own code never
  // finished the call.
  void Reject(Call& call, const grpc::Status& status);

  // Drops the connection; its open calls are cancelled.
  void Close();

  // Output is flushed once the current read has been handled, or soon after
  // when the work came from elsewhere: everything that is ready by then goes
  // in one write.
  void ScheduleFlush();

  // Submits what the call has to send: the response headers with the data
  // source, or wakes the data source that waits.
  void Submit(Call& call);

  // An answer in one HEADERS frame that ends the stream.
  void SubmitTrailersOnly(Call& call, const grpc::Status& status, std::string_view http_status = "200",
                          bool accept_encoding = false);

  void Reset(Call& call, uint32_t code);

  const std::shared_ptr<Loop>& loop() const { return loop_; }
  Shared& shared() { return shared_; }

 private:
  void Refuse(int32_t id);

  // One more thing done that costs work and answers nothing (kFloodBurst).
  void Misbehaved();

  // Past the header list limit the stream is reset with ENHANCE_YOUR_CALM,
  // which gRPC clients read as RESOURCE_EXHAUSTED, and nghttp2 is told to
  // skip the rest of the block: nothing more of it is checked, called back
  // for or kept. (An answer in trailers cannot go first: nghttp2 would drop
  // it for the reset that follows.)
  int HeadersTooLarge(Call& call);

  // Once the connection is ending, what still comes is read and dropped.
  void Read();

  // Closing with input unread would reset the connection, and the client
  // could lose the last frames (its GOAWAY) before reading them: the sending
  // side closes first, and the end comes when the client closes too, or a
  // moment later.
  void Linger();
  // The close kGoAwayGrace from now, for a client that neither reads nor closes.
  void CloseSoon();

  void Flush();

  static Call* CallOf(nghttp2_session* session, int32_t id);

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user);

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user);

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user);

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*);

  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user);

  static ssize_t ReadData(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user);

  // The request headers are complete: answer what the transport answers
  // itself, else hand the call to its handler.
  void OnRequest(Call& call);

  void OnHalfClose(Call& call);

  // Request bytes: length-prefixed messages, split across frames anyhow.
  void OnBytes(Call& call, const uint8_t* data, std::size_t len);

  void OnMessage(Call& call, std::string message);

  static nghttp2_session_callbacks* Callbacks();

  static nghttp2_option* SessionOptions();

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
  listen::IdleMark idle_;
  std::shared_ptr<std::atomic<uint32_t>> at_work_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::size_t queued_ = 0;    // answer bytes not yet taken by nghttp2
  uint64_t progress_ = 0;     // bumped as answer bytes are taken or written
  uint64_t progress_seen_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stalled_since_;
  double flood_tokens_ = kFloodBurst;
  std::chrono::steady_clock::time_point flood_at_ = std::chrono::steady_clock::now();
};

}  // namespace hollowmark::platform::grpcserver
