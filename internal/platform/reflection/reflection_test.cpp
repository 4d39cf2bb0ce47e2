/*
 * Drives the reflection service without a network: requests are serialized, fed to the observer of
 * a fake call, and the written answers are read back. Converse runs a whole call, One narrows it
 * to a single request that must give one answer and an OK status, and Files reduces an answer to
 * its file names. The tests cover the service list and the order of answers, the files sent for
 * each kind of lookup, and the errors. They look up real files linked into the binary, so the
 * expected lists depend on what those files import.
 */
#include "internal/platform/reflection/reflection.h"

#include <set>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "google/api/annotations.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"
#include "tests/support/fake_server_call.h"

namespace hollowmark::platform::reflection {
namespace {

namespace v1alpha = ::grpc::reflection::v1alpha;
using testing::FakeServerCall;
using ::testing::UnorderedElementsAre;

// The HTTP binding's extension, linked in so that the pool holds a file with imports and an extension.
const int kHttpExtension = google::api::http.number();

// The answers of one call that sends `requests` and half-closes.
struct Exchange {
  std::vector<v1alpha::ServerReflectionResponse> answers;
  // The answers as they were written, unparsed, for comparing the two versions byte by byte.
  std::vector<std::string> bytes;
  // Tested for a value before it is read, so that a call that never finished shows as a failed
  // check.
  std::optional<grpc::Status> status;
};

// Requests are built and answers parsed as v1alpha even when v1 is true. That works because the
// two packages have the same messages with the same field numbers, so their bytes are
// interchangeable.
Exchange Converse(const Service& service, const std::vector<v1alpha::ServerReflectionRequest>& requests, bool v1 = false) {
  auto call = std::make_shared<FakeServerCall>();
  auto observer = v1 ? service.OpenV1(call) : service.OpenV1Alpha(call);
  for (const auto& r : requests) observer->OnMessage(r.SerializeAsString());
  observer->OnHalfClose();
  // Info does nothing here; the half-close before it has already finished the call.
  observer->OnEnd(false);
  return {call->WrittenAs<v1alpha::ServerReflectionResponse>(), call->Written(), call->Status()};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no answer it
// returns an empty one, so the caller's checks fail instead of reading past the end of the vector.
v1alpha::ServerReflectionResponse One(const Service& service, const v1alpha::ServerReflectionRequest& request) {
  Exchange e = Converse(service, {request});
  EXPECT_EQ(e.answers.size(), 1u);
  EXPECT_TRUE(e.status && e.status->ok());
  return e.answers.empty() ? v1alpha::ServerReflectionResponse() : e.answers[0];
}

// The names of the files of an answer, in order.
std::vector<std::string> Files(const v1alpha::ServerReflectionResponse& answer) {
  std::vector<std::string> names;
  for (const std::string& bytes : answer.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    // A file that does not parse is reported here, and its name still takes a place in the list,
    // so the later comparison fails too.
    EXPECT_TRUE(file.ParseFromString(bytes));
    names.push_back(file.name());
  }
  return names;
}

TEST(Reflection, ListsItsServicesAndAnswersEachRequestInOrder) {
  // Two names go in and four are expected back, as the service adds its own two.
  Service service({"test.Ours", "grpc.health.v1.Health"});
  v1alpha::ServerReflectionRequest list;
  list.set_host("localhost:8080");
  list.set_list_services("*");
  v1alpha::ServerReflectionRequest file;
  file.set_file_by_filename("google/protobuf/api.proto");

  // The list request stands on both sides of the file request, so an answer out of order would
  // show, as would a call that stopped after the first answers.
  Exchange e = Converse(service, {list, file, list});
  ASSERT_TRUE(e.status.has_value());
  EXPECT_TRUE(e.status->ok());
  ASSERT_EQ(e.answers.size(), 3u);
  std::vector<std::string> names;
  for (const auto& s : e.answers[0].list_services_response().service()) names.push_back(s.name());
  EXPECT_THAT(names, UnorderedElementsAre("test.Ours", "grpc.health.v1.Health",
                                          "grpc.reflection.v1alpha.ServerReflection",
                                          "grpc.reflection.v1.ServerReflection"));
  EXPECT_EQ(e.answers[0].valid_host(), "localhost:8080");
  // Generated messages have no equality operator, so the echoed request is compared in serialized
  // form.
  EXPECT_EQ(e.answers[0].original_request().SerializeAsString(), list.SerializeAsString());
  EXPECT_EQ(e.answers[1].original_request().file_by_filename(), "google/protobuf/api.proto");
  EXPECT_TRUE(e.answers[2].has_list_services_response());

  // v1 is the same exchange in another package: the same bytes.
  Exchange v1 = Converse(service, {list, file, list}, true);
  EXPECT_EQ(v1.bytes, e.bytes);
  EXPECT_TRUE(v1.status && v1.status->ok());
}

TEST(Reflection, FileAnswersCarryWhatTheFileImports) {
  // No services are given: schema lookups go to the pool and do not depend on the list.
  Service service({});
  struct Case {
    const char* name;
    v1alpha::ServerReflectionRequest request;
    std::vector<std::string> files;  // in order: the file, then its imports depth first, each once
  };
  auto by_file = [](const char* name) {
    v1alpha::ServerReflectionRequest r;
    r.set_file_by_filename(name);
    return r;
  };
  auto by_symbol = [](const char* symbol) {
    v1alpha::ServerReflectionRequest r;
    r.set_file_containing_symbol(symbol);
    return r;
  };
  // The extended type lives in descriptor.proto, yet the answer must begin with annotations.proto,
  // where the extension is declared.
  v1alpha::ServerReflectionRequest by_extension;
  by_extension.mutable_file_containing_extension()->set_containing_type("google.protobuf.MethodOptions");
  by_extension.mutable_file_containing_extension()->set_extension_number(kHttpExtension);
  // api.proto imports source_context.proto and type.proto, and type.proto imports any.proto and
  // source_context.proto again. The second visit adds nothing, which leaves four files in this
  // order.
  const std::vector<std::string> api{"google/protobuf/api.proto", "google/protobuf/source_context.proto",
                                     "google/protobuf/type.proto", "google/protobuf/any.proto"};
  const std::vector<std::string> annotations{"google/api/annotations.proto", "google/api/http.proto",
                                             "google/protobuf/descriptor.proto"};
  // This file imports nothing, so a lookup of its service, method or field gives just the one.
  const std::vector<std::string> reflection{"grpc/reflection/v1alpha/reflection.proto"};
  const Case cases[] = {
      {"file", by_file("google/protobuf/api.proto"), api},
      {"service", by_symbol("grpc.reflection.v1alpha.ServerReflection"), reflection},
      {"method", by_symbol("grpc.reflection.v1alpha.ServerReflection.ServerReflectionInfo"), reflection},
      {"message", by_symbol("google.protobuf.Api"), api},
      {"nested enum", by_symbol("google.protobuf.FieldDescriptorProto.Type"), {"google/protobuf/descriptor.proto"}},
      {"field", by_symbol("grpc.reflection.v1alpha.ExtensionRequest.containing_type"), reflection},
      {"extension by name", by_symbol("google.api.http"), annotations},
      {"extension by number", by_extension, annotations},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, including those raised inside One and Files.
    SCOPED_TRACE(c.name);
    auto answer = One(service, c.request);
    EXPECT_FALSE(answer.has_error_response()) << answer.error_response().error_message();
    EXPECT_EQ(Files(answer), c.files);
  }

  v1alpha::ServerReflectionRequest numbers;
  numbers.set_all_extension_numbers_of_type("google.protobuf.MethodOptions");
  auto answer = One(service, numbers);
  EXPECT_EQ(answer.all_extension_numbers_response().base_type_name(), "google.protobuf.MethodOptions");
  // Contains, not an exact list, since other files linked into the binary may extend MethodOptions
  // as well.
  EXPECT_THAT(answer.all_extension_numbers_response().extension_number(), ::testing::Contains(kHttpExtension));
}

TEST(Reflection, WhatIsNotThereIsNotFound) {
  Service service({});
  struct Case {
    const char* name;
    v1alpha::ServerReflectionRequest request;
    grpc::StatusCode code;
    const char* message;
  };
  // Builds a request from a setter, so that each case in the table fits in one expression.
  auto request = [](auto set) {
    v1alpha::ServerReflectionRequest r;
    set(r);
    return r;
  };
  const Case cases[] = {
      {"file", request([](auto& r) { r.set_file_by_filename("no/such.proto"); }), grpc::StatusCode::NOT_FOUND,
       "File not found."},
      {"symbol", request([](auto& r) { r.set_file_containing_symbol("no.such.Thing"); }), grpc::StatusCode::NOT_FOUND,
       "Symbol not found."},
      {"extension of an unknown type", request([](auto& r) {
         r.mutable_file_containing_extension()->set_containing_type("no.such.Type");
         // The number is a real one for MethodOptions, so the unknown type is the only thing wrong
         // with this request.
         r.mutable_file_containing_extension()->set_extension_number(kHttpExtension);
       }),
       grpc::StatusCode::NOT_FOUND, "Type not found."},
      {"unknown extension", request([](auto& r) {
         // Here the type is found and only the number has no extension, which reaches the second
         // of the two errors.
         r.mutable_file_containing_extension()->set_containing_type("google.protobuf.MethodOptions");
         r.mutable_file_containing_extension()->set_extension_number(1);
       }),
       grpc::StatusCode::NOT_FOUND, "Extension not found."},
      {"extensions of an unknown type", request([](auto& r) { r.set_all_extension_numbers_of_type("no.such.Type"); }),
       grpc::StatusCode::NOT_FOUND, "Type not found."},
      {"no question", request([](auto& r) { r.set_host("h"); }), grpc::StatusCode::UNIMPLEMENTED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One also expects the call to end with OK, which shows that a failed lookup does not fail the
    // call.
    auto answer = One(service, c.request);
    // Stops the test at the first answer without an error and prints what came instead.
    ASSERT_TRUE(answer.has_error_response()) << answer.DebugString();
    EXPECT_EQ(answer.error_response().error_code(), static_cast<int>(c.code));
    EXPECT_EQ(answer.error_response().error_message(), c.message);
    EXPECT_EQ(answer.original_request().SerializeAsString(), c.request.SerializeAsString());
  }

  // Bytes that are no request end the call; nothing more is answered on it.
  auto call = std::make_shared<FakeServerCall>();
  auto observer = service.OpenV1Alpha(call);
  // Each 0xff byte says that another byte of the field tag follows, and the input ends after two,
  // so parsing fails.
  observer->OnMessage(std::string("\xff\xff", 2));
  v1alpha::ServerReflectionRequest list;
  list.set_list_services("*");
  observer->OnMessage(list.SerializeAsString());
  // The half-close after the failure must not replace the status: it is still INTERNAL below, and
  // the valid list request sent in between has written nothing.
  observer->OnHalfClose();
  ASSERT_TRUE(call->Status().has_value());
  EXPECT_EQ(call->Status()->error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(call->Written().empty());
}

}  // namespace
}  // namespace hollowmark::platform::reflection
