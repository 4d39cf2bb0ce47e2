#include "internal/platform/health/health.h"

#include <optional>

namespace hollowmark::platform::health {

using Response = Service::Response;

// One open Watch: writes the latest status, one write at a time; a status
// that changes during a write is written after it. Deletes itself when done.
class Service::Watcher final : public ::grpc::ServerWriteReactor<Response> {
 public:
  Watcher(Service& service, std::string name) : service_(service), name_(std::move(name)) {}

  // mu_ held.
  void Send(Response::ServingStatus status, bool last) {
    if (finished_) return;
    pending_ = status;
    last_ = last;
    if (!writing_) WriteNext();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(service_.mu_);
    writing_ = false;
    if (!ok) return End(::grpc::Status(::grpc::StatusCode::CANCELLED, "the watch is gone"));
    if (ending_) return End(*ending_);
    WriteNext();
  }
  void OnCancel() override {
    std::lock_guard lock(service_.mu_);
    End(::grpc::Status::CANCELLED);
  }
  void OnDone() override {
    {
      std::lock_guard lock(service_.mu_);
      service_.watchers_.erase(this);
    }
    delete this;
  }

 private:
  void WriteNext() {
    if (pending_) {
      response_.set_status(*pending_);
      pending_.reset();
      writing_ = true;
      StartWrite(&response_);
      return;
    }
    if (last_) End(::grpc::Status::OK);
  }
  // Never while a write is in flight: then once it is done.
  void End(const ::grpc::Status& status) {
    if (finished_) return;
    if (writing_) {
      if (!ending_) ending_ = status;
      return;
    }
    finished_ = true;
    Finish(status);
  }

  Service& service_;
  const std::string name_;
  Response response_;  // the one in flight
  std::optional<Response::ServingStatus> pending_;
  bool writing_ = false;
  bool last_ = false;
  bool finished_ = false;
  std::optional<::grpc::Status> ending_;  // End waits for the write in flight

  friend class Service;
};

Service::Service(std::vector<std::string> services) : names_(services.begin(), services.end()) {}

Response::ServingStatus Service::StatusOf(const std::string& name) const {
  if (!name.empty() && !names_.count(name)) return Response::SERVICE_UNKNOWN;
  return serving_ && !shut_down_ ? Response::SERVING : Response::NOT_SERVING;
}

void Service::SetServing(bool serving) {
  std::lock_guard lock(mu_);
  if (shut_down_ || serving_ == serving) return;
  serving_ = serving;
  for (Watcher* w : watchers_) w->Send(StatusOf(w->name_), false);
}

void Service::Shutdown() {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  shut_down_ = true;
  for (Watcher* w : watchers_) w->Send(StatusOf(w->name_), true);
}

::grpc::ServerUnaryReactor* Service::Check(::grpc::CallbackServerContext* ctx,
                                           const ::grpc::health::v1::HealthCheckRequest* request,
                                           Response* response) {
  auto* reactor = ctx->DefaultReactor();
  std::lock_guard lock(mu_);
  Response::ServingStatus status = StatusOf(request->service());
  if (status == Response::SERVICE_UNKNOWN) {
    reactor->Finish(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "unknown service"));
    return reactor;
  }
  response->set_status(status);
  reactor->Finish(::grpc::Status::OK);
  return reactor;
}

::grpc::ServerWriteReactor<Response>* Service::Watch(::grpc::CallbackServerContext*,
                                                      const ::grpc::health::v1::HealthCheckRequest* request) {
  auto* w = new Watcher(*this, request->service());
  std::lock_guard lock(mu_);
  watchers_.insert(w);
  w->Send(StatusOf(w->name_), shut_down_);
  return w;
}

}  // namespace hollowmark::platform::health
