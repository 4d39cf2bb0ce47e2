/*
 * Drives the authorization interceptor without a gRPC server: Call builds the metadata, call info
 * and context by hand, and its handler lambda records in a Seen what got through. That handler
 * answers NOT_FOUND, a status the interceptor never makes itself, so a passed call can be told
 * from a refused one. The fixture's processor reads its time from now_, which lets a test age the
 * shared token by moving that field.
 */
#include "internal/modules/processor_jwt/interceptor.h"

#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hollowmark::processor_jwt {
namespace {

using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

constexpr std::string_view kPrefix = "/ferrule.hollowmark_server.HollowmarkServer/";

// The table is keyed by the full method name, leading slash and service included.
std::string Method(std::string_view name) { return std::string(kPrefix) + std::string(name); }

// A table like the server's: a few of its public calls, none of the guarded ones.
const PublicMethods publicMethods = {
    {Method("Ping"), true},         {Method("Echo"), true},          {Method("GetScenario"), true},
    {Method("GetScenariosCatalog"), true}, {Method("AddTeamAction"), true},
};

// What the handler behind the interceptor saw.
struct Seen {
  bool called = false;
  // A copy, because the context that holds the claims ends with the call.
  std::optional<JWTClaims> claims;
  std::optional<platform::Context::Clock::time_point> deadline;
};

class InterceptorTest : public ::testing::Test {
 protected:
  InterceptorTest() {
    // The lambda reads now_ anew on each call. Members are initialised before the constructor body
    // runs, so it is already set here although it is declared further down.
    auto p = NewProcessor("interceptor-secret", [this] { return now_; });
    // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be used
    // in a constructor.
    EXPECT_TRUE(p.has_value());
    jwt_ = std::move(*p);
    auto t = jwt_->GenerateAccessToken(42, "a@example.org", std::vector<std::string>{"author"});
    EXPECT_TRUE(t.has_value());
    token_ = *t;
  }

  // Runs one call of `method` whose "authorization" values are `auth` in
  // arrival order; no metadata at all when `auth` is nullopt.
  grpc::Status Call(const platform::rpc::UnaryInterceptor& interceptor, std::string_view method,
                    std::optional<std::vector<std::string>> auth, Seen& seen) {
    // Holds views only. The values live in the parameter `auth`, which lasts until the call has
    // returned.
    Metadata md;
    // Sorts after "authorization", so without a token lower_bound lands on this entry and not on
    // end(). The interceptor's comparison of the key is thereby put to the test.
    md.emplace("user-agent", "grpc-c++");
    if (auth) {
      for (const std::string& v : *auth) md.emplace("authorization", v);
    }
    platform::rpc::CallInfo info{method, auth ? &md : nullptr};
    platform::Context ctx = platform::Context::Background().WithDeadline(deadline_);
    return interceptor(ctx, info, [&](platform::Context& inner) {
      seen.called = true;
      // The key is spelled out, so a change to kClaimsKey shows up here. Without claims the
      // pointer is null and seen.claims stays empty.
      if (const JWTClaims* c = inner.ValueAs<JWTClaims>("claims")) seen.claims = *c;
      seen.deadline = inner.Deadline();
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "from the handler");
    });
  }

  platform::Time now_ = platform::Now();
  // Fixed once for each test, so the deadline seen by the handler can be compared for equality.
  const platform::Context::Clock::time_point deadline_ =
      platform::Context::Clock::now() + std::chrono::hours(1);
  std::unique_ptr<IProcessorJWT> jwt_;
  std::string token_;
};

