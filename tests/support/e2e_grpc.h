#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "main.grpc.pb.h"

// The server's gRPC service as the end-to-end tests call it.
namespace hollowmark::testing {

// A stub over a channel of its own to `target`, without TLS.
inline std::unique_ptr<::ferrule::hollowmark_server::HollowmarkServer::Stub> Stub(
    const std::string& target = "127.0.0.1:8080") {
  return ::ferrule::hollowmark_server::HollowmarkServer::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

// Sends `token` as the call's bearer token.
inline void Authorize(grpc::ClientContext& ctx, const std::string& token) {
  ctx.AddMetadata("authorization", "Bearer " + token);
}

}  // namespace hollowmark::testing
