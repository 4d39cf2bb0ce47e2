#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/beast/http.hpp>

#include "internal/platform/error/error.h"

// HTTP/1.1 server on Boost.Beast: keep-alive connections, each served by one
// of the server's threads, answers written when the handler replies, from
// whatever thread that happens on. Outside clients are held to limits a proper
// one never meets: a cap on connections, time limits while a request is read
// or awaited, a cap on each body and a budget for all bodies at once, and
// message framing that a proxy in front cannot read differently.
namespace hollowmark::platform::http {

namespace beast_http = boost::beast::http;

using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;

// The connection's answer. Call exactly once (a second call is a bug, caught
// by an assertion in debug builds), from any thread; the connection reads its
// next request only after the answer has been written. A Reply keeps its
// connection alive, and with it the server's io_context in use: it, and every
// copy of it, must be run or destroyed before the Server is destroyed. Run or
// destroyed later, it touches freed memory (undefined behaviour). Run after
// Stop() and before the destructor, the answer is dropped unsent and the
// connection closes with the server.
using Reply = std::function<void(Response)>;

// Who is on the other side of the connection.
struct Peer {
  std::string address;  // "127.0.0.1"
  uint16_t port = 0;
  // Becomes true once the client closes or breaks the connection while its
  // request waits for the answer, so that a call may stop early; never false
  // again. A client that only half-closes (it still reads) gets the answer:
  // an HTTP/1.1 one is told apart by an interim 100 Continue, which a closed
  // connection answers with a reset. Null where nobody watches (a Peer made
  // by hand).
  std::shared_ptr<const std::atomic<bool>> gone;
};

// Called for every request, on an I/O thread (a loop of an executor::Crew):
// must not block; may reply later. Work that may block goes to
// executor::RunOffLoop, work that waits only for the database to
// executor::RunOnFiber, anything else to threads of the handler's own.
using Handler = std::function<void(Request&& req, const Peer& peer, Reply reply)>;

// The threads a server runs when Options::threads is 0: one per core, at least two.
int DefaultThreads();

struct Options {
  std::string host;   // empty: every interface
  uint16_t port = 0;  // 0 picks a free port (tests)
  int threads = 0;    // 0: DefaultThreads()
  // Tasks of executor::RunOffLoop running at once, each on a thread beside `threads`.
  std::size_t away_threads = 512;
  // Bodies are never cut below what the RPC layer refuses (a 4 MiB message
  // travels as about 5.6 MB of base64 JSON, or 8 MiB of text with every
  // character escaped in two bytes), so one somewhat over still gets the RPC
  // layer's answer; larger ones get 413 as soon as their length is known.
  std::size_t body_limit = 16u << 20;
  // Connections open at once. At the cap a new connection makes room by
  // closing the one that has waited longest for a request (the next one, or
  // the rest of a header); when every connection is being served, the new
  // one is accepted and closed at once, so that the process keeps
  // descriptors for everything else.
  std::size_t max_connections = 10000;
  // The whole request header must arrive within this, and a body must keep
  // arriving with no gap as long. Never applies while the handler works or
  // the answer is written.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);
  // A keep-alive connection waiting for its next request is closed after this.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Bytes of request bodies held at once over all connections, from their
  // header until their answer. A body that does not fit waits for room as
  // long as header_timeout (its 100 Continue too), then gets 503; a chunked
  // one takes room as it grows and gets 503 when there is none.
  std::size_t body_budget = 256u << 20;
};

// One listening socket and its connections. Serve() blocks the calling thread;
// Stop() may be called from any thread. Requests the handler never sees: a
// malformed or ambiguously framed one (a Transfer-Encoding not ending in
// chunked or beside a Content-Length, differing Content-Lengths, an HTTP/1.1
// request without exactly one Host) gets 400, a body over the limit 413, one
// that finds no room in the budget 503, each closing the connection.
class Server {
 public:
  Server(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails with "listen tcp HOST:PORT: bind: <reason>"
  // (HOST empty for every interface).
  Result<void> Listen();
  // The bound port, once Listen() succeeded.
  uint16_t Port() const;
  // Listens when not yet listening, then serves until Stop(); returns the
  // error that ended serving. Never returns success.
  Error Serve();
  // Ends serving at once: connections are dropped, answers not yet written are lost.
  void Stop();
  // The orderly stop: closes the listening socket and every connection waiting
  // for a request, lets the requests being served write their answers (with
  // Connection: close), and lets Serve() return once the last connection has
  // closed, or as Stop() does when `timeout` has passed. Returns at once; from
  // any thread; a second call does nothing.
  void Shutdown(std::chrono::nanoseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollowmark::platform::http
