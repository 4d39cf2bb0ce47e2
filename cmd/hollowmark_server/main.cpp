// Start-up: configuration from the environment, every component built once in
// a fixed order, then the gRPC server on :8080 and the HTTP server on :8090.
// Any failure here, and the end of either server, ends the process with status 1;
// SIGTERM or SIGINT stops both in order (lifecycle.h).
#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "cmd/hollowmark_server/front.h"
#include "cmd/hollowmark_server/handlers.h"
#include "cmd/hollowmark_server/lifecycle.h"
#include "cmd/hollowmark_server/limits.h"
#include "internal/app/dispatch.h"
#include "internal/app/grpc_service.h"
#include "internal/app/inprocess_backend.h"
#include "internal/app/server.h"
#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/email_sender/timeout.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/processor_jwt/interceptor.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/dotenv/dotenv.h"
#include "internal/platform/duration/duration.h"
#include "internal/platform/fiber/fiber.h"
#include "internal/platform/gateway/gateway.h"
#include "internal/platform/grpcserver/grpcserver.h"
#include "internal/platform/health/health.h"
#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/reflection/reflection.h"
#include "internal/platform/executor/pool.h"
#include "main.grpc.pb.h"
#include "tools/apidocs/apidocs.h"
#include "web/webapp.h"

namespace hm = hollowmark;

namespace {

constexpr uint16_t kGrpcPort = 8080;
constexpr uint16_t kHttpPort = 8090;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

[[noreturn]] void Fatal(const std::string& line) {
  hm::platform::log::Line(line);
  std::_Exit(1);
}

}  // namespace

