// A small gRPC client for trying the server by hand:
//   hm_grpc_call [--addr HOST:PORT] [--token TOKEN] METHOD [JSON]
// e.g. hm_grpc_call Echo '{"text":"привет"}'. Prints the answer as JSON, or
// the status code and message; the exit status is the gRPC status code.
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include "main.pb.h"

namespace gp = google::protobuf;

// Builds the request and the answer from descriptors at run time, so a method added to the service
// works here without new code. The JSON argument becomes a dynamic message, travels as raw bytes
// through the generic stub, and the answer takes the same way back.
int main(int argc, char** argv) {
  std::string addr = "localhost:8080", token, method, json = "{}";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--addr") && i + 1 < argc) {
      addr = argv[++i];
    } else if (!std::strcmp(argv[i], "--token") && i + 1 < argc) {
      token = argv[++i];
    } else if (method.empty()) {
      method = argv[i];
    } else {
      json = argv[i];
    }
  }
  // Linking the generated code registers the schema in the generated pool.
  const gp::ServiceDescriptor* service =
      ferrule::hollowmark_server::PingReq::descriptor()->file()->service(0);
  // The name must match the schema exactly, without package or service. A missing name and an
  // unknown one both end in the usage text, which lists the methods.
  const gp::MethodDescriptor* md = method.empty() ? nullptr : service->FindMethodByName(method);
  if (md == nullptr) {
    std::fprintf(stderr, "usage: %s [--addr HOST:PORT] [--token TOKEN] METHOD [JSON]\nmethods:", argv[0]);
    for (int i = 0; i < service->method_count(); ++i) std::fprintf(stderr, " %s", service->method(i)->name().c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The factory owns the prototypes and must outlive the messages made from them, so it is
  // declared first and destroyed last.
  gp::DynamicMessageFactory factory;
  std::unique_ptr<gp::Message> request(factory.GetPrototype(md->input_type())->New());
  std::unique_ptr<gp::Message> response(factory.GetPrototype(md->output_type())->New());
  if (auto st = gp::util::JsonStringToMessage(json, request.get()); !st.ok()) {
    std::fprintf(stderr, "bad request JSON: %s\n", st.ToString().c_str());
    return 2;
  }
  std::string wire = request->SerializeAsString();
  grpc::Slice slice(wire);
  grpc::ByteBuffer send(&slice, 1), recv;

  grpc::GenericStub stub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
  // The callback runs on a gRPC thread. Waiting on the future keeps ctx, send and recv alive until
  // the call has finished with them.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/" + service->full_name() + "/" + md->name(), grpc::StubOptions(), &send, &recv,
                 [&done](grpc::Status st) { done.set_value(std::move(st)); });
  grpc::Status st = done.get_future().get();
  if (!st.ok()) {
    std::printf("code %d: %s\n", static_cast<int>(st.error_code()), st.error_message().c_str());
    return static_cast<int>(st.error_code());
  }
  std::vector<grpc::Slice> slices;
  (void)recv.Dump(&slices);
  // The answer may arrive in several slices, while ParseFromString wants one contiguous string.
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  response->ParseFromString(bytes);
  std::string out;
  gp::util::JsonPrintOptions opts;
  // Otherwise fields at their default, such as 0, false or "", would be missing from the output.
  opts.always_print_primitive_fields = true;
  (void)gp::util::MessageToJsonString(*response, &out, opts);
  std::cout << out << "\n";
  return 0;
}
