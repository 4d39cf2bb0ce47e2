#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"

// The standard gRPC health service (grpc.health.v1.Health), which load
// balancers and probes ask whether a server takes calls. Our own, rather than
// grpc++'s default one, because the stop must end open watches: grpc++ lets
// them hold up a server's shutdown until its deadline.
namespace hollowmark::platform::health {

// Answers Check and Watch for "" (the whole server) and the service names it
// is given; every name starts NOT_SERVING. Thread-safe. Registered with a
// grpc::ServerBuilder, it must outlive the server.
class Service final : public ::grpc::health::v1::Health::CallbackService {
 public:
  using Response = ::grpc::health::v1::HealthCheckResponse;

  explicit Service(std::vector<std::string> services);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // SERVING or NOT_SERVING for every name; open watches hear of the change.
  // Does nothing after Shutdown().
  void SetServing(bool serving);
  // NOT_SERVING for good: each open watch is told so and then ended with OK;
  // a later watch gets NOT_SERVING and ends at once.
  void Shutdown();

  ::grpc::ServerUnaryReactor* Check(::grpc::CallbackServerContext* ctx,
                                    const ::grpc::health::v1::HealthCheckRequest* request,
                                    Response* response) override;
  ::grpc::ServerWriteReactor<Response>* Watch(::grpc::CallbackServerContext* ctx,
                                              const ::grpc::health::v1::HealthCheckRequest* request) override;

 private:
  class Watcher;
  Response::ServingStatus StatusOf(const std::string& name) const;  // mu_ held

  // Guards everything below and the state of every watcher. Reactions of
  // grpc++ never run inline from StartWrite or Finish, so these are called
  // with it held.
  std::mutex mu_;
  const std::set<std::string> names_;
  bool serving_ = false;
  bool shut_down_ = false;
  std::set<Watcher*> watchers_;
};

}  // namespace hollowmark::platform::health
