#include "internal/app/grpc_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <grpcpp/impl/codegen/proto_utils.h>

namespace hollowmark::app {

using google::protobuf::Message;

// One call from its request to its finish. Owned by the completion queue's
// events: deleted once both the finish and the done event have arrived.
struct GrpcService::CallState {
  enum class Event { kStarted, kRead, kFinished, kDone };
  struct Tag {
    CallState* call;
    Event event;
  };

  explicit CallState(grpc::ServerCompletionQueue* q) : cq(q) {}

  grpc::ServerCompletionQueue* cq;
  grpc::GenericServerContext sc;
  grpc::GenericServerAsyncReaderWriter stream{&sc};
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  std::atomic<bool> cancelled{false};
  int pending = 2;  // finish and done; touched by the queue's one thread
  Tag started{this, Event::kStarted}, read{this, Event::kRead}, finished{this, Event::kFinished},
      done{this, Event::kDone};
};

GrpcService::GrpcService(const Dispatcher& dispatcher, platform::workers::Pool& workers, int queues)
    : dispatcher_(dispatcher), workers_(workers), queue_count_(std::max(1, queues)) {}

GrpcService::~GrpcService() {
  for (auto& q : queues_) q->Shutdown();
  for (auto& t : threads_) t.join();
}

void GrpcService::Register(grpc::ServerBuilder& builder) {
  builder.RegisterAsyncGenericService(&service_);
  for (int i = 0; i < queue_count_; ++i) queues_.push_back(builder.AddCompletionQueue());
}

void GrpcService::Start() {
  for (auto& q : queues_) {
    grpc::ServerCompletionQueue* cq = q.get();
    threads_.emplace_back([this, cq] { Serve(cq); });
  }
}

void GrpcService::Await(grpc::ServerCompletionQueue* cq) {
  auto* call = new CallState(cq);
  call->sc.AsyncNotifyWhenDone(&call->done);
  service_.RequestCall(&call->sc, &call->stream, cq, cq, &call->started);
}

void GrpcService::Serve(grpc::ServerCompletionQueue* cq) {
  // Calls waiting for a request on this queue, so that a burst is met at once.
  constexpr int kWaiting = 32;
  for (int i = 0; i < kWaiting; ++i) Await(cq);
  void* raw = nullptr;
  bool ok = false;
  while (cq->Next(&raw, &ok)) {
    auto* tag = static_cast<CallState::Tag*>(raw);
    CallState* call = tag->call;
    switch (tag->event) {
      case CallState::Event::kStarted:
        if (!ok) {  // shutting down: the call never began, no done event follows
          delete call;
          break;
        }
        Await(cq);
        call->stream.Read(&call->request, &call->read);
        break;
      case CallState::Event::kRead:
        if (!ok) {
          call->stream.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"), &call->finished);
          break;
        }
        if (const Method* m = FindMethod(call->sc.method()); m != nullptr && m->instant) {
          Run(call);
        } else {
          workers_.Post([this, call] { Run(call); });
        }
        break;
      case CallState::Event::kDone:
        if (call->sc.IsCancelled()) call->cancelled.store(true, std::memory_order_relaxed);
        [[fallthrough]];
      case CallState::Event::kFinished:
        if (--call->pending == 0) delete call;
        break;
    }
  }
}

void GrpcService::Run(CallState* call) {
  const Method* method = FindMethod(call->sc.method());
  if (method == nullptr) {
    call->stream.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), &call->finished);
    return;
  }
  grpc::Status status;
  {
    std::unique_ptr<Message> request(method->request->New());
    std::unique_ptr<Message> response(method->response->New());
    status = grpc::SerializationTraits<Message>::Deserialize(&call->request, request.get());
    if (status.ok()) {
      platform::Context ctx = platform::Context::Background().WithCancel(
          [flag = &call->cancelled] { return flag->load(std::memory_order_relaxed); });
      auto deadline = call->sc.deadline();
      if (deadline != std::chrono::system_clock::time_point::max()) ctx = ctx.WithDeadline(deadline);
      status = dispatcher_.Dispatch(*method, ctx, call->sc.client_metadata(), *request, *response);
    }
    if (status.ok()) {
      bool own = false;
      status = grpc::SerializationTraits<Message>::Serialize(*response, &call->response, &own);
    }
  }
  if (!status.ok()) return call->stream.Finish(status, &call->finished);
  call->stream.WriteAndFinish(call->response, grpc::WriteOptions(), status, &call->finished);
}

int DefaultQueueCount() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 2, 6);
}

}  // namespace hollowmark::app
