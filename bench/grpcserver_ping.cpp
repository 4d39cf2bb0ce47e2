// Ping on the gRPC transport alone, answered on the I/O thread: the
// transport's ceiling, for comparison with the Go peer (bench/ping.sh).
//   grpcserver_ping PORT [THREADS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/platform/grpcserver/grpcserver.h"

namespace gs = hollowmark::platform::grpcserver;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grpcserver_ping PORT [THREADS]\n");
    return 2;
  }
  gs::Options options;
  options.host = "127.0.0.1";
  options.port = static_cast<uint16_t>(std::atoi(argv[1]));
  if (argc > 2) options.threads = std::atoi(argv[2]);
  gs::Server server(options);
  server.Unary("/ferrule.hollowmark_server.HollowmarkServer/Ping",
               [](std::shared_ptr<gs::ServerCall> call, std::string) { call->Reply(std::string()); });
  if (auto r = server.Listen(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Shutdown(std::chrono::seconds(2));
  });
  server.Serve();
  stopper.join();
  return 0;
}
