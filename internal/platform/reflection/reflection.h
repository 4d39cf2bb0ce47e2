#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/grpcserver/grpcserver.h"

// gRPC server reflection (grpc.reflection.v1alpha and grpc.reflection.v1,
// ServerReflectionInfo), by which tools such as grpcurl list a server's
// services and fetch their schemas. Answers from protobuf's generated pool:
// every file linked into the binary can be asked for.
namespace hollowmark::platform::reflection {

// Lists the services it is given and its own two; the schema answers carry a
// file with all it imports, as grpc++'s reflection does. Holds no state
// beyond the list; registered with a server, it must outlive the server.
class Service {
 public:
  explicit Service(std::vector<std::string> services);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ServerReflectionInfo of both versions on `server`, before it listens.
  void Register(grpcserver::Server& server) const;

  // One ServerReflectionInfo call, as Register installs it: one answer per
  // request, in order; OK once the client has half-closed.
  std::unique_ptr<grpcserver::StreamObserver> OpenV1Alpha(std::shared_ptr<grpcserver::ServerCall> call) const;
  std::unique_ptr<grpcserver::StreamObserver> OpenV1(std::shared_ptr<grpcserver::ServerCall> call) const;

 private:
  std::vector<std::string> services_;
};

}  // namespace hollowmark::platform::reflection
