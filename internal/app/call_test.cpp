/*
 * Checks the access rules of the service's calls at two levels. Two tests walk the method table
 * next to the protobuf service descriptor, so that a row and the call it stands for cannot drift
 * apart. The others feed hand-made claims to Admit, Caller and Call and compare the outcome.
 * Nothing here runs a handler or opens a connection; claims reach Admit as they would in a call,
 * as a value in the context.
 */
#include "internal/app/call.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/methods.h"
#include "main.pb.h"

namespace hollowmark::app {
namespace {

// Every call of the service: exactly these fifteen pass without a token, and
// the table names each call of the service once.
TEST(AccessTest, PublicCallsAreExactlyTheOpenOnes) {
  const std::set<std::string> open = {
      "Ping", "Echo", "Signup", "RefreshPassword", "Login", "Refresh", "DownloadFile", "GetScenario",
      "GetScenariosCatalog", "GetTeamStory", "AddTeamAction", "GetTerms", "GetPrivacy", "GetConsent",
      "GetTeamMessages"};
  // Any message of the proto file leads to its file descriptor, and from there to the service; the
  // lookup gives nullptr if the service is renamed.
  const auto* service = ::ferrule::hollowmark_server::PingReq::descriptor()->file()->FindServiceByName("HollowmarkServer");
  ASSERT_NE(service, nullptr);
  // Fatal on a mismatch, because the loop below indexes kMethods by the descriptor's method count.
  ASSERT_EQ(std::size(kMethods), static_cast<size_t>(service->method_count()));
  for (int i = 0; i < service->method_count(); ++i) {
    // Compares by position, so the rows must stand in the order of the proto file.
    // RowsOnAGameNameTheirKey relies on this pairing too.
    EXPECT_EQ(kMethods[i].name, service->method(i)->name()) << i;
  }
  std::set<std::string> expected;
  for (const auto& name : open) expected.insert(FullMethod(name));
  std::set<std::string> got;
  // An entry whose flag is false counts as not public, the same as no entry.
  for (const auto& [name, flag] : PublicMethods()) {
    if (flag) got.insert(name);
  }
  // Set equality fails in both directions: when a further call becomes public, and when one of the
  // listed calls stops being so.
  EXPECT_EQ(got, expected);
}

// Builds claims with a fixed user. An absent role list (nullopt) and an empty one are different
// inputs, and the ID 42 is what AdmitByTheRowsAccess expects back from an admitted caller.
processor_jwt::JWTClaims WithRoles(std::optional<std::vector<std::string>> roles) {
  processor_jwt::JWTClaims c;
  c.UserID = 42;
  c.UserEmail = "a@example.org";
  c.Roles = std::move(roles);
  return c;
}

// Each case puts its claims in a fresh context, or none, and asks Admit for a caller. The expected
// code also decides which half of the loop checks the result.
TEST(AccessTest, AdmitByTheRowsAccess) {
  using Roles = std::optional<std::vector<std::string>>;
  const Access organizerOrAuthor = Role(roles::kOrganizer, roles::kAuthor);
  struct Case {
    const char* name;
    Access access;
    // Two optionals are nested here: the outer one says whether there are claims, the inner one
    // whether those claims have a role list. Roles{} therefore means claims without roles, which
    // satisfies Token but no Role.
    std::optional<Roles> claims;  // nullopt: no claims in the context
    grpc::StatusCode want;
  } cases[] = {
      {"public reads no claims", Public, std::nullopt, grpc::StatusCode::OK},
      {"public ignores claims", Public, Roles{{"user"}}, grpc::StatusCode::OK},
      {"token without claims", Token, std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
      {"token with no roles at all", Token, Roles{}, grpc::StatusCode::OK},
      {"role without claims", Role(roles::kAuthor), std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
      {"role held", Role(roles::kAuthor), Roles{{"user", "author"}}, grpc::StatusCode::OK},
      {"role missing", Role(roles::kAuthor), Roles{{"user", "organizer"}}, grpc::StatusCode::PERMISSION_DENIED},
      {"admin passes every role", Role(roles::kAuthor), Roles{{"admin"}}, grpc::StatusCode::OK},
      {"roles are case-sensitive", Role(roles::kAuthor), Roles{{"Author"}}, grpc::StatusCode::PERMISSION_DENIED},
      {"first of two", organizerOrAuthor, Roles{{"organizer"}}, grpc::StatusCode::OK},
      {"second of two", organizerOrAuthor, Roles{{"author"}}, grpc::StatusCode::OK},
      {"neither of two", organizerOrAuthor, Roles{{"user"}}, grpc::StatusCode::PERMISSION_DENIED},
      {"refresh-token claims have no roles", Role(roles::kUser), Roles{std::nullopt}, grpc::StatusCode::PERMISSION_DENIED},
  };
  for (const auto& c : cases) {
    platform::Context ctx;
    // For an outer nullopt the key stays out of the context altogether, which is what must lead to
    // UNAUTHENTICATED rather than PERMISSION_DENIED.
    if (c.claims) ctx = ctx.WithValue(std::string(processor_jwt::kClaimsKey), WithRoles(*c.claims));
    auto caller = Admit(ctx, c.access);
    if (c.want == grpc::StatusCode::OK) {
      ASSERT_TRUE(caller.has_value()) << c.name;
      // A public row yields an unknown caller even when claims are present: "public ignores
      // claims" stores user 42 and still expects Known() false and UserID() 0.
      EXPECT_EQ(caller->Known(), !c.access.IsPublic()) << c.name;
      EXPECT_EQ(caller->UserID(), c.access.IsPublic() ? 0 : 42) << c.name;
      // An admitted caller has no error, so the refusal checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(caller.has_value()) << c.name;
    EXPECT_EQ(caller.error().error_code(), c.want) << c.name;
    // The message depends on the code alone: missing claims get one text, and a missing role gets
    // the other, whichever role was asked for.
    EXPECT_EQ(caller.error().error_message(), c.want == grpc::StatusCode::UNAUTHENTICATED ? "claims is not provided"
                                                                                         : "permission denied")
        << c.name;
  }
}

// A row on one game reads the game's key from an integer field of its
// request, needs a token with roles, and can answer a failed check in its
// response's `error`.
TEST(AccessTest, RowsOnAGameNameTheirKey) {
  using google::protobuf::FieldDescriptor;
  const auto* service = ::ferrule::hollowmark_server::PingReq::descriptor()->file()->FindServiceByName("HollowmarkServer");
  ASSERT_NE(service, nullptr);
  // Row i and method i are taken to be the same call, which the first test verifies by name.
  for (int i = 0; i < service->method_count(); ++i) {
    const Access& access = kMethods[i].access;
    SCOPED_TRACE(std::string(kMethods[i].name));
    // A row without a game has no key to look up, so it must leave the key empty and skips the
    // field checks.
    if (access.scope == Access::Scope::kNone) {
      EXPECT_TRUE(access.key.empty());
      continue;
    }
    EXPECT_EQ(access.kind, Access::Kind::kRoles);
    const FieldDescriptor* key = service->method(i)->input_type()->FindFieldByName(std::string(access.key));
    ASSERT_NE(key, nullptr) << access.key;
    EXPECT_FALSE(key->is_repeated());
    // Signed 32-bit and 64-bit fields pass; unsigned, string and enum fields fail.
    EXPECT_TRUE(key->cpp_type() == FieldDescriptor::CPPTYPE_INT32 || key->cpp_type() == FieldDescriptor::CPPTYPE_INT64);
    const FieldDescriptor* error = service->method(i)->output_type()->FindFieldByName("error");
    ASSERT_NE(error, nullptr);
    // Compares type() rather than cpp_type(), since a bytes field shares its C++ type with a
    // string field.
    EXPECT_EQ(error->type(), FieldDescriptor::TYPE_STRING);
  }
}

TEST(AccessTest, CallerAndMetadata) {
  auto claims = WithRoles(std::vector<std::string>{"author", "admin"});
  Caller caller(claims);
  EXPECT_TRUE(caller.IsAdmin());
  EXPECT_TRUE(caller.Has(roles::kOrganizer));  // through admin
  EXPECT_EQ(caller.Email(), "a@example.org");
  // The roles come back in the order of the claims, without anything added for admin.
  EXPECT_EQ(std::vector<std::string>(caller.Roles().begin(), caller.Roles().end()),
            (std::vector<std::string>{"author", "admin"}));
  EXPECT_FALSE(Caller().Has(roles::kUser));
  EXPECT_TRUE(Caller().Roles().empty());

  // Equal keys keep their order of insertion, so First must answer "first". The longer key
  // "x-passwordy" and the lookup of "x-pass" show that keys match whole, not by prefix.
  Metadata md;
  md.emplace("x-password", "first");
  md.emplace("x-password", "second");
  md.emplace("x-passwordy", "other");
  Call call{caller, &md};
  EXPECT_EQ(call.First("x-password"), "first");
  EXPECT_EQ(call.First("x-pass"), std::nullopt);
  // A Call made without metadata answers nullopt like a missing key, so handlers need no check of
  // their own.
  EXPECT_EQ(Call{}.First("x-password"), std::nullopt);
}

}  // namespace
}  // namespace hollowmark::app
