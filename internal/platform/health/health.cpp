/*
 * Answers gRPC health checks from two flags, serving_ and shut_down_, and a fixed set of names.
 * Check works out one status and replies. Watch hands the transport an observer; its first message
 * puts a Watcher into watchers_, and SetServing and Shutdown then go through that list, calling
 * Send on each entry. Send compares with the last status written, so a watch hears only of
 * changes. mu_ covers the flags, the list and the writes to watches, while the end of a call is
 * noted in an atomic alone.
 */
#include "internal/platform/health/health.h"

#include <atomic>
#include <optional>

namespace hollowmark::platform::health {

using Response = Service::Response;
using ::grpc::health::v1::HealthCheckRequest;

// One watch: the call and what it has been told.
struct Service::Watcher {
  explicit Watcher(std::shared_ptr<grpcserver::ServerCall> c) : call(std::move(c)) {}

  const std::shared_ptr<grpcserver::ServerCall> call;
  std::string name;                                // mu_
  bool started = false;                            // mu_: the request has been read
  bool finished = false;                           // mu_
  // Empty until the first Send, so the first status differs from it and is written, even when it
  // is NOT_SERVING.
  std::optional<Response::ServingStatus> told;     // mu_: the last status written
  std::atomic<bool> ended{false};                  // the transport has ended the call
};

// The transport's side of a watch. Touches no lock when the call ends: the
// transport may end it from inside a write made with mu_ held.
class Service::WatchObserver final : public grpcserver::StreamObserver {
 public:
  WatchObserver(Service& service, std::shared_ptr<Watcher> watcher)
      : service_(service), watcher_(std::move(watcher)) {}

  void OnMessage(std::string message) override {
    // Taken into locals because ending the call below may drop this observer; nothing after this
    // goes through the members.
    Service& service = service_;
    std::shared_ptr<Watcher> w = watcher_;  // this may go while it runs
    std::lock_guard lock(service.mu_);
    if (w->started || w->finished) return;  // a server-streaming call reads one request
    HealthCheckRequest request;
    if (!request.ParseFromString(message)) {
      w->finished = true;
      w->call->Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, request.InitializationErrorString()));
      return;
    }
    w->name = request.service();
    w->started = true;
    // Pruned here as well as in SetServing, so that watches coming and going do not pile up while
    // the status stays the same.
    std::erase_if(service.watchers_, [](const auto& other) { return other->ended.load() || other->finished; });
    service.watchers_.push_back(w);
    // Under the same lock as the push, so no change can fall between the first status and the ones
    // that follow.
    service.Send(*w, service.shut_down_);
  }
  void OnHalfClose() override {
    Service& service = service_;
    std::shared_ptr<Watcher> w = watcher_;
    std::lock_guard lock(service.mu_);
    if (w->started || w->finished) return;
    w->finished = true;  // as grpc++ answers a call without its one request
    w->call->Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "No payload"));
  }
  void OnEnd(bool) override { watcher_->ended.store(true); }

 private:
  Service& service_;
  const std::shared_ptr<Watcher> watcher_;
};

Service::Service(std::vector<std::string> services) : names_(services.begin(), services.end()) {}

// The empty name skips the lookup and follows the flags alone. A name outside names_ is
// SERVICE_UNKNOWN whatever the flags say.
Response::ServingStatus Service::StatusOf(const std::string& name) const {
  if (!name.empty() && !names_.count(name)) return Response::SERVICE_UNKNOWN;
  return serving_ && !shut_down_ ? Response::SERVING : Response::NOT_SERVING;
}

void Service::Send(Watcher& w, bool last) {
  if (w.finished) return;
  Response::ServingStatus status = StatusOf(w.name);
  std::optional<std::string> message;
  if (w.told != status) {
    w.told = status;
    Response response;
    response.set_status(status);
    message = response.SerializeAsString();
  }
  if (!last) {
    if (message) w.call->Write(std::move(*message));
    return;
  }
  // Later calls return at the top, so a watch is ended once. At the stop, a watch last told
  // SERVING gets NOT_SERVING through Reply; one already told NOT_SERVING gets a bare OK.
  w.finished = true;
  if (message) return w.call->Reply(std::move(*message));
  w.call->Finish(::grpc::Status::OK);
}

void Service::SetServing(bool serving) {
  std::lock_guard lock(mu_);
  if (shut_down_ || serving_ == serving) return;
  serving_ = serving;
  std::erase_if(watchers_, [](const auto& w) { return w->ended.load() || w->finished; });
  for (const auto& w : watchers_) Send(*w, false);
}

void Service::Shutdown() {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  // Set before the loop, since Send asks StatusOf, which reads it.
  shut_down_ = true;
  for (const auto& w : watchers_) Send(*w, true);
  watchers_.clear();
}

void Service::Check(const std::shared_ptr<grpcserver::ServerCall>& call, const std::string& request) {
  HealthCheckRequest parsed;
  if (!parsed.ParseFromString(request)) {
    return call->Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, parsed.InitializationErrorString()));
  }
  Response::ServingStatus status;
  {
    // Held only for the status; the answer goes out without the lock.
    std::lock_guard lock(mu_);
    status = StatusOf(parsed.service());
  }
  // A check of an unknown name is an error, while a watch of one stays open with SERVICE_UNKNOWN
  // until the stop.
  if (status == Response::SERVICE_UNKNOWN) {
    return call->Finish(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "unknown service"));
  }
  Response response;
  response.set_status(status);
  call->Reply(response.SerializeAsString());
}

std::unique_ptr<grpcserver::StreamObserver> Service::Watch(std::shared_ptr<grpcserver::ServerCall> call) {
  return std::make_unique<WatchObserver>(*this, std::make_shared<Watcher>(std::move(call)));
}

void Service::Register(grpcserver::Server& server) {
  server.Unary("/grpc.health.v1.Health/Check",
               [this](std::shared_ptr<grpcserver::ServerCall> call, std::string request) { Check(call, request); });
  server.Stream("/grpc.health.v1.Health/Watch",
                [this](std::shared_ptr<grpcserver::ServerCall> call) { return Watch(std::move(call)); });
}

}  // namespace hollowmark::platform::health
