/*
 * Runs BuildDocument on proto files imported from source and compares parts of the resulting JSON
 * with expected values. The fixture imports a file into descriptors, builds its document, encodes
 * that to text and parses the text back, so the expectations pass through the encoder as well as
 * the builder. A last test wants an error in place of a document.
 */
#include "tools/protoc-gen-openapiv2/generator.h"

#include <google/protobuf/compiler/importer.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace hollowmark::openapiv2 {
namespace {

namespace json = boost::json;
namespace pb = google::protobuf;

// Turns an importer error into a test failure at its file and line, so a broken test proto shows
// its cause and not just the null descriptor that Import returns.
class Errors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int, const std::string& message) override {
    ADD_FAILURE() << file << ":" << line << ": " << message;
  }
};

// Imports a file of testdata/ as protoc would hand it to the plugin.
class GeneratorTest : public ::testing::Test {
 protected:
  // All three directories share the empty virtual path and are searched in this order, so a file
  // in the test data hides one of the same name further down.
  GeneratorTest() {
    tree_.MapPath("", HM_OPENAPI_TESTDATA);
    tree_.MapPath("", HM_PROTO_DIR);
    tree_.MapPath("", HM_PROTOBUF_INCLUDE);
  }

  // A failure is recorded with ADD_FAILURE because ASSERT macros need a function returning void.
  // The caller then gets a null value, and its first at() throws and ends the test.
  json::value Document(const std::string& file) {
    const pb::FileDescriptor* fd = importer_.Import(file);
    if (!fd) {
      ADD_FAILURE() << "cannot import " << file;
      return {};
    }
    auto doc = BuildDocument(fd);
    if (!doc) {
      ADD_FAILURE() << doc.error().Message();
      return {};
    }
    return json::parse(Encode(*doc));
  }

  // The importer keeps pointers to the tree and the collector, so it must be declared after both.
  // It also owns the descriptors, which live no longer than the fixture.
  pb::compiler::DiskSourceTree tree_;
  Errors errors_;
  pb::compiler::Importer importer_{&tree_, &errors_};
};

TEST_F(GeneratorTest, NamesTakeMorePackageWhenTheShortFormClashes) {
  json::value doc = Document("shop.proto");
  std::vector<std::string> names;
  // Names are collected in member order, so the comparison also fixes the order of the
  // definitions.
  for (const auto& kv : doc.at("definitions").as_object()) names.emplace_back(kv.key());
  // Filter comes from the request of ListItems, rendered like the standard
  // generator does; the map entry is not a definition of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"acmev1Item", "otherv1Item", "protobufAny", "rpcStatus",
                                             "v1Filter", "v1ListItemsRsp"}));
}

TEST_F(GeneratorTest, CommentsFieldKindsAndBodyField) {
  json::value doc = Document("shop.proto");
  const auto& item = doc.at("definitions").at("acmev1Item");
  // The full stop decides: "Something on sale" has none and becomes the title, while "Price in
  // cents." below becomes a description.
  EXPECT_EQ(item.at("title"), json::value("Something on sale"));
  EXPECT_FALSE(item.as_object().contains("description"));
  const auto& props = item.at("properties");
  EXPECT_EQ(props.at("priceCents"),
            json::parse(R"({"type": "string", "format": "int64", "description": "Price in cents."})"));
  EXPECT_EQ(props.at("stock"),
            json::parse(R"({"type": "object", "additionalProperties": {"type": "integer", "format": "int32"}})"));
  EXPECT_EQ(props.at("listedAt"), json::parse(R"({"type": "string", "format": "date-time"})"));
  EXPECT_EQ(props.at("twin"), json::parse(R"({"$ref": "#/definitions/otherv1Item"})"));

  const auto& list = doc.at("paths").at("/v1/items").at("get");
  EXPECT_EQ(list.at("summary"), json::value("Lists the items."));
  EXPECT_EQ(list.at("description"), json::value("All of them, filtered."));
  EXPECT_EQ(list.at("tags"), json::parse(R"(["Shop"])"));
  // A message field is spread into dotted names, one parameter for each of its fields, and "multi"
  // means that a repeated field repeats its key in the query.
  EXPECT_EQ(list.at("parameters"), json::parse(R"([
      {"name": "filter.name", "in": "query", "required": false, "type": "string"},
      {"name": "filter.colours", "in": "query", "required": false, "type": "array",
       "items": {"type": "string"}, "collectionFormat": "multi"},
      {"name": "limit", "in": "query", "required": false, "type": "integer", "format": "int64"}])"));

  // body: "item" sends that field; the other unbound field goes to the query.
  const auto& put = doc.at("paths").at("/v1/items/{id}").at("put");
  EXPECT_EQ(put.at("parameters"), json::parse(R"([
      {"name": "id", "in": "path", "required": true, "type": "string"},
      {"name": "body", "in": "body", "required": true, "schema": {"$ref": "#/definitions/acmev1Item"}},
      {"name": "note", "in": "query", "required": false, "type": "string"}])"));
  EXPECT_FALSE(put.as_object().contains("security"));
  EXPECT_EQ(doc.at("info"), json::parse(R"({"title": "shop.proto", "version": "version not set"})"));
  EXPECT_FALSE(doc.as_object().contains("security"));
}

TEST_F(GeneratorTest, RefusesAnnotationsItCannotRender) {
  // Imported directly, since Document() would report the error wanted here as a failure.
  const pb::FileDescriptor* fd = importer_.Import("unsupported.proto");
  ASSERT_NE(fd, nullptr);
  auto doc = BuildDocument(fd);
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().Message().find("openapiv2_schema"), std::string::npos) << doc.error().Message();
}

}  // namespace
}  // namespace hollowmark::openapiv2
