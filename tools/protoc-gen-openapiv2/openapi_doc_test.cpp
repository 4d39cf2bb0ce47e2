// Checks the OpenAPI document that the server serves against the descriptors
// of main.proto it was generated from.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>
#include <string>

#include "internal/platform/httprule/httprule.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "main.pb.h"
#include "tools/apidocs/apidocs.h"

namespace {

namespace json = boost::json;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodDescriptor;
using hollowmark::platform::httprule::Binding;

// Parses the served document afresh for each test and pairs it with the descriptor of the service.
// The tests walk the service's methods, read a method's HTTP binding with Rule() and find its
// entry in the document with OperationOf().
class OpenApiDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::system::error_code ec;
    // With an error code, malformed text fails the assertion below with a message instead of
    // throwing. A fatal failure in SetUp also keeps the test body from running on an empty doc_.
    doc_ = json::parse(hollowmark::apidocs::OpenApiDocument(), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Any message of main.proto leads to its file descriptor, and PingReq is just the handle used
    // here. The service is the first one declared in that file.
    service_ = ferrule::hollowmark_server::PingReq::descriptor()->file()->service(0);
  }

  const json::object& Paths() const { return doc_.at("paths").as_object(); }
  const json::object& Definitions() const { return doc_.at("definitions").as_object(); }

  // Each method must have exactly one binding. If there is none, the empty Binding returned makes
  // the path lookup in OperationOf() throw, so the test still fails.
  static Binding Rule(const MethodDescriptor* m) {
    auto rules = hollowmark::platform::httprule::Read(m);
    EXPECT_TRUE(rules.has_value() && rules->size() == 1) << m->name();
    return rules.has_value() && !rules->empty() ? rules->front() : Binding{};
  }

  // The document's verbs are lower case.
  static std::string Verb(const Binding& b) {
    std::string v = b.method;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  }

  // The document names path variables by their JSON names.
  const json::object& OperationOf(const MethodDescriptor* m) const {
    // Rewrites the binding's path into the document's key, so that {team_id}, for example, becomes
    // {teamId}. This needs variables that are top-level fields of the request and that stand in
    // the text as a plain {name}.
    Binding b = Rule(m);
    std::string path = b.path.text;
    for (const auto& v : b.path.variables) {
      const std::string from = "{" + v.field_path + "}";
      path.replace(path.find(from), from.size(), "{" + m->input_type()->FindFieldByName(v.field_path)->json_name() + "}");
    }
    // at() throws if the path or the verb is absent, so a call missing from the document fails the
    // test.
    return Paths().at(path).at(Verb(b)).as_object();
  }

  json::value doc_;
  const google::protobuf::ServiceDescriptor* service_ = nullptr;
};

TEST_F(OpenApiDocTest, DocumentLevelFields) {
  std::string_view text = hollowmark::apidocs::OpenApiDocument();
  // The raw text is checked as well, because parsing drops the indentation, the final newline and
  // the way characters are escaped.
  EXPECT_TRUE(text.starts_with("{\n  \"swagger\": \"2.0\",\n  \"info\": {\n")) << text.substr(0, 60);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_NE(text.find("\"title\": \"Документация сервиса \\\"Hollowmark\\\"\""), std::string_view::npos);

  // Boost.JSON compares objects without regard to member order, so these checks cover content
  // only. The list of keys at the end of the test checks the order of the top-level members.
  EXPECT_EQ(doc_.at("info"), json::parse(R"({"title": "Документация сервиса \"Hollowmark\"", "version": "v0.1.0"})"));
  EXPECT_EQ(doc_.at("tags"), json::parse(R"([{"name": "HollowmarkServer"}])"));
  EXPECT_EQ(doc_.at("consumes"), json::parse(R"(["application/json"])"));
  EXPECT_EQ(doc_.at("produces"), json::parse(R"(["application/json"])"));
  EXPECT_EQ(doc_.at("securityDefinitions"), json::parse(R"({"BearerAuth": {"type": "apiKey",
      "description": "Authentication token, prefixed by Bearer: Bearer <token>",
      "name": "Authorization", "in": "header"}})"));
  EXPECT_EQ(doc_.at("security"), json::parse(R"([{"BearerAuth": []}])"));
  std::vector<std::string> keys;
  for (const auto& kv : doc_.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"swagger", "info", "tags", "consumes", "produces", "paths",
                                            "definitions", "securityDefinitions", "security"}));
}

