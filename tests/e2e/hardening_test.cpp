// What a hostile client sends to scenario calls, over REST and native gRPC,
// against the real server and the test stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <grpcpp/grpcpp.h>

#include "internal/platform/pg/pg.h"
#include "main.grpc.pb.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_grpc.h"
#include "tests/support/e2e_suite.h"
#include "tests/support/http_client.h"

namespace hollowmark {
namespace {

namespace json = boost::json;
namespace pb = ::ferrule::hollowmark_server;
namespace pg = platform::pg;
using namespace std::string_literals;
using testing::Caller;
using testing::HttpClient;
using testing::HttpResponse;
using testing::Json;

class HardeningTest : public testing::StackSuite<HardeningTest> {
 protected:
  // An author in the database and a bearer token for it.
  static Caller NewAuthor() { return NewCaller({"user", "author"}); }
  static int64_t StoredScenarios(int64_t author) {
    platform::Context ctx;
    return pool_->Query(ctx, "select count(*) from scenarios where author_id = $1", {pg::Int(author)})->GetInt(0, 0);
  }
  // The `error` of a REST answer that must be 200.
  static std::string Error(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = Json(r);
    return v.as_object().contains("error") ? std::string(v.at("error").as_string()) : "";
  }

  HttpClient http_;
};

// A name holding a NUL is refused by the database, not stored cut at the NUL.
TEST_F(HardeningTest, NulInANameIsRefusedNotCut) {
  Caller author = NewAuthor();
  std::string rest = Error(http_.Do("POST", "/api/scenario", R"({"name":"a\u0000b"})", {author.auth}));
  EXPECT_THAT(rest, ::testing::HasSubstr("0x00"));

  grpc::ClientContext ctx;
  testing::Authorize(ctx, author.token);
  pb::AddScenarioReq req;
  req.set_name("a\0b"s);
  pb::AddScenarioRsp rsp;
  grpc::Status status = testing::Stub()->AddScenario(&ctx, req, &rsp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_THAT(rsp.error(), ::testing::HasSubstr("0x00"));
  EXPECT_EQ(rsp.id(), 0);

  EXPECT_EQ(StoredScenarios(author.id), 0);
}

// A place edit that would make the full answer pass the message limit is
// refused, so the author can still read the scenario over REST.
TEST_F(HardeningTest, PlaceEditsKeepTheScenarioReadable) {
  Caller author = NewAuthor();
  auto created = http_.Do("POST", "/api/scenario", R"({"name":"big"})", {author.auth});
  ASSERT_EQ(Error(created), "");
  const std::string base = "/api/scenarios/" + std::to_string(Json(created).at("id").as_int64());
  auto place = [](const std::string& code, size_t text) {
    return json::serialize(json::object{{"place", json::object{{"code", code}, {"text", std::string(text, 'x')}}}});
  };
  constexpr size_t kMiB = 1 << 20;
  ASSERT_EQ(Error(http_.Do("POST", base + "/places", place("A", 3 * kMiB), {author.auth})), "");

  const std::string kTooLarge = "Сценарий слишком большой";
  EXPECT_EQ(Error(http_.Do("POST", base + "/places", place("B", kMiB + kMiB / 2), {author.auth})), kTooLarge);
  EXPECT_EQ(Error(http_.Do("PUT", base + "/places/A", place("A", 4 * kMiB - 100), {author.auth})), kTooLarge);
  // Within the limit an edit still goes through.
  EXPECT_EQ(Error(http_.Do("PUT", base + "/places/A", place("A", 3 * kMiB + kMiB / 2), {author.auth})), "");
  EXPECT_EQ(Error(http_.Do("POST", base + "/places", place("B", kMiB / 2 + 1), {author.auth})), kTooLarge);

  auto full = http_.Do("GET", base + "/full", {}, {author.auth});
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 200);
  const json::value answer = Json(full);
  const auto& places = answer.at("scenario").at("story").at("places").as_array();
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0].at("code").as_string(), "A");
  EXPECT_EQ(places[0].at("text").as_string().size(), 3 * kMiB + kMiB / 2);
}

}  // namespace
}  // namespace hollowmark
