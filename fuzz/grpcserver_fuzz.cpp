// Bytes from a client, as they come, against a running gRPC transport: its
// HTTP/2 session, request headers, message framing, decompression and ends
// of calls, under the sanitizers. Each input is one connection; the client
// half-closes after the input and reads until the server has closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/platform/grpcserver/grpcserver.h"

namespace gs = hollowmark::platform::grpcserver;

namespace {

class Echo : public gs::StreamObserver {
 public:
  explicit Echo(std::shared_ptr<gs::ServerCall> call) : call_(std::move(call)) {}
  void OnMessage(std::string m) override { call_->Write(std::move(m)); }
  void OnHalfClose() override { call_->Finish(grpc::Status::OK); }
  void OnEnd(bool) override {}

 private:
  std::shared_ptr<gs::ServerCall> call_;
};

struct Running {
  gs::Server server{[] {
    gs::Options o;
    o.host = "127.0.0.1";
    o.threads = 2;
    o.max_receive_message = 1 << 16;
    return o;
  }()};
  std::thread thread;

  Running() {
    server.Unary("/f.S/Echo", [](std::shared_ptr<gs::ServerCall> call, std::string m) { call->Reply(std::move(m)); });
    server.Unary("/f.S/Hold", [](std::shared_ptr<gs::ServerCall>, std::string) {});  // never answered
    server.Stream("/f.S/Chat", [](std::shared_ptr<gs::ServerCall> call) { return std::make_unique<Echo>(call); });
    if (!server.Listen()) std::abort();
    thread = std::thread([this] { server.Serve(); });
  }
};

// A blocking connect that libFuzzer's timer signal may interrupt: the
// connection goes on being made, and is waited for.
bool Connect(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
  }
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = new Running;  // for the whole run
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(running->server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!Connect(fd, addr)) std::abort();
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server has closed
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // The server closes once it reads the end; a connection still open after
  // this long is a hang.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) std::abort();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  // Closed with a reset rather than into TIME_WAIT: a long run would use up
  // the ephemeral ports.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
  return 0;
}
