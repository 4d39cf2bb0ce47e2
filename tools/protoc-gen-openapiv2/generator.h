#pragma once

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

#include <string>

#include "internal/platform/error/error.h"
#include "tools/protoc-gen-openapiv2/json.h"

// The OpenAPI 2.0 document of a proto file's services for HTTP/JSON
// transcoding, following the conventions of grpc-gateway's
// protoc-gen-openapiv2 with its default options: paths from google.api.http,
// operations from the openapiv2 annotations and the comments, definitions
// named "<last package part><Message>" for every message the document needs.
// Annotation features that it does not render are refused, not dropped.
namespace hollowmark::openapiv2 {

platform::Result<boost::json::value> BuildDocument(const google::protobuf::FileDescriptor* file);

// The protoc plugin: writes "<name>.swagger.json" for each file to generate.
class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace hollowmark::openapiv2
