/*
 * Maps HTTP requests to gRPC calls through a table of routes built from service descriptors.
 * Register builds a service's routes and stores them along with its backend; Handle picks a route,
 * reads the metadata, binds the message and passes all of it to that route's backend. The lists
 * carry no lock, which is why registration has to be over before handling starts. A request
 * refused on the way is answered in Handle itself, with an error response.
 */
#include "internal/platform/gateway/gateway.h"

#include <atomic>
#include <cassert>
#include <vector>

#include <grpcpp/support/status.h>

#include "internal/platform/gateway/binding.h"
#include "internal/platform/gateway/routes.h"
#include "internal/platform/gateway/url.h"
#include "internal/platform/httprule/httprule.h"

namespace hollowmark::platform::gateway {
struct Gateway::Impl {
  HeaderMatcher matcher;
  Routes routes;
  std::vector<std::shared_ptr<Backend>> backends;  // Route::backend indexes them
  std::atomic<bool> serving{false};                // set by the first Handle; Register asserts it is not
};

Gateway::Gateway(HeaderMatcher header_matcher) : impl_(std::make_unique<Impl>()) {
  // An empty matcher is replaced here, so Handle can pass the stored one on without a check.
  impl_->matcher = header_matcher ? std::move(header_matcher) : DefaultHeaderMatcher;
}

Gateway::~Gateway() = default;

Result<void> Gateway::Register(const google::protobuf::ServiceDescriptor* service,
                               std::shared_ptr<grpc::Channel> channel) {
  if (service == nullptr || channel == nullptr) return Fail("gateway: no service or channel");
  return Register(service, std::shared_ptr<Backend>(NewChannelBackend(std::move(channel))));
}

Result<void> Gateway::Register(const google::protobuf::ServiceDescriptor* service,
                               std::shared_ptr<Backend> backend) {
  assert(!impl_->serving.load(std::memory_order_relaxed) && "Register after Handle");
  if (service == nullptr || backend == nullptr) return Fail("gateway: no service or backend");
  // The place the backend will take when it is pushed below; the routes are built with it
  // beforehand, so nothing may be pushed in between.
  const size_t index = impl_->backends.size();
  std::vector<Route> built;  // added only when every binding is served
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    // Streaming methods are passed over without an error, and the service's other methods are
    // still registered.
    if (m->client_streaming() || m->server_streaming()) continue;
    HM_ASSIGN_OR_RETURN(std::vector<httprule::Binding> bindings, httprule::Read(m));
    for (const httprule::Binding& b : bindings) {
      HM_ASSIGN_OR_RETURN(Route r, impl_->routes.Build(m, b, index));
      built.push_back(std::move(r));
    }
  }
  // From here on nothing returns an error, so a failed Register leaves both lists as they were.
  impl_->backends.push_back(std::move(backend));
  for (Route& r : built) impl_->routes.Add(std::move(r));
  return {};
}

void Gateway::Handle(http::Request&& req, const http::Peer& peer, http::Reply reply) const {
  assert(reply && "Handle needs a reply");
  // Reading first spares later requests a write to a flag shared by threads. Relaxed order is
  // enough, as the flag guards no other data.
  if (!impl_->serving.load(std::memory_order_relaxed)) impl_->serving.store(true, std::memory_order_relaxed);
  // Each use returns at once, which keeps the reply to a single run.
  auto fail = [&](int code, std::string message) { reply(ErrorResponse(code, message)); };
  std::string_view target = req.target();
  size_t qpos = target.find('?');
  std::string_view path = target.substr(0, qpos);
  std::string_view query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);

  if (path.empty() || path.front() != '/') return fail(grpc::StatusCode::NOT_FOUND, "Not Found");
  auto segs = PathSegments(path);
  if (!segs) return fail(grpc::StatusCode::INVALID_ARGUMENT, segs.error().Message());

  const Match match = impl_->routes.Select(req, *segs);
  if (match.route == nullptr) {
    // The path fits a route under another verb; code 12 becomes HTTP 501, not 405.
    if (match.path_known) return fail(grpc::StatusCode::UNIMPLEMENTED, "Method Not Allowed");
    return fail(grpc::StatusCode::NOT_FOUND, "Not Found");
  }
  const Route& route = *match.route;

  auto md = ReadMetadata(req, peer, impl_->matcher);
  if (!md) return fail(grpc::StatusCode::INVALID_ARGUMENT, md.error().Message());
  md->client_gone = peer.gone;
  auto msg = BindRequest(route, req, *segs, query, match.form_as_query);
  if (!msg) return fail(grpc::StatusCode::INVALID_ARGUMENT, msg.error().Message());
  // `path` and `query` are views into the request's target, so they must not be read after this.
  req = {};  // the body may be large: let it go before the call
  impl_->backends[route.backend]->Send(route, std::move(*msg), std::move(*md), std::move(reply));
}

}  // namespace hollowmark::platform::gateway
