#include "internal/app/inprocess_backend.h"

#include <chrono>

#include "internal/app/stack_arena.h"
#include "internal/platform/executor/crew.h"
#include "internal/platform/gateway/response.h"

namespace hollowmark::app {
namespace {

using google::protobuf::Message;
namespace gateway = platform::gateway;
namespace http = platform::http;

const grpc::Status kDeadlineExceeded(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");

bool past(const std::optional<std::chrono::system_clock::time_point>& deadline) {
  return deadline && std::chrono::system_clock::now() >= *deadline;
}

// The answer of a finished call, as the channel backend writes it.
http::Response answer(const gateway::Route& route, const grpc::Status& status, const Message& response) {
  if (!status.ok()) return gateway::ErrorResponse(status.error_code(), status.error_message());
  return gateway::MessageResponse(route, response, {});
}

class InProcessBackend final : public gateway::Backend {
 public:
  InProcessBackend(const Dispatcher& dispatcher, platform::executor::Pool& workers)
      : dispatcher_(dispatcher), workers_(workers) {}

  void Send(const gateway::Route& route, std::unique_ptr<Message> request, gateway::Metadata metadata,
            http::Reply reply) override {
    const Method* method = FindMethod(route.method);
    if (method == nullptr || request->GetDescriptor() != method->request->GetDescriptor()) {
      return reply(gateway::ErrorResponse(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + route.method));
    }
    // The server refuses an oversized message before any handler runs.
    if (grpc::Status size = CheckMessageSize(request->ByteSizeLong()); !size.ok()) {
      return reply(gateway::ErrorResponse(size.error_code(), size.error_message()));
    }
    // A call that answers from memory is answered here, as on the gRPC side.
    if (method->placement == Placement::kInstant) return reply(Run(route, *method, *request, metadata));
    // A task must be copyable; the request moves along as a shared one.
    std::shared_ptr<Message> shared(std::move(request));
    std::function<void()> task = [this, &route, method, request = std::move(shared), metadata = std::move(metadata),
                                  reply = std::move(reply)]() mutable {
      http::Response res = Run(route, *method, *request, metadata);
      request.reset();
      reply(std::move(res));
    };
    // On the HTTP thread that read the call: on a fiber there when the call
    // waits only for the database, or else once the thread has handed its
    // connections on. A hand-over to a worker cost a wake-up per call.
    if (method->placement == Placement::kDatabase && platform::executor::RunOnFiber(task)) return;
    if (!platform::executor::RunOffLoop(task)) workers_.Post(std::move(task));
  }

 private:
  http::Response Run(const gateway::Route& route, const Method& method, const Message& request,
                     const gateway::Metadata& metadata) const {
    // The answer, with a list's rows and their timestamps.
    StackArena<16384> arena;
    Message* response = method.response->New(arena.get());
    if (past(metadata.deadline)) return answer(route, kDeadlineExceeded, *response);
    // The handler reads metadata as a gRPC server hands it over: views of
    // lower-case keys and their values, equal keys in arrival order.
    Metadata incoming;
    for (const auto& [key, value] : metadata.entries) incoming.emplace(key, value);
    platform::Context ctx;
    if (metadata.client_gone) {
      ctx = ctx.WithCancel([gone = metadata.client_gone] { return gone->load(std::memory_order_relaxed); });
    }
    if (metadata.deadline) ctx = ctx.WithDeadline(*metadata.deadline);
    grpc::Status status = dispatcher_.Dispatch(method, ctx, incoming, request, *response);
    // The caller's deadline wins over an answer that came too late for it.
    if (past(metadata.deadline)) status = kDeadlineExceeded;
    if (status.ok()) status = CheckMessageSize(response->ByteSizeLong());
    return answer(route, status, *response);
  }

  const Dispatcher& dispatcher_;
  platform::executor::Pool& workers_;
};

}  // namespace

std::unique_ptr<gateway::Backend> NewInProcessBackend(const Dispatcher& dispatcher, platform::executor::Pool& workers) {
  return std::make_unique<InProcessBackend>(dispatcher, workers);
}

}  // namespace hollowmark::app
