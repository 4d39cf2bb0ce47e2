// Three endpoints on loopback for the front-door benchmark (bench/gateway.sh):
// gRPC Ping, REST Ping through CORS, router and gateway, and a bare endpoint of
// the same HTTP server that answers a fixed 200, as the upper limit.
// Usage: gateway_bench_server SECONDS; prints "grpc=P rest=P bare=P" and
// exits by itself after SECONDS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "cmd/hollowmark_server/front.h"
#include "internal/platform/gateway/gateway.h"
#include "internal/platform/http/http.h"
#include "main.grpc.pb.h"

namespace pb = ::ferrule::hollowmark_server;
namespace http = hollowmark::platform::http;

namespace {

class PingOnly final : public pb::HollowmarkServer::Service {
  grpc::Status Ping(grpc::ServerContext*, const pb::PingReq*, pb::PingRsp*) override { return grpc::Status::OK; }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  PingOnly service;
  grpc::ServerBuilder builder;
  int grpc_port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port);
  builder.RegisterService(&service);
  auto grpc_server = builder.BuildAndStart();
  if (!grpc_server) return 1;

  hollowmark::platform::gateway::Gateway gateway(hollowmark::front::HeaderRule);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials());
  if (auto r = gateway.Register(pb::PingReq::descriptor()->file()->service(0), channel); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  auto api = [&gateway](http::Request&& req, const http::Peer& peer, http::Reply reply) {
    gateway.Handle(std::move(req), peer, std::move(reply));
  };
  auto none = [](http::Request&&, const http::Peer&, http::Reply reply) {
    reply(http::Response{http::beast_http::status::not_found, 11});
  };
  http::Options rest_options;
  rest_options.host = "127.0.0.1";
  http::Server rest(rest_options, hollowmark::front::Cors(hollowmark::front::NewRouter(none, none, api, none)));

  http::Options bare_options = rest_options;
  http::Server bare(bare_options, [](http::Request&&, const http::Peer&, http::Reply reply) {
    http::Response res{http::beast_http::status::ok, 11};
    res.set(http::beast_http::field::content_type, "application/json");
    res.body() = "{}";
    reply(std::move(res));
  });
  if (!rest.Listen() || !bare.Listen()) return 1;
  std::printf("grpc=%d rest=%d bare=%d\n", grpc_port, rest.Port(), bare.Port());
  std::fflush(stdout);
  std::thread t1([&] { rest.Serve(); });
  std::thread t2([&] { bare.Serve(); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::_Exit(0);
}
