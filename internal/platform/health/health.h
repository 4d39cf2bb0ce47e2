#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "grpc/health/v1/health.pb.h"
#include "internal/platform/grpcserver/grpcserver.h"

// The standard gRPC health service (grpc.health.v1.Health), which load
// balancers and probes ask whether a server takes calls. The stop ends open
// watches, so that they never hold up the transport's orderly stop.
namespace hollowmark::platform::health {

// Answers Check and Watch for "" (the whole server) and the service names it
// is given; every name starts NOT_SERVING. Thread-safe. Registered with a
// server, it must outlive the server.
class Service {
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

  // Check and Watch on `server`, before it listens.
  void Register(grpcserver::Server& server);

  // The two methods as Register installs them: Check's request in hand, and a
  // watch from its request headers on.
  void Check(const std::shared_ptr<grpcserver::ServerCall>& call, const std::string& request);
  std::unique_ptr<grpcserver::StreamObserver> Watch(std::shared_ptr<grpcserver::ServerCall> call);

 private:
  struct Watcher;
  class WatchObserver;
  Response::ServingStatus StatusOf(const std::string& name) const;  // mu_ held
  // Writes the watcher's status if it changed; `last` ends the watch. mu_ held.
  void Send(Watcher& w, bool last);

  // Guards everything below and every watcher's state. Writes to a watch are
  // made with it held, so that each watch sees the changes in order.
  std::mutex mu_;
  const std::set<std::string> names_;
  bool serving_ = false;
  bool shut_down_ = false;
  // Watches that have read their request; ended ones are dropped on the next change.
  std::vector<std::shared_ptr<Watcher>> watchers_;
};

}  // namespace hollowmark::platform::health