int main() {
  // Before any thread exists, so that only the watcher sees the stop signals.
  hm::lifecycle::BlockStopSignals();

  // The log holds only the server's own lines: a request protobuf cannot
  // parse (a string that is not UTF-8) fails the call, and says nothing here.
  google::protobuf::SetLogHandler(nullptr);

  // Settings: a missing or unreadable .env is fine; the environment wins over it.
  (void)hm::platform::dotenv::Load(".env");
  auto shutdown_timeout = hm::lifecycle::ShutdownTimeout(Env("SHUTDOWN_TIMEOUT"));
  if (!shutdown_timeout) Fatal(shutdown_timeout.error().Message());
  hm::lifecycle::Lifecycle life(*shutdown_timeout);
  // One call holding a loop's thread longer than this is a stall, logged and counted.
  if (const std::string stall = Env("LOOP_STALL_THRESHOLD"); !stall.empty()) {
    auto threshold = hm::platform::ParseDuration(stall);
    if (!threshold) Fatal("LOOP_STALL_THRESHOLD: " + threshold.error().Message());
    if (*threshold < std::chrono::nanoseconds(0)) Fatal("LOOP_STALL_THRESHOLD: negative duration " + stall);
    hm::platform::fiber::SetStallThreshold(*threshold);
  }
  // Call figures are kept only when METRICS_ADDR gives them an address to be read at.
  const std::string metrics_addr = Env("METRICS_ADDR");
  if (!metrics_addr.empty()) hm::platform::metrics::EnableCalls();
  // Descriptors, memory and both ports' limits, before anything opens a descriptor.
  auto limits = hm::limits::Apply(Env);
  if (!limits) Fatal(limits.error().Message());
  // Who may act on a game: anyone with the call's roles (the default), or
  // also only its owner, its staff and admins.
  const std::string game_access_name = Env("GAME_ACCESS");
  const auto game_access = game_access_name.empty() ? std::optional(hm::game_service::GameAccess::kRole)
                                                    : hm::game_service::gameAccessNamed(game_access_name);
  if (!game_access) Fatal("GAME_ACCESS: invalid value \"" + game_access_name + "\"");

  // The connection pool checks the connection string and connects lazily; it
  // lives until main returns.
  auto pool_or = hm::platform::pg::Pool::Create(Env("DATABASE_URL"));
  if (!pool_or) Fatal("Unable to create connection pool: " + pool_or.error().Message() + "\n");
  std::unique_ptr<hm::platform::pg::Pool> pool = std::move(*pool_or);

  // The probe: the database must answer before anything is served. No time
  // limit of its own.
  {
    hm::platform::Context ctx;
    auto probe = pool->Query(ctx, "select 'Hello, world!'");
    if (!probe) Fatal("QueryRow failed: " + probe.error().Message() + "\n");
    std::string hello(probe->GetText(0, 0));
  }

  // The mail sender, the token service and the object store; the stores,
  // services and handler object over them and the pool.
  std::unique_ptr<hm::email_sender::IEmailSender> email_sender =
      hm::email_sender::NewSender(Env("SMTP_HOST"), Env("SMTP_PORT"), Env("SMTP_USER"), Env("SMTP_PASSWORD"),
                                  hm::email_sender::MailTimeout(Env("SMTP_TIMEOUT")));
  // An empty HMAC key would let anyone mint an administrator's token.
  auto jwt_or = hm::processor_jwt::NewProcessor(Env("JWT_SECRET"));
  if (!jwt_or) Fatal("Unable to create token service: " + jwt_or.error().Message() + "\n");
  std::unique_ptr<hm::processor_jwt::IProcessorJWT> processor_jwt = std::move(*jwt_or);
  // The object store: its bucket is created (or found ours) within 3 seconds.
  auto storage_or = hm::file_storage::NewRustFSStorage(Env("S3_HOST"), Env("S3_USER"), Env("S3_PASSWORD"), Env("S3_BUCKET"));
  if (!storage_or) Fatal("Unable to create connection rustfs: " + storage_or.error().Message() + "\n");
  std::unique_ptr<hm::file_storage::IFileStorage> file_storage = std::move(*storage_or);
  hm::handlers::Handlers wired(*pool, *email_sender, *file_storage, *processor_jwt, Env("FILE_PREFIX_DOMAIN"),
                               *game_access);

  // Interceptor and handler object; the worker pool on which gRPC's Blocking
  // calls run (REST's too when they cannot run off the HTTP loops), and the
  // one dispatch path of both transports; then the gRPC server, whose I/O
  // threads move bytes, answer the calls that never wait and run the ones
  // that wait only for the database on fibers.
  hm::platform::rpc::UnaryInterceptor interceptor =
      hm::processor_jwt::NewAuthorizationInterceptor(hm::app::PublicMethods(), *processor_jwt);
  // Handlers block on the database and the mail server: the pool grows while
  // every worker waits, so a slow mail server never holds back a Ping.
  // A worker waits out its statement, so there are at least as many workers
  // as database connections: fewer would leave connections unused under load.
  const size_t cores = std::max(2u, std::thread::hardware_concurrency());
  hm::platform::executor::Pool workers(std::max(cores, static_cast<size_t>(pool->MaxConns())), 512);
  hm::app::Dispatcher dispatcher(wired.Server(), interceptor);
  hm::app::GrpcService service(dispatcher, workers);
  // Health and reflection: services of their own beside ours, without a
  // token. Health says NOT_SERVING until start-up is done.
  const std::string api_name = ferrule::hollowmark_server::HollowmarkServer::service_full_name();
  hm::platform::health::Service health({api_name});
  hm::platform::reflection::Service reflection({api_name, "grpc.health.v1.Health"});
  hm::platform::grpcserver::Options grpc_options = limits->grpc;
  grpc_options.port = kGrpcPort;
  grpc_options.max_receive_message = hm::app::kMaxMessageBytes;
  hm::platform::grpcserver::Server grpc_server(grpc_options);
  service.Register(grpc_server);
  health.Register(grpc_server);
  reflection.Register(grpc_server);
  if (auto listening = grpc_server.Listen(); !listening) Fatal("Failed to listen: " + listening.error().Message());

  // gRPC serves on a thread of its own; its end outside a stop ends the process.
  hm::platform::log::Line("Serving gRPC on 0.0.0.0:8080");
  std::promise<void> grpc_served;
  std::shared_future<void> grpc_stopped = grpc_served.get_future().share();
  std::thread serve([&grpc_server, &life, &grpc_served] {
    grpc_server.Serve();
    if (!life.Stopping()) Fatal("grpc: the server has stopped");
    grpc_served.set_value();
  });

  // The REST front door on :8090, with the web client, the docs page and the
  // OpenAPI document. Its calls take the same dispatch path in process, with what a
  // gRPC hop would give them: on a fiber on the HTTP loop that read them when
  // they wait only for the database, or else on that HTTP thread once it has
  // handed its connections on (the workers beyond that).
  hm::platform::gateway::Gateway gateway(hm::front::HeaderRule);
  const auto* api = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      ferrule::hollowmark_server::HollowmarkServer::service_full_name());
  if (auto registered = gateway.Register(api, std::shared_ptr<hm::platform::gateway::Backend>(
                                                  hm::app::NewInProcessBackend(dispatcher, workers))); !registered) {
    Fatal("Failed to register gateway: " + registered.error().Message());
  }
  hm::platform::http::Options http_options = limits->http;
  http_options.port = kHttpPort;
  hm::platform::http::Server http_server(
      http_options, hm::front::Cors(hm::front::NewRouter(
                        hm::front::DocsHandler(hm::apidocs::SwaggerUi()),
                        hm::front::OpenApiHandler(hm::apidocs::OpenApiDocument()),
                        [&gateway](hm::platform::http::Request&& req, const hm::platform::http::Peer& peer,
                                   hm::platform::http::Reply reply) {
                          gateway.Handle(std::move(req), peer, std::move(reply));
                        },
                        hm::front::AppHandler(hm::webapp::Files(), Env("FILE_PREFIX_DOMAIN")))));
  hm::platform::log::Line("Serving gRPC-Gateway on http://0.0.0.0:8090");
  hm::platform::log::Line("Serving docs on http://0.0.0.0:8090/docs");
  if (auto listening = http_server.Listen(); !listening) Fatal(listening.error().Message());

  // Metrics on an address of their own, never on the API's ports.
  std::unique_ptr<hm::platform::metrics::Endpoint> metrics;
  if (!metrics_addr.empty()) {
    const hm::platform::pg::Pool* p = pool.get();
    auto started = hm::platform::metrics::Endpoint::Start(
        metrics_addr,
        {{"hollowmark_db_pool_connections_in_use", "Database connections in use by a statement or transaction.",
          [p] { return static_cast<double>(p->Stat().in_use); }},
         {"hollowmark_db_pool_connections_open", "Database connections open.",
          [p] { return static_cast<double>(p->Stat().open); }},
         {"hollowmark_db_pool_connections_max", "The size of the database connection pool.",
          [p] { return static_cast<double>(p->MaxConns()); }},
         {"hollowmark_loop_stalls_total", "Calls that held an event loop's thread longer than LOOP_STALL_THRESHOLD.",
          [] { return static_cast<double>(hm::platform::fiber::Stalls()); }, true}});
    if (!started) Fatal("Failed to serve metrics: " + started.error().Message());
    metrics = std::move(*started);
    hm::platform::log::Line("Serving metrics on http://" + metrics_addr + "/metrics");
  }

  // Serving: probes say so, and a stop signal now stops both servers in order.
  health.SetServing(true);
  life.Serving({
      // Open watches end first: they are no calls in flight to wait for.
      [&grpc_server, &health, grpc_stopped](std::chrono::nanoseconds timeout) {
        health.Shutdown();
        grpc_server.Shutdown(timeout);
        grpc_stopped.wait();
      },
      [&http_server](std::chrono::nanoseconds timeout) { http_server.Shutdown(timeout); },
  });
  hm::platform::Error served = http_server.Serve();
  if (!life.Stopping()) Fatal(served.Message());
  // Serve returned for the stop: the gRPC side is waited for, then the pool
  // closed. Metrics show the drain to the end; their gauges read the pool.
  life.Finish([&pool, &metrics] {
    if (metrics) metrics->Stop();
    pool.reset();
  });
}
