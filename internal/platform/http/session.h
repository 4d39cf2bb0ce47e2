#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "internal/platform/http/http.h"
#include "internal/platform/http/shared.h"
#include "internal/platform/listen/idle.h"

namespace hollowmark::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One connection: reads a request, hands it to the handler, writes the reply,
// then waits for the next one. Lives as long as an operation or a pending
// reply holds it. Time limits apply only while it reads.
class Session : public std::enable_shared_from_this<Session> {
  using Serializer = beast_http::response_serializer<beast_http::string_body>;

 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared);
  ~Session();

  // A new connection has the header time limit from now on.
  void Start();

  // Since when the connection has waited for a request (its header not yet
  // whole), for the cap's pick of the one to close. From any thread.
  listen::IdleMark& Mark() { return waiting_; }
  const listen::IdleMark& Mark() const { return waiting_; }
  // Makes room at the cap, on the connection's loop once Claim has picked it.
  void Evict();

  // For the orderly stop, on the connection's loop: a connection waiting for
  // a request that has not begun is closed now.
  void CloseIfIdle();

 private:
  // Evict and CloseIfIdle: a carried connection ends its carry instead.
  void CloseOnLoop(bool onlyIfIdle);

  // Between requests: the idle limit until the next one begins, then the
  // header limit for the rest of its header.
  void AwaitNext();

  void ReadHeader();

  void OnHeader(beast::error_code ec);

  // The header is accepted and its body has room.
  void Proceed();

  // Piece by piece, so that the time limit is for each gap, not the whole body.
  void ReadBody();

  void OnRequest();

  // While an answer is pending the connection is not read: a wait for it to
  // turn readable shows a client that closed it (end of stream or an error).
  // Bytes of a next request end the watch without a verdict. An answer
  // written at once off the loop (SendNow) leaves the connection to the
  // watch, which then waits for the next request in its place.
  void WatchClose();

  // The end of the stream while the answer is worked on: a client that has
  // gone, or one that only half-closed and still reads its answer. An
  // interim answer (100 Continue, which HTTP/1.1 clients skip) tells them
  // apart: a connection closed on the other side answers it with a reset.
  // An HTTP/1.0 client may get no interim answer, and so gets its answer.
  void TellHalfCloseFromGone();

  // Malformed requests get 400 (413 for an oversized body) and the connection
  // is closed; a closed, broken or timed out socket is just dropped.
  void Fail(beast::error_code ec);

  // Answers without reading further and closes.
  void Refuse(beast_http::status status, std::string text);

  // Takes n more bytes of the budget for the request being read.
  bool Reserve(std::size_t n);
  void Release();

  void Write(Response res);

  // Writes what the socket takes now, without waiting. True once all of it
  // is out and the connection is left to the close watch (or, if that ended
  // meanwhile, handed back to the loop); false leaves the rest to the loop.
  bool SendNow(Serializer& sr);

  // Ends a connection left to the watch: the watch, cancelled, closes it.
  void EndCarry();

  void Close();


  // Closing with unread input would reset the connection and could destroy
  // the answer before the client reads it: what still comes is read and
  // dropped for a moment first.
  void Linger();
  void Drain();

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
  listen::IdleMark waiting_;
  // Whether the answer has begun, for TellHalfCloseFromGone's interim answer,
  // which must not come in the middle of it.
  std::mutex answer_mu_;
  bool answering_ = false;  // guarded by answer_mu_
  asio::steady_timer probe_{stream_.get_executor()};
};

}  // namespace hollowmark::platform::http