TEST_F(OpenApiDocTest, EveryCallIsOneOperation) {
  // Several verbs can share a path, which is why there are fewer paths than operations. Both
  // totals are fixed numbers and must be changed when calls are added or removed.
  EXPECT_EQ(Paths().size(), 50u);
  size_t operations = 0;
  std::string previous;
  for (const auto& [path, item] : Paths()) {
    EXPECT_LT(previous, std::string(path)) << "paths are sorted";
    previous = path;
    operations += item.as_object().size();
  }
  EXPECT_EQ(operations, 60u);

  for (int i = 0; i < service_->method_count(); ++i) {
    const MethodDescriptor* m = service_->method(i);
    SCOPED_TRACE(m->name());
    const json::object& op = OperationOf(m);
    EXPECT_EQ(op.at("operationId"), json::value("HollowmarkServer_" + m->name()));
    const auto& ann = m->options().GetExtension(grpc::gateway::protoc_gen_openapiv2::options::openapiv2_operation);
    EXPECT_EQ(op.at("summary"), json::value(ann.summary()));
    // The first annotated tag replaces the service name. Comparing with a one-element array also
    // rules out further tags.
    std::string tag = ann.tags_size() ? ann.tags(0) : "HollowmarkServer";
    EXPECT_EQ(op.at("tags"), json::array({json::value(tag)}));

    // A definition's name starts with the last part of its message's package: google.api.HttpBody
    // gives apiHttpBody, and the service's own messages get hollowmark_server.
    std::string rsp = m->output_type()->full_name() == "google.api.HttpBody"
                          ? "apiHttpBody"
                          : "hollowmark_server" + m->output_type()->name();
    EXPECT_EQ(op.at("responses"), json::parse(R"({"200": {"description": "A successful response.",
        "schema": {"$ref": "#/definitions/)" + rsp + R"("}}, "default": {"description":
        "An unexpected error response.", "schema": {"$ref": "#/definitions/rpcStatus"}}})"));
  }
  // The loop compares only summaries, so one long description is compared in full here.
  auto* del = service_->FindMethodByName("DeleteAccount");
  EXPECT_EQ(OperationOf(del).at("description"),
            json::value("Удаляет учётную запись и персональные данные текущего пользователя (ст. 21 "
                        "152-ФЗ). Требует заголовок X-Password с паролем учётной записи "
                        "(подтверждение владельца; пароль не передаётся в URL)."));
}

TEST_F(OpenApiDocTest, PublicCallsLiftTheBearerRequirement) {
  std::set<std::string> lifted;
  for (int i = 0; i < service_->method_count(); ++i) {
    const json::object& op = OperationOf(service_->method(i));
    // An operation's own security replaces the document-wide list, so a call without this key
    // keeps the BearerAuth requirement. The whole set of names is compared below, so a call that
    // gains or loses the key fails until the list is changed on purpose.
    if (const json::value* sec = op.if_contains("security")) {
      EXPECT_EQ(*sec, json::parse(R"([{"": []}])")) << service_->method(i)->name();
      lifted.insert(service_->method(i)->name());
    }
  }
  EXPECT_EQ(lifted, (std::set<std::string>{"Ping", "Echo", "Signup", "RefreshPassword", "Login", "Refresh",
                                           "GetTeamStory", "AddTeamAction", "GetTeamMessages"}));
}

