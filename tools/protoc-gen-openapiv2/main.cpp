/*
 * Hands the generator to PluginMain, which reads protoc's request from stdin and writes the
 * response to stdout.
 */
#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-openapiv2/generator.h"

int main(int argc, char** argv) {
  hollowmark::openapiv2::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