TEST_F(InterceptorTest, TableOfCalls) {
  auto interceptor = NewAuthorizationInterceptor(publicMethods, *jwt_);
  // Same secret, but a clock four hours behind: the token's signature is good and only its age can
  // make jwt_ refuse it.
  auto expired = NewProcessor("interceptor-secret", [] { return platform::Now() - std::chrono::hours(4); });
  ASSERT_TRUE(expired.has_value());
  const std::string old = (*expired)->GenerateAccessToken(1, "", std::vector<std::string>{"admin"}).value();
  const std::string& t = token_;
  using V = std::vector<std::string>;

  struct Case {
    const char* name;
    std::string method;
    std::optional<V> auth;
    // Empty when the handler must run; its status then comes back unchanged.
    std::string refusal;
    // True only where a token was demanded and accepted; public calls store no claims even when a
    // valid token comes along.
    bool claims = false;
  };
  // The near misses of "Bearer " rest on one exact, case-sensitive strip. "bearer " is not
  // stripped at all, and after "Bearer Bearer " or two spaces the remainder still has something in
  // front of the token. Each of these reaches GetClaims and fails as "invalid token", while an
  // empty remainder is refused earlier as "invalid token format".
  const Case cases[] = {
      {"public without metadata", Method("Ping"), std::nullopt, ""},
      {"public with a malformed token", Method("Echo"), V{"Bearer garbage"}, ""},
      {"public with an expired token", Method("AddTeamAction"), V{"Bearer " + old}, ""},
      {"public never sees a valid token", Method("GetScenario"), V{"Bearer " + t}, ""},
      {"public catalogue", Method("GetScenariosCatalog"), V{}, ""},
      {"full scenario is not public", Method("GetFullScenario"), V{}, "authorization token is not provided"},
      {"no metadata", Method("GetMe"), std::nullopt, "metadata is not provided"},
      {"no authorization value", Method("GetMe"), V{}, "authorization token is not provided"},
      {"empty value", Method("GetMe"), V{""}, "invalid token format"},
      {"only the prefix", Method("GetMe"), V{"Bearer "}, "invalid token format"},
      {"prefixed token", Method("GetMe"), V{"Bearer " + t}, "", true},
      {"bare token", Method("GetMe"), V{t}, "", true},
      {"lower-case prefix", Method("GetMe"), V{"bearer " + t}, "invalid token"},
      {"prefix twice", Method("GetMe"), V{"Bearer Bearer " + t}, "invalid token"},
      {"two spaces", Method("GetMe"), V{"Bearer  " + t}, "invalid token"},
      {"prefix without space", Method("GetMe"), V{"Bearer" + t}, "invalid token"},
      {"expired", Method("GetMe"), V{"Bearer " + old}, "invalid token"},
      {"tampered", Method("GetMe"), V{"Bearer " + t + "x"}, "invalid token"},
      {"first of two values valid", Method("GetMe"), V{"Bearer " + t, "Bearer garbage"}, "", true},
      {"first of two values invalid", Method("GetMe"), V{"Bearer garbage", "Bearer " + t}, "invalid token"},
      {"first of two values empty", Method("GetMe"), V{"", "Bearer " + t}, "invalid token format"},
      {"unknown method", "/other.Service/Ping", V{}, "authorization token is not provided"},
  };
  for (const Case& c : cases) {
    Seen seen;
    grpc::Status st = Call(interceptor, c.method, c.auth, seen);
    if (c.refusal.empty()) {
      EXPECT_TRUE(seen.called) << c.name;
      EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << c.name;
      EXPECT_EQ(st.error_message(), "from the handler") << c.name;
      // The context derived to carry the claims must keep the caller's deadline.
      EXPECT_EQ(seen.deadline, deadline_) << c.name;
    } else {
      EXPECT_FALSE(seen.called) << c.name;
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
      EXPECT_EQ(st.error_message(), c.refusal) << c.name;
    }
    EXPECT_EQ(seen.claims.has_value(), c.claims) << c.name;
    // The check above does not stop the test, so a missing value must not be dereferenced here.
    if (c.claims && seen.claims) {
      EXPECT_EQ(seen.claims->UserID, 42) << c.name;
      EXPECT_EQ(seen.claims->UserEmail, "a@example.org") << c.name;
      EXPECT_TRUE(seen.claims->HasRole("author")) << c.name;
    }
  }
}

// Being listed is not enough: "/svc/Closed" is in the table with false and is treated like a name
// that is absent.
TEST_F(InterceptorTest, OnlyNamesFlaggedTrueArePublic) {
  auto interceptor = NewAuthorizationInterceptor({{"/svc/Open", true}, {"/svc/Closed", false}}, *jwt_);
  Seen open, closed, prefixed;
  EXPECT_TRUE(Call(interceptor, "/svc/Open", std::nullopt, open).error_code() == grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(open.called);
  grpc::Status st = Call(interceptor, "/svc/Closed", std::nullopt, closed);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_FALSE(closed.called);
  // Names match whole: a longer name that starts like a public one is not public.
  st = Call(interceptor, "/svc/OpenX", std::vector<std::string>{}, prefixed);
  EXPECT_EQ(st.error_message(), "authorization token is not provided");
}

TEST_F(InterceptorTest, TokenExpiresDuringTheProcessLifetime) {
  auto interceptor = NewAuthorizationInterceptor(publicMethods, *jwt_);
  Seen before, after;
  EXPECT_EQ(Call(interceptor, Method("GetMe"), std::vector<std::string>{"Bearer " + token_}, before).error_code(),
            grpc::StatusCode::NOT_FOUND);
  // Moves only the processor's clock. The same interceptor and token now fail, which shows that
  // the expiry is checked on each call and no earlier verdict is remembered.
  now_ += std::chrono::hours(3);
  grpc::Status st = Call(interceptor, Method("GetMe"), std::vector<std::string>{"Bearer " + token_}, after);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "invalid token");
}

}  // namespace
}  // namespace hollowmark::processor_jwt
