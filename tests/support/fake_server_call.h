#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/grpcserver/grpcserver.h"

// A gRPC call without a connection, for the unit tests of what sits on the
// transport: it keeps what was written and how the call was finished, and,
// like the transport, takes nothing once it has finished.
namespace hollowmark::testing {

class FakeServerCall final : public platform::grpcserver::ServerCall {
 public:
  explicit FakeServerCall(std::string method = "/test.Service/Method") : method_(std::move(method)) {}

  std::string_view Method() const override { return method_; }
  const platform::grpcserver::Metadata& ClientMetadata() const override { return metadata_; }
  std::string_view Peer() const override { return "ipv4:127.0.0.1:5555"; }
  std::chrono::system_clock::time_point Deadline() const override {
    return std::chrono::system_clock::time_point::max();
  }
  bool Cancelled() const override { return false; }

  void Write(std::string message) override {
    std::lock_guard lock(mu_);
    if (!status_) written_.push_back(std::move(message));
  }
  void Finish(const grpc::Status& status) override {
    std::lock_guard lock(mu_);
    if (!status_) status_ = status;
  }
  void Reply(std::string message) override {
    std::lock_guard lock(mu_);
    if (status_) return;
    written_.push_back(std::move(message));
    status_ = grpc::Status::OK;
  }

  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The messages written, parsed as `M`.
  template <class M>
  std::vector<M> WrittenAs() const {
    std::vector<M> out;
    for (const std::string& bytes : Written()) {
      out.emplace_back();
      (void)out.back().ParseFromString(bytes);  // a broken one stays a default message
    }
    return out;
  }
  std::optional<grpc::Status> Status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  const std::string method_;
  platform::grpcserver::Metadata metadata_;
  mutable std::mutex mu_;
  std::vector<std::string> written_;     // mu_
  std::optional<grpc::Status> status_;   // mu_
};

}  // namespace hollowmark::testing
