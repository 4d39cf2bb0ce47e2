/*
 * Sends a bound request as a unary gRPC call and turns its outcome into an HTTP response. Send
 * gathers what the call needs in one heap object and hands it to the completion callback, which
 * builds the answer, frees the object and then replies. A request that cannot be serialized is
 * answered inside Send, with no call started.
 */
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "internal/platform/gateway/backend.h"
#include "internal/platform/gateway/response.h"

namespace hollowmark::platform::gateway {
namespace {

using google::protobuf::Message;

// One call in flight: owned by the completion callback.
struct Call {
  // gRPC works through pointers to the context and both buffers until the call completes, so they
  // must stay at one address until then.
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  const Route* route = nullptr;
  http::Reply reply;
};

http::Response Answer(Call& call, const grpc::Status& status) {
  if (!status.ok()) return ErrorResponse(status.error_code(), status.error_message());
  const Route& route = *call.route;
  std::unique_ptr<Message> rsp(route.response->New());
  grpc::Status parsed = grpc::SerializationTraits<Message>::Deserialize(&call.response, rsp.get());
  if (!parsed.ok()) return ErrorResponse(grpc::StatusCode::INTERNAL, parsed.error_message());
  // These views point into the context's metadata, so the call must stay alive until
  // MessageResponse has returned.
  std::vector<std::pair<std::string_view, std::string_view>> initial;
  for (const auto& [key, value] : call.ctx.GetServerInitialMetadata()) {
    initial.emplace_back(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()));
  }
  return MessageResponse(route, *rsp, initial);
}

class ChannelBackend final : public Backend {
 public:
  explicit ChannelBackend(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {}

  void Send(const Route& route, std::unique_ptr<Message> request, Metadata metadata, http::Reply reply) override {
    auto call = std::make_unique<Call>();
    call->route = &route;
    for (auto& [key, value] : metadata.entries) call->ctx.AddMetadata(key, value);
    if (metadata.deadline) call->ctx.set_deadline(*metadata.deadline);
    bool own_buffer = false;
    grpc::Status serialized = grpc::SerializationTraits<Message>::Serialize(*request, &call->request, &own_buffer);
    // Nothing has been started and `reply` has not been moved from yet, so answering here is still
    // the one reply.
    if (!serialized.ok()) return reply(ErrorResponse(grpc::StatusCode::INTERNAL, serialized.error_message()));
    request.reset();
    call->reply = std::move(reply);
    // Ownership is let go before the call starts: the callback may run, and delete the object,
    // before UnaryCall returns. Nothing after UnaryCall may touch `raw`.
    Call* raw = call.release();
    stub_.UnaryCall(&raw->ctx, raw->route->method, grpc::StubOptions(), &raw->request, &raw->response,
                    [raw](grpc::Status status) {
                      std::unique_ptr<Call> own(raw);
                      http::Response res = Answer(*own, status);
                      // The call, and its hold on the channel, goes before the
                      // answer: whoever waits for it may then drop the gateway.
                      http::Reply reply = std::move(own->reply);
                      own.reset();
                      reply(std::move(res));
                    });
  }

 private:
  grpc::GenericStub stub_;  // thread-safe
};

}  // namespace

std::unique_ptr<Backend> NewChannelBackend(std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<ChannelBackend>(std::move(channel));
}

}  // namespace hollowmark::platform::gateway
