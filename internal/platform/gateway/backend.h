#pragma once

#include <memory>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>

#include "internal/platform/gateway/metadata.h"
#include "internal/platform/gateway/routes.h"
#include "internal/platform/http/http.h"

// The seam between binding a request and sending its call.
namespace hollowmark::platform::gateway {

// Sends bound calls somewhere and answers each once it is done. Shared by the
// routes of the services registered with it; Send runs on many threads at once.
class Backend {
 public:
  virtual ~Backend() = default;

  // Sends the call of `route` with `request` and `metadata`, then runs
  // `reply` exactly once with the answer (response.h writes it), from any
  // thread, possibly before Send returns. Must not block on the call. `route`
  // lives until `reply` has run; nothing of the call may touch it afterwards.
  virtual void Send(const Route& route, std::unique_ptr<google::protobuf::Message> request, Metadata metadata,
                    http::Reply reply) = 0;
};

// Calls over `channel` with grpc::GenericStub and a completion callback: a
// gateway in front of a server elsewhere, and the gateway's own tests, which
// so meet metadata, deadlines and statuses as grpc++ really carries them.
std::unique_ptr<Backend> NewChannelBackend(std::shared_ptr<grpc::Channel> channel);

}  // namespace hollowmark::platform::gateway
