// Start-up: configuration from the environment, every component built once in
// a fixed order, then the gRPC server on :8080 and the HTTP server on :8090.
// Any failure here, and the end of either server, ends the process with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/grpcpp.h>

#include "internal/app/grpc_service.h"
#include "internal/app/server.h"
#include "internal/modules/email_sender/timeout.h"
#include "internal/modules/processor_jwt/interceptor.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/dotenv/dotenv.h"
#include "internal/platform/log/log.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "internal/services/ui_service/ui_service.h"

#include "cmd/hollowmark_server/front.h"
#include "internal/platform/gateway/gateway.h"
#include "internal/platform/http/http.h"
#include "main.grpc.pb.h"
#include "tools/apidocs/apidocs.h"

namespace hm = hollowmark;

namespace {

constexpr int kGrpcPort = 8080;
constexpr uint16_t kHttpPort = 8090;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

[[noreturn]] void Fatal(const std::string& line) {
  hm::platform::log::Line(line);
  std::_Exit(1);
}

// grpc++ reports a failed bind only as a null server, without the reason, so
// the port is tried here first to say why it cannot be had.
std::string CheckListen(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int err = errno;
  ::close(fd);
  if (rc == 0) return {};
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "listen tcp :" + std::to_string(port) + ": bind: " + text;
}

}  // namespace

int main() {
  // The log holds only the server's own lines: a request protobuf cannot
  // parse (a string that is not UTF-8) fails the call, and says nothing here.
  google::protobuf::SetLogHandler(nullptr);

  // 1. A missing or unreadable .env is fine; the environment wins over it.
  (void)hm::platform::dotenv::Load(".env");

  // 2-3. The pool lives until main returns.
  auto pool_or = hm::platform::pg::Pool::Create(Env("DATABASE_URL"));
  if (!pool_or) Fatal("Unable to create connection pool: " + pool_or.error().Message() + "\n");
  std::unique_ptr<hm::platform::pg::Pool> pool = std::move(*pool_or);

  // 4. Probe, without a time limit of its own.
  {
    hm::platform::Context ctx;
    auto probe = pool->Query(ctx, "select 'Hello, world!'");
    if (!probe) Fatal("QueryRow failed: " + probe.error().Message() + "\n");
    std::string hello(probe->GetText(0, 0));
  }

  // 5-7. Stores, modules and services.
  const auto mail_timeout = hm::email_sender::MailTimeout(Env("SMTP_TIMEOUT"));
  (void)mail_timeout;
  // An empty HMAC key would let anyone mint an administrator's token.
  auto jwt_or = hm::processor_jwt::NewProcessor(Env("JWT_SECRET"));
  if (!jwt_or) Fatal("Unable to create token service: " + jwt_or.error().Message() + "\n");
  std::unique_ptr<hm::processor_jwt::IProcessorJWT> processor_jwt = std::move(*jwt_or);
  auto scenarios_repo = hm::scenarios_repo::NewScenariosRepo(*pool);
  auto scenario_service = hm::scenarios_service::NewScenarioService(scenarios_repo, Env("FILE_PREFIX_DOMAIN"));

  // 8. The gRPC port.
  if (std::string err = CheckListen(kGrpcPort); !err.empty()) Fatal("Failed to listen: " + err);

  // 9. Interceptor, gRPC server, handler object.
  hm::platform::rpc::UnaryInterceptor interceptor =
      hm::processor_jwt::NewAuthorizationInterceptor(hm::processor_jwt::publicMethods, *processor_jwt);
  auto ui_service = hm::ui_service::NewUiService();
  std::unique_ptr<hm::app::server> handlers = hm::app::NewServer(ui_service, scenario_service);
  auto service = hm::app::NewGrpcService(*handlers, interceptor);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("0.0.0.0:" + std::to_string(kGrpcPort), grpc::InsecureServerCredentials());
  // Two servers must never share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server) Fatal("Failed to listen: listen tcp :8080: the gRPC server could not bind the port");

  // 10-11.
  hm::platform::log::Line("Serving gRPC on 0.0.0.0:8080");
  std::thread serve([&grpc_server] {
    grpc_server->Wait();
    Fatal("grpc: the server has stopped");
  });

  // 12-16: the REST front door. The client connects on its first call.
  std::shared_ptr<grpc::Channel> gateway_client =
      grpc::CreateChannel("0.0.0.0:" + std::to_string(kGrpcPort), grpc::InsecureChannelCredentials());
  if (!gateway_client) Fatal("Failed to dial server: no channel");
  hm::platform::gateway::Gateway gateway(hm::front::HeaderRule);
  const auto* api = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      ferrule::hollowmark_server::HollowmarkServer::service_full_name());
  if (auto registered = gateway.Register(api, gateway_client); !registered) {
    Fatal("Failed to register gateway: " + registered.error().Message());
  }
  hm::platform::http::Options http_options;
  http_options.port = kHttpPort;
  hm::platform::http::Server http_server(
      http_options, hm::front::Cors(hm::front::NewRouter(
                        hm::front::DocsHandler(hm::apidocs::SwaggerUi()),
                        hm::front::OpenApiHandler(hm::apidocs::OpenApiDocument()),
                        [&gateway](hm::platform::http::Request&& req, const hm::platform::http::Peer& peer,
                                   hm::platform::http::Reply reply) {
                          gateway.Handle(std::move(req), peer, std::move(reply));
                        })));
  hm::platform::log::Line("Serving gRPC-Gateway on http://0.0.0.0:8090");
  hm::platform::log::Line("Serving docs on http://0.0.0.0:8090/docs");
  Fatal(http_server.Serve().Message());
}
