// gRPC Ping from CONNECTIONS clients at once, each on a connection of its own,
// for SECONDS; prints the rate in calls per second.
// Usage: grpc_ping_client HOST:PORT CONNECTIONS SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "main.grpc.pb.h"

namespace pb = ::ferrule::hollowmark_server;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: grpc_ping_client HOST:PORT CONNECTIONS SECONDS\n");
    return 2;
  }
  const std::string target = argv[1];
  const int connections = std::atoi(argv[2]);
  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  std::atomic<long> calls{0}, failures{0};
  auto until = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      grpc::ChannelArguments args;
      args.SetInt("hm.bench.connection", i);  // a connection per client, not a shared one
      auto stub = pb::HollowmarkServer::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      long n = 0, bad = 0;
      while (std::chrono::steady_clock::now() < until) {
        grpc::ClientContext ctx;
        pb::PingRsp rsp;
        if (stub->Ping(&ctx, pb::PingReq(), &rsp).ok()) {
          ++n;
        } else {
          ++bad;
        }
      }
      calls += n;
      failures += bad;
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(duration).count();
  std::printf("grpc_ping: %.0f calls/s (%ld calls, %ld failures, %d connections)\n", calls / secs, calls.load(),
              failures.load(), connections);
  return failures > 0 ? 1 : 0;
}