// Expects parameters in a fixed order: path variables as they occur in the path, then the body,
// then the query. The index `at` moves through the array once, and each part starts where the one
// before it stopped.
TEST_F(OpenApiDocTest, ParametersFollowTheBindings) {
  int bodies_with_path = 0;
  for (int i = 0; i < service_->method_count(); ++i) {
    const MethodDescriptor* m = service_->method(i);
    SCOPED_TRACE(m->name());
    Binding rule = Rule(m);
    const json::object& op = OperationOf(m);
    // An operation without parameters has no such key. A named empty array lets params refer to an
    // existing object in both cases, without a copy.
    const json::array empty;
    const json::array& params = op.contains("parameters") ? op.at("parameters").as_array() : empty;

    std::set<std::string> path_fields;
    size_t at = 0;
    for (const auto& v : rule.path.variables) {
      const std::string& var = v.field_path;
      path_fields.insert(var);
      const FieldDescriptor* f = m->input_type()->FindFieldByName(var);
      ASSERT_LT(at, params.size());
      const json::object& p = params[at].as_object();
      EXPECT_EQ(p.at("name"), json::value(f->json_name()));
      EXPECT_EQ(p.at("in"), json::value("path"));
      EXPECT_EQ(p.at("required"), json::value(true));
      // The protobuf JSON mapping writes 64-bit integers as strings, so int64 is a "string" with a
      // format while int32 is an "integer". Another field type fails here until its expected form
      // is added.
      switch (f->type()) {
        case FieldDescriptor::TYPE_INT32:
          EXPECT_EQ(p.at("type"), json::value("integer"));
          EXPECT_EQ(p.at("format"), json::value("int32"));
          break;
        case FieldDescriptor::TYPE_INT64:
          EXPECT_EQ(p.at("type"), json::value("string"));
          EXPECT_EQ(p.at("format"), json::value("int64"));
          break;
        case FieldDescriptor::TYPE_STRING:
          EXPECT_EQ(p.at("type"), json::value("string"));
          EXPECT_FALSE(p.contains("format"));
          break;
        default: ADD_FAILURE() << "unexpected path variable type";
      }
      ++at;
    }

    // The body "*" takes every field that the path does not bind, which leaves nothing for the
    // query. A binding that names a single body field has no branch here, and its parameter would
    // fail the query check below.
    if (rule.body == "*") {
      ASSERT_LT(at, params.size());
      const json::object& p = params[at++].as_object();
      EXPECT_EQ(p.at("name"), json::value("body"));
      EXPECT_EQ(p.at("in"), json::value("body"));
      EXPECT_EQ(p.at("required"), json::value(true));
      std::string ref(p.at("schema").at("$ref").as_string());
      // Without path variables the body is the whole request, so the message's own definition is
      // referenced and no separate one is needed.
      if (path_fields.empty()) {
        EXPECT_EQ(ref, "#/definitions/hollowmark_server" + m->input_type()->name());
        continue;
      }
      // The body definition holds the request's fields less those of the path.
      ++bodies_with_path;
      std::string name = "HollowmarkServer" + m->name() + "Body";
      EXPECT_EQ(ref, "#/definitions/" + name);
      // Both lists keep their order, so the properties must follow the order in which the fields
      // are declared.
      std::vector<std::string> want, got;
      for (int k = 0; k < m->input_type()->field_count(); ++k) {
        const FieldDescriptor* f = m->input_type()->field(k);
        if (!path_fields.count(f->name())) want.push_back(f->json_name());
      }
      const json::object& def = Definitions().at(name).as_object();
      EXPECT_EQ(def.at("type"), json::value("object"));
      // The properties may be absent, in which case `got` stays empty and the comparison passes
      // only if the path binds every field.
      if (const json::value* props = def.if_contains("properties")) {
        for (const auto& kv : props->as_object()) got.emplace_back(kv.key());
      }
      EXPECT_EQ(got, want);
    }
    // Whatever is left are the query parameters, which only four calls have.
    std::vector<std::string> query;
    for (; at < params.size(); ++at) {
      const json::object& p = params[at].as_object();
      EXPECT_EQ(p.at("in"), json::value("query"));
      EXPECT_EQ(p.at("required"), json::value(false));
      // Of the expected query parameters only limit is an integer, and the rest are strings.
      const bool int32 = p.at("name") == "limit";
      EXPECT_EQ(p.at("type"), json::value(int32 ? "integer" : "string"));
      query.emplace_back(p.at("name").as_string());
    }
    // Calls not named here must have no query parameters. The names are compared in order.
    std::vector<std::string> want_query;
    if (m->name() == "Echo") want_query = {"text"};
    if (m->name() == "GetTeamStory") want_query = {"password"};
    if (m->name() == "GetGameActions") want_query = {"afterId", "limit"};
    if (m->name() == "GetTeamMessages") want_query = {"password", "afterId"};
    EXPECT_EQ(query, want_query);
  }
  // Shows that the branch for separate body definitions really ran, and for how many calls. The
  // number changes when a call of that kind is added or removed.
  EXPECT_EQ(bodies_with_path, 22);
}

