/*
 * Connects the gRPC transport to the dispatcher. Register adds one callback per table row; Handle
 * chooses the thread or fiber by the row's placement; Run parses the bytes, dispatches, and
 * finishes the call with either an error status or the serialized answer.
 */
#include "internal/app/grpc_service.h"

#include <chrono>

#include "internal/app/stack_arena.h"
#include "internal/platform/fiber/fiber.h"

namespace hollowmark::app {

using google::protobuf::Message;
namespace grpcserver = platform::grpcserver;

void GrpcService::Register(grpcserver::Server& server) {
  // The callbacks keep a reference to the row, which works because the table is static.
  for (const Method& method : Methods()) {
    server.Unary(method.full_method, [this, &method](std::shared_ptr<grpcserver::ServerCall> call, std::string request) {
      Handle(method, std::move(call), std::move(request));
    });
  }
}

void GrpcService::Handle(const Method& method, std::shared_ptr<grpcserver::ServerCall> call, std::string request) {
  if (method.placement == Placement::kInstant) return Run(method, *call, request);
  // The task owns the call and the bytes, as Handle returns before it runs.
  std::function<void()> task = [this, &method, call = std::move(call), request = std::move(request)] {
    Run(method, *call, request);
  };
  // As on the REST side: on a fiber of the loop that read the call.
  if (method.placement == Placement::kDatabase && platform::fiber::StartHere(task)) return;
  // Takes Blocking rows, and Database rows for which no fiber could be started.
  workers_.Post(std::move(task));
}

void GrpcService::Run(const Method& method, grpcserver::ServerCall& call, const std::string& request) const {
  // The request and the answer, with all they hold.
  StackArena<8192> arena;
  // The arena owns both messages, so neither may be used after Run returns.
  Message* in = method.request->New(arena.get());
  Message* out = method.response->New(arena.get());
  // What grpc++'s deserializer answered for bytes that are no such message.
  if (!in->ParseFromString(request)) return call.Finish(grpc::Status(grpc::StatusCode::INTERNAL, in->InitializationErrorString()));
  platform::Context ctx = platform::Context::Background().WithCancel([&call] { return call.Cancelled(); });
  // The transport reports "no deadline" as the largest time point.
  if (auto deadline = call.Deadline(); deadline != std::chrono::system_clock::time_point::max()) {
    ctx = ctx.WithDeadline(deadline);
  }
  grpc::Status status = dispatcher_.Dispatch(method, ctx, call.ClientMetadata(), *in, *out);
  if (!status.ok()) return call.Finish(status);
  std::string answer;
  if (!out->SerializeToString(&answer)) {
    return call.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize message"));
  }
  call.Reply(std::move(answer));
}

}  // namespace hollowmark::app
