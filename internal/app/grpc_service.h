#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "internal/app/dispatch.h"
#include "internal/platform/workers/workers.h"

namespace hollowmark::app {

// The gRPC side of the server: calls arrive on a few completion queues, each
// drained by one thread that only moves bytes; every call runs on the worker
// pool through the dispatcher, so a handler that blocks holds no queue.
// Borrows the dispatcher and the pool, which must outlive it.
//
// Order: Register on the builder, BuildAndStart, then Start. The destructor
// stops the queues; the server must have been shut down before it runs.
class GrpcService {
 public:
  GrpcService(const Dispatcher& dispatcher, platform::workers::Pool& workers, int queues);
  ~GrpcService();
  GrpcService(const GrpcService&) = delete;
  GrpcService& operator=(const GrpcService&) = delete;

  void Register(grpc::ServerBuilder& builder);
  void Start();

 private:
  struct CallState;
  void Await(grpc::ServerCompletionQueue* cq);
  void Serve(grpc::ServerCompletionQueue* cq);
  void Run(CallState* call);

  const Dispatcher& dispatcher_;
  platform::workers::Pool& workers_;
  int queue_count_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
};

// How many completion queues serve the transport best here: a few, not one
// per core (more threads polling the same sockets cost more than they serve).
int DefaultQueueCount();

}  // namespace hollowmark::app