TEST_F(OpenApiDocTest, DefinitionsAreExactlyTheReferencedSchemas) {
  EXPECT_EQ(Definitions().size(), 105u);
  std::set<std::string> refs;
  // A std::function, since the lambda has to call itself by name. It visits the definitions too,
  // so a schema referenced only from another schema counts as used.
  std::function<void(const json::value&)> walk = [&](const json::value& v) {
    if (v.is_object()) {
      for (const auto& kv : v.as_object()) {
        // Drops the 14 characters of "#/definitions/", so "#/definitions/rpcStatus" is stored as
        // "rpcStatus".
        if (kv.key() == "$ref") refs.insert(std::string(kv.value().as_string()).substr(14));
        walk(kv.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) walk(e);
    }
  };
  walk(doc_);
  std::set<std::string> defined;
  std::string previous;
  for (const auto& [name, schema] : Definitions()) {
    EXPECT_LT(previous, std::string(name)) << "definitions are sorted";
    previous = name;
    defined.insert(name);
    EXPECT_EQ(schema.at("type"), json::value("object")) << name;
  }
  // Equality works both ways: a reference without a definition fails, and so does a definition
  // that nothing refers to.
  EXPECT_EQ(refs, defined);
  for (const char* name : {"apiHttpBody", "protobufAny", "rpcStatus", "hollowmark_serverGame",
                           "hollowmark_serverSignupReq", "HollowmarkServerStartGameBody"}) {
    EXPECT_TRUE(defined.count(name)) << name;
  }
}

TEST_F(OpenApiDocTest, PropertyTypesFollowTheFields) {
  const auto& game = Definitions().at("hollowmark_serverGame").at("properties");
  EXPECT_EQ(game.at("id"), json::parse(R"({"type": "integer", "format": "int32"})"));
  EXPECT_EQ(game.at("startedAt"), json::parse(R"({"type": "string", "format": "date-time"})"));
  EXPECT_EQ(game.at("scenario"), json::parse(R"({"$ref": "#/definitions/hollowmark_serverScenario"})"));
  // The items of a repeated message field carry "type" beside "$ref", whereas a single message
  // field such as scenario is the bare reference.
  EXPECT_EQ(game.at("teams"),
            json::parse(R"({"type": "array", "items": {"type": "object", "$ref": "#/definitions/hollowmark_serverTeam"}})"));
  const auto& user = Definitions().at("hollowmark_serverUser").at("properties");
  EXPECT_EQ(user.at("isActive"), json::parse(R"({"type": "boolean"})"));
  EXPECT_EQ(user.at("roles"), json::parse(R"({"type": "array", "items": {"type": "string"}})"));
  const auto& upload = Definitions().at("hollowmark_serverUploadFileReq").at("properties");
  // Bytes travel as base64 text in JSON, which OpenAPI calls the "byte" format.
  EXPECT_EQ(upload.at("data"), json::parse(R"({"type": "string", "format": "byte"})"));
  const auto& login = Definitions().at("hollowmark_serverLoginRsp").at("properties");
  EXPECT_TRUE(login.as_object().contains("accessToken"));
  const auto& any = Definitions().at("protobufAny");
  // In JSON an Any holds its type URL in "@type" with the packed message's fields beside it. The
  // empty additionalProperties schema admits those fields whatever their type.
  EXPECT_TRUE(any.at("properties").as_object().contains("@type"));
  EXPECT_EQ(any.at("additionalProperties"), json::object());
  EXPECT_EQ(Definitions().at("rpcStatus").at("properties").at("code"),
            json::parse(R"({"type": "integer", "format": "int32"})"));
}

}  // namespace
