/*
 * Answers server reflection calls by looking names up in protobuf's generated pool and copying the
 * descriptors found into the response. Register installs one stream for each protocol version; a
 * call gets its own Info, which parses the incoming messages, hands them to Answer and writes what
 * it returns. Both versions share the code as templates over their request and response types. A
 * failed lookup is an ordinary answer that carries an error, while a message that does not parse
 * ends the call.
 */
#include "internal/platform/reflection/reflection.h"

#include <unordered_set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace hollowmark::platform::reflection {
namespace {

namespace pb = google::protobuf;

// Both names serve twice: as entries in the service list and as the first part of the method paths
// in Register.
constexpr char kV1Alpha[] = "grpc.reflection.v1alpha.ServerReflection";
constexpr char kV1[] = "grpc.reflection.v1.ServerReflection";

// Adds `file` and, depth first, every file it imports that the answer does
// not hold yet.
template <class Response>
void AddFile(const pb::FileDescriptor* file, std::unordered_set<std::string>& seen, Response& response) {
  // The name goes in before the imports are visited, so a file reached by two paths is sent once,
  // at the place where it was first met.
  if (!seen.insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(response.mutable_file_descriptor_response()->add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) AddFile(file->dependency(i), seen, response);
}

// The answer to one request. Texts of the errors as grpc++'s reflection words them.
template <class Request, class Response>
Response Answer(const std::vector<std::string>& services, const Request& request) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  Response response;
  std::unordered_set<std::string> seen;
  // Stays OK unless a case below fails; the error is put into the response in one place, after the
  // switch.
  grpc::Status status;
  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      if (const pb::FileDescriptor* file = pool->FindFileByName(request.file_by_filename())) {
        AddFile(file, seen, response);
      } else {
        status = grpc::Status(grpc::StatusCode::NOT_FOUND, "File not found.");
      }
      break;
    case Request::kFileContainingSymbol:
      if (const pb::FileDescriptor* file = pool->FindFileContainingSymbol(request.file_containing_symbol())) {
        AddFile(file, seen, response);
      } else {
        status = grpc::Status(grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      }
      break;
    case Request::kFileContainingExtension: {
      const auto& ask = request.file_containing_extension();
      const pb::Descriptor* type = pool->FindMessageTypeByName(ask.containing_type());
      // The extension is looked up only once its type is known, and a missing type is reported
      // ahead of a missing extension.
      const pb::FieldDescriptor* extension =
          type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ask.extension_number());
      if (type == nullptr) {
        status = grpc::Status(grpc::StatusCode::NOT_FOUND, "Type not found.");
      } else if (extension == nullptr) {
        status = grpc::Status(grpc::StatusCode::NOT_FOUND, "Extension not found.");
      } else {
        // Sends the file that declares the extension, which need not be the one that declares the
        // extended type.
        AddFile(extension->file(), seen, response);
      }
      break;
    }
    case Request::kAllExtensionNumbersOfType:
      if (const pb::Descriptor* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type())) {
        std::vector<const pb::FieldDescriptor*> extensions;
        pool->FindAllExtensions(type, &extensions);
        auto* numbers = response.mutable_all_extension_numbers_response();
        // Set even when the pool knows no extensions, so a known type with none gets an empty list
        // and not an error.
        numbers->set_base_type_name(type->full_name());
        for (const pb::FieldDescriptor* e : extensions) numbers->add_extension_number(e->number());
      } else {
        status = grpc::Status(grpc::StatusCode::NOT_FOUND, "Type not found.");
      }
      break;
    case Request::kListServices: {
      auto* list = response.mutable_list_services_response();
      for (const std::string& name : services) list->add_service()->set_name(name);
      break;
    }
    // Also taken when the request sets none of the questions.
    default:
      status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  }
  // The error travels inside the response, so the call stays open and the client can go on asking.
  if (!status.ok()) {
    auto* error = response.mutable_error_response();
    error->set_error_code(status.error_code());
    error->set_error_message(status.error_message());
  }
  // The host and the whole request are echoed on errors too, so a client can match an answer to
  // its question.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  return response;
}

// One ServerReflectionInfo call, on the connection's I/O thread. Answers are
// built from descriptors already in memory, quick enough to write there.
template <class Request, class Response>
class Info final : public grpcserver::StreamObserver {
 public:
  // Keeps a reference to the service's list, not a copy, so the Service has to outlive each call
  // it opened.
  Info(const std::vector<std::string>& services, std::shared_ptr<grpcserver::ServerCall> call)
      : services_(services), call_(std::move(call)) {}

  void OnMessage(std::string message) override {
    // Once the call is finished, later messages are dropped: nothing is written after Finish.
    if (finished_) return;
    Request request;
    if (!request.ParseFromString(message)) {
      // Set here so that the half-close that may still follow does not finish the call a second
      // time with OK.
      finished_ = true;
      return call_->Finish(grpc::Status(grpc::StatusCode::INTERNAL, request.InitializationErrorString()));
    }
    call_->Write(Answer<Request, Response>(services_, request).SerializeAsString());
  }
  void OnHalfClose() override {
    if (finished_) return;
    finished_ = true;
    call_->Finish(grpc::Status::OK);
  }
  void OnEnd(bool) override {}

 private:
  const std::vector<std::string>& services_;
  const std::shared_ptr<grpcserver::ServerCall> call_;
  bool finished_ = false;
};

}  // namespace

// The two reflection services are added after the caller's names, so callers should not pass them:
// duplicates are not removed.
Service::Service(std::vector<std::string> services) : services_(std::move(services)) {
  services_.push_back(kV1Alpha);
  services_.push_back(kV1);
}

std::unique_ptr<grpcserver::StreamObserver> Service::OpenV1Alpha(std::shared_ptr<grpcserver::ServerCall> call) const {
  namespace v = ::grpc::reflection::v1alpha;
  return std::make_unique<Info<v::ServerReflectionRequest, v::ServerReflectionResponse>>(services_, std::move(call));
}

std::unique_ptr<grpcserver::StreamObserver> Service::OpenV1(std::shared_ptr<grpcserver::ServerCall> call) const {
  namespace v = ::grpc::reflection::v1;
  return std::make_unique<Info<v::ServerReflectionRequest, v::ServerReflectionResponse>>(services_, std::move(call));
}

void Service::Register(grpcserver::Server& server) const {
  // The path is "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo". The handler
  // captures this, which is why the Service must stay alive as long as the server can open calls.
  server.Stream(std::string("/") + kV1Alpha + "/ServerReflectionInfo",
                [this](std::shared_ptr<grpcserver::ServerCall> call) { return OpenV1Alpha(std::move(call)); });
  server.Stream(std::string("/") + kV1 + "/ServerReflectionInfo",
                [this](std::shared_ptr<grpcserver::ServerCall> call) { return OpenV1(std::move(call)); });
}

}  // namespace hollowmark::platform::reflection
