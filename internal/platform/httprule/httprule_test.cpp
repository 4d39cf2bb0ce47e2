/*
 * Checks the template parser, the option reader and the field path resolver against the google.api
 * protos linked into the test. Parsed templates are compared through a canonical text that Shape
 * writes back, so segments, variable spans and verb are tested in one string. The option tests
 * store one sample rule in MethodOptions in different encodings and pass what Read returns to a
 * shared check. Some refusals are compared by their exact message, the others only as failures.
 */
#include "internal/platform/httprule/httprule.h"

#include <gtest/gtest.h>

#include "google/api/annotations.pb.h"

namespace hollowmark::platform::httprule {
namespace {

// A template written back from its record: "{a.b=x/*}" for variables.
std::string Shape(const Template& t) {
  std::string out;
  for (size_t i = 0; i < t.segments.size(); ++i) {
    out += '/';
    for (const Variable& v : t.variables) {
      if (v.first == i) out += "{" + v.field_path + "=";
    }
    switch (t.segments[i].kind) {
      case Segment::Kind::kLiteral: out += t.segments[i].literal; break;
      case Segment::Kind::kWildcard: out += "*"; break;
      case Segment::Kind::kDeepWildcard: out += "**"; break;
    }
    for (const Variable& v : t.variables) {
      if (v.first + v.count == i + 1) out += "}";
    }
  }
  if (!t.verb.empty()) out += ":" + t.verb;
  return out;
}

TEST(ParseTemplate, ReadsTheWholeGrammar) {
  // The right side is the canonical form, where a bare {id} shows its implied "*". Shape writes
  // nothing for an empty segment list, so "/" has to parse to one segment with an empty literal.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/items/{id}", "/api/items/{id=*}"},
      {"/api/items/{id=*}/parts/{a.b}", "/api/items/{id=*}/parts/{a.b=*}"},
      {"/v1/{name=shelves/*/books/*}", "/v1/{name=shelves/*/books/*}"},
      {"/v1/**", "/v1/**"},
      {"/v1/x:run", "/v1/x:run"},
      {"/v1/{id}:cancel", "/v1/{id=*}:cancel"},
      {"/", "/"},
  };
  for (auto [in, want] : cases) {
    auto t = ParseTemplate(in);
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().Message();
    EXPECT_EQ(Shape(*t), want);
    // The text stays as given, even where the canonical form differs.
    EXPECT_EQ(t->text, in);
  }
  // In order: no leading slash (twice), an unclosed variable, an empty name, a name starting with
  // a digit, text after a brace, a star inside a literal, an empty verb, a nested variable and an
  // empty pattern.
  for (const char* bad : {"", "api/x", "/api/{id", "/api/{}", "/api/{1x}", "/api/{id}x", "/api/a*b", "/api/x:",
                          "/api/{a={b}}", "/api/{a=}"}) {
    EXPECT_FALSE(ParseTemplate(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseTemplate("api").error().Message(), R"(path template "api": must begin with /)");
}

// The additional binding sets no body, so ExpectRule would notice the outer rule's "*" carried
// over into it.
google::api::HttpRule Rule() {
  google::api::HttpRule rule;
  rule.set_put("/api/items/{id}");
  rule.set_body("*");
  auto* extra = rule.add_additional_bindings();
  extra->mutable_custom()->set_kind("HEAD");
  extra->mutable_custom()->set_path("/api/items/{id}");
  extra->set_response_body("item");
  return rule;
}

void ExpectRule(const std::vector<Binding>& got) {
  // ASSERT_EQ leaves only this helper, not the calling test; that is enough to keep got[0] and
  // got[1] in range.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_FALSE(got[0].custom);
  EXPECT_EQ(got[0].path.text, "/api/items/{id}");
  ASSERT_EQ(got[0].path.variables.size(), 1u);
  EXPECT_EQ(got[0].path.variables[0].field_path, "id");
  EXPECT_EQ(got[0].body, "*");
  EXPECT_EQ(got[1].method, "HEAD");
  EXPECT_TRUE(got[1].custom);
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[1].response_body, "item");
}

// A plugin may see the option as an extension or, without the annotation
// protos linked, as an unknown field: both read alike.
TEST(Read, KnownExtensionAndUnknownFieldReadAlike) {
  google::protobuf::MethodOptions known;
  *known.MutableExtension(google::api::http) = Rule();
  auto a = Read(known);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ExpectRule(*a);

  google::protobuf::MethodOptions unknown;
  // An embedded message is length-delimited on the wire, so the serialized rule under the
  // extension's number is what a parser without the extension would keep.
  unknown.mutable_unknown_fields()->AddLengthDelimited(kHttpExtensionNumber, Rule().SerializeAsString());
  // Guards the premise: with the extension set, the known path would be tested twice.
  ASSERT_FALSE(unknown.HasExtension(google::api::http));
  auto b = Read(unknown);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ExpectRule(*b);

  EXPECT_TRUE(Read(google::protobuf::MethodOptions()).value().empty());
  google::protobuf::MethodOptions garbage;
  // A varint cannot hold a message. The option is present but unreadable, which must be an error
  // and not an empty list.
  garbage.mutable_unknown_fields()->AddVarint(kHttpExtensionNumber, 1);
  EXPECT_FALSE(Read(garbage).has_value());
}

TEST(Read, RefusesRulesWithoutPatternOrWithNestedBindings) {
  google::protobuf::MethodOptions none;
  // Setting only the body leaves the pattern oneof unset.
  none.MutableExtension(google::api::http)->set_body("*");
  EXPECT_EQ(Read(none).error().Message(), "http rule without a pattern");
  // Rule() already has one additional binding; giving that binding one of its own makes the
  // forbidden second level.
  google::protobuf::MethodOptions nested;
  *nested.MutableExtension(google::api::http) = Rule();
  *nested.MutableExtension(google::api::http)->mutable_additional_bindings(0)->add_additional_bindings() = Rule();
  EXPECT_FALSE(Read(nested).has_value());
}

TEST(ResolveFieldPath, WalksSingularMessages) {
  const auto* rule = google::api::HttpRule::descriptor();
  auto ok = ResolveFieldPath(rule, "custom.kind");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1]->full_name(), "google.api.CustomHttpPattern.kind");
  EXPECT_EQ(ResolveFieldPath(rule, "nope").error().Message(), "no field nope in google.api.HttpRule");
  // The error quotes the whole dotted path and the root message, although the step at fault is the
  // first one.
  EXPECT_EQ(ResolveFieldPath(rule, "additional_bindings.get").error().Message(),
            "field additional_bindings.get in google.api.HttpRule is repeated");
  EXPECT_EQ(ResolveFieldPath(rule, "get.x").error().Message(), "field get.x in google.api.HttpRule is not a message");
}

}  // namespace
}  // namespace hollowmark::platform::httprule
