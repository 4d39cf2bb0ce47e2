#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include "internal/platform/error/error.h"

// gRPC's wire protocol (gRPC over HTTP/2, cleartext with prior knowledge)
// served on nghttp2 and a few I/O threads of our own. grpc++'s server spends
// more time per call in thread hand-offs and its call objects than a unary
// call takes to answer; this one answers a call that needs no waiting on the
// thread that read it, in the same write as the calls beside it.
namespace hollowmark::platform::grpcserver {

// The call's metadata: keys in lower case, "-bin" values base64-decoded; the
// transport's own headers (pseudo-headers, content-type, te, grpc-timeout,
// grpc-encoding, grpc-accept-encoding) are not in it. Views bytes that live as
// long as the call.
using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// One call, from its request headers to its end. Safe to use from any
// thread; keep the shared_ptr as long as the call is needed (also past the
// server's end: writes then do nothing). Once the call has ended (finished,
// cancelled, or its connection gone) writes do nothing. On the connection's
// I/O thread a write acts at once; from another thread it is posted there, so
// writes from one thread keep their order.
class ServerCall {
 public:
  virtual ~ServerCall() = default;

  // ":path", as "/package.Service/Method".
  virtual std::string_view Method() const = 0;
  virtual const Metadata& ClientMetadata() const = 0;
  // "ipv4:127.0.0.1:5555" or "ipv6:[::1]:5555", as grpc++ words it.
  virtual std::string_view Peer() const = 0;
  // From grpc-timeout; time_point::max() when the client set none. At the
  // deadline the transport ends the call with DEADLINE_EXCEEDED itself.
  virtual std::chrono::system_clock::time_point Deadline() const = 0;
  // True once the call can no longer be answered: the client reset the
  // stream, the connection closed, the deadline passed, the server cut it at
  // the end of a stop, or (streaming calls) the transport refused a request
  // message. Never false again.
  virtual bool Cancelled() const = 0;

  // Sends one message (response headers first, if not yet sent). While the
  // connection holds Options::send_budget bytes its client has not taken,
  // the message is dropped and the call ends with RESOURCE_EXHAUSTED.
  virtual void Write(std::string message) = 0;
  // Ends the call with `status` in the trailers (a trailers-only answer when
  // nothing was written). Once; later calls and writes do nothing.
  virtual void Finish(const grpc::Status& status) = 0;
  // Write(message) and Finish(OK), sent together.
  virtual void Reply(std::string message) = 0;
};

// A unary call, once its request message and the client's half-close have
// arrived. Runs on the connection's I/O thread: anything that may block goes
// to another thread, which finishes the call there, and work that waits only
// through the fiber library may go on a fiber of the loop (fiber::StartHere).
// More or fewer than one request message never reaches it: the transport
// answers UNIMPLEMENTED, as gRPC's status rules have it for a call of the
// wrong cardinality.
using UnaryHandler = std::function<void(std::shared_ptr<ServerCall> call, std::string request)>;

// Receives a streaming call's messages, on the connection's I/O thread; must
// not block. Destroyed once the call has ended, after OnEnd. It may write or
// finish the call from inside its own methods; OnEnd then follows once that
// method has returned.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void OnMessage(std::string message) = 0;
  virtual void OnHalfClose() = 0;
  // The call has ended, either finished by the server (called as the
  // Finish reaches the I/O thread, before the client has the trailers) or
  // cancelled (`cancelled` true: the client reset it, the connection went,
  // the deadline passed, the stop cut it, or the transport refused a request
  // message: too large, or not to be decompressed).
  virtual void OnEnd(bool cancelled) = 0;
};
// A streaming call, when its request headers have arrived; on the I/O thread.
// May return nullptr: the call's messages are then dropped, and it still has
// to be finished.
using StreamHandler = std::function<std::unique_ptr<StreamObserver>(std::shared_ptr<ServerCall> call)>;

struct Options {
  std::string host;   // empty: every interface
  uint16_t port = 0;  // 0 picks a free port (tests)
  int threads = 0;    // I/O threads; 0: half the cores, at most 6
  // A request message over this gets RESOURCE_EXHAUSTED "Received message
  // larger than max (N vs. LIMIT)" as soon as its length is known.
  std::size_t max_receive_message = 4194304;
  // Connections open at once. At the cap a new connection makes room by
  // closing (with a GOAWAY) the one that has gone longest without a call;
  // when every connection has one, the new one is closed at once.
  std::size_t max_connections = 10000;
  // Streams open at once on one connection (SETTINGS_MAX_CONCURRENT_STREAMS).
  // A stream past it gets REFUSED_STREAM, the others go
  // on. A call the client cancelled counts until its handler lets it go, so
  // that resets cannot pile up work beyond the limit.
  uint32_t max_concurrent_streams = 100;
  // The request header list one call may carry (SETTINGS_MAX_HEADER_LIST_SIZE,
  // counted as HTTP/2 counts it: name, value and 32 bytes a field). A call
  // over it is reset with ENHANCE_YOUR_CALM (RESOURCE_EXHAUSTED to gRPC
  // clients) and nothing more of it is kept; the other calls of its
  // connection go on. The default is four times grpc++'s own hard limit and
  // as much as a whole REST request header may be, so that any token and
  // whatever a gateway passes on fit; and no field of a list within it
  // reaches the 64 KiB that nghttp2 holds of one field (past which it ends
  // the connection).
  uint32_t max_header_list = 64 << 10;
  // Bytes of answers one connection may hold that its client has not taken
  // (its flow-control window is closed or its socket not read). Past it, new
  // calls and new answers on that connection get RESOURCE_EXHAUSTED.
  std::size_t send_budget = 32 << 20;
  // A connection whose answers wait this long with not a byte of them taken
  // is closed with a GOAWAY; zero: never.
  std::chrono::milliseconds window_timeout{std::chrono::seconds(30)};
  // A connection without a call for this long is told GOAWAY and closed;
  // zero: never.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // A connection whose client has not sent its first HTTP/2 frame by then is
  // closed, so that silent sockets do not hold the connection cap (grpc++
  // allows the same 120 s); zero: no limit.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(120)};
};

// One listening socket and its connections; calls to a path no handler is
// registered for get UNIMPLEMENTED. Register handlers before Listen(); the
// handlers must stay callable until the server is destroyed.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Unary(std::string method, UnaryHandler handler);
  void Stream(std::string method, StreamHandler handler);

  // Binds and listens. Fails with "listen tcp HOST:PORT: bind: <reason>"
  // (HOST empty for every interface), as the HTTP server does.
  Result<void> Listen();
  uint16_t Port() const;
  // Serves on the I/O threads until the server has stopped; blocks the
  // calling thread, which is not one of them (it accepts the connections and
  // hands them to the I/O threads in turn). Listens first if Listen() has not
  // been called, and returns at once if that fails or the server has stopped.
  void Serve();
  // Ends serving at once: open calls are cancelled, connections dropped.
  void Stop();
  // The orderly stop: closes the listening socket, tells every connection
  // GOAWAY, lets calls in flight finish, and closes each connection once it
  // has none; at `timeout` it stops as Stop() does. Returns at once; from any
  // thread; a second call does nothing.
  void Shutdown(std::chrono::nanoseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollowmark::platform::grpcserver
