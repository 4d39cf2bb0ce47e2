// Scenario authoring over REST, against the real server and the test stack.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

#include <boost/json.hpp>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/pg/pg.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace hollowmark {
namespace {

namespace json = boost::json;
namespace pg = platform::pg;
using testing::HttpClient;
using testing::HttpResponse;

// Drives scenario authoring through HTTP as callers with different role sets and checks the JSON
// that comes back. A test makes callers with NewCaller and scenarios with NewScenario, changes
// them, and reads them back with further requests. Two kinds of refusal are kept apart: a broken
// business rule answers 200 with a text in the error field, while a wrong role, a bad token or a
// malformed request answers 403, 401 or 400. The domain below is given to the server as a setting
// and is expected in front of image names.
constexpr char kDomain[] = "http://files.test/";

using testing::Json;
using testing::S;

class ScenariosTest : public testing::StackSuite<ScenariosTest> {
 public:
  static testing::ServerStack::Env Settings() { return {{"FILE_PREFIX_DOMAIN", kDomain}}; }

 protected:
  using Caller = testing::Caller;
  // The caller needs the author or admin role. Any other gets 403 with a body that has no error
  // field, so the lookup throws and the test ends there instead of going on with a made-up id.
  int NewScenario(const Caller& c, const std::string& name = "s") {
    auto r = http_.Do("POST", "/api/scenario", json::serialize(json::object{{"name", name}}), {c.auth});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(S(Json(r).at("error")), "");
    return static_cast<int>(Json(r).at("id").as_int64());
  }
  // An empty result means the call succeeded. Use it only where 200 is expected: the bodies of 401
  // and 403 answers have no error field, and at() throws on them.
  std::string Error(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(Json(r).at("error").as_string());
  }

  HttpClient http_;
};

TEST_F(ScenariosTest, AuthorsWholeFlow) {
  Caller author = NewCaller({"user", "author"});
  int id = NewScenario(author, "Тайна");
  std::string base = "/api/scenarios/" + std::to_string(id);

  auto mine = Json(http_.Do("GET", "/api/my-scenarios", {}, {author.auth}));
  // The author was created for this test, so exactly one scenario can be listed.
  ASSERT_EQ(mine.at("scenarios").as_array().size(), 1u);
  const auto& listed = mine.at("scenarios").at(0).as_object();
  EXPECT_EQ(S(listed.at("name")), "Тайна");
  EXPECT_EQ(S(listed.at("status")), "draft");
  EXPECT_TRUE(listed.at("story").is_null());
  EXPECT_TRUE(listed.at("publishedAt").is_null());
  // The list omits the description key entirely, while the story is present as null. The single
  // read further down does return a description.
  EXPECT_FALSE(listed.contains("description"));
  // No image was given, so a default name is returned, with the configured domain in front.
  EXPECT_EQ(S(listed.at("image")), std::string(kDomain) + "question.png");
  // The nested author is only partly filled: its id is real, but the creation time is the year 1
  // zero value.
  EXPECT_EQ(S(listed.at("author").at("createdAt")), "0001-01-01T00:00:00Z");
  EXPECT_EQ(listed.at("author").at("id").as_int64(), author.id);

  // Names and texts are formatted on the way in; codes and images are not.
  json::object place{{"code", " A1 "}, {"name", "  --Привет "}, {"text", "Первый\n--Да"},
                     {"image", std::string(kDomain) + "a.png"}};
  EXPECT_EQ(Error(http_.Do("POST", base + "/places", json::serialize(json::object{{"place", place}}), {author.auth})), "");
  // This call and the next two follow one place: B is added, a second B is refused as a duplicate,
  // then B is renamed. In the rename the URL carries the old code and the body the new one.
  EXPECT_EQ(Error(http_.Do("POST", base + "/places", R"({"place":{"code":"B","name":"b"}})", {author.auth})), "");
  EXPECT_EQ(Error(http_.Do("POST", base + "/places", R"({"place":{"code":"B"}})", {author.auth})),
            "Такой код точки уже существует");
  EXPECT_EQ(Error(http_.Do("PUT", base + "/places/B", R"({"place":{"code":"C","name":"c"}})", {author.auth})), "");
  auto full = Json(http_.Do("GET", base + "/full", {}, {author.auth}));
  const auto& places = full.at("scenario").at("story").at("places").as_array();
  // Two, not three: the refused duplicate left nothing behind.
  ASSERT_EQ(places.size(), 2u);
  // The place added second is listed first, under its new code.
  EXPECT_EQ(S(places[0].at("code")), "C");
  // The code keeps its outer spaces, so " A1 " and "A1" are different strings to a client.
  EXPECT_EQ(S(places[1].at("code")), " A1 ");
  // The name lost its outer spaces and its leading "--" became a long dash. In the text below, the
  // second line is also indented.
  EXPECT_EQ(S(places[1].at("name")), "—Привет");
  EXPECT_EQ(S(places[1].at("text")), "Первый\n    —Да");
  // The image was sent with the domain and comes back with it once, not doubled.
  EXPECT_EQ(S(places[1].at("image")), std::string(kDomain) + "a.png");
  // Doors were not sent; they come back as an empty array, not as null.
  EXPECT_EQ(places[1].at("doors"), json::array());
  EXPECT_EQ(Error(http_.Do("DELETE", base + "/places/C", {}, {author.auth})), "");

  // A missing place is an argument error, not a crash.
  EXPECT_EQ(http_.Do("POST", base + "/places", "{}", {author.auth}).status, 400);

  // Update writes every field: what is left out becomes empty.
  EXPECT_EQ(Error(http_.Do("PUT", base, R"({"name":"Тайна 2"})", {author.auth})), "");
  auto light = Json(http_.Do("GET", base));  // public, no token
  EXPECT_EQ(S(light.at("scenario").at("name")), "Тайна 2");
  EXPECT_EQ(S(light.at("scenario").at("description")), "");
  // The update carried no image, so the default picture is shown again.
  EXPECT_EQ(S(light.at("scenario").at("image")), std::string(kDomain) + "question.png");
  EXPECT_TRUE(light.at("scenario").at("story").is_null());

  EXPECT_EQ(Error(http_.Do("PUT", base + "/public", {}, {author.auth})), "");
  auto catalog = Json(http_.Do("GET", "/api/catalog", {}, {"Authorization: Bearer junk"}));  // a bad token is not examined
  // The catalog is not limited to this author, so the scenario is looked up by id rather than by
  // position or count.
  bool found = false;
  for (const auto& s : catalog.at("scenarios").as_array()) {
    if (s.at("id").as_int64() == id) {
      found = true;
      EXPECT_TRUE(s.at("publishedAt").is_string());
    }
  }
  EXPECT_TRUE(found);
  // Published: the author can no longer delete it.
  EXPECT_EQ(Error(http_.Do("DELETE", base, {}, {author.auth})),
            "Опубликованный сценарий нельзя снять с публикации или удалить: исключительное право отчуждено Оператору");
  // An unknown id is a business error with status 200, not a 404.
  EXPECT_EQ(Error(http_.Do("GET", "/api/scenarios/999999")), "Сценарий не найден");
}

TEST_F(ScenariosTest, OwnershipAndAdmin) {
  Caller owner = NewCaller({"author"}), other = NewCaller({"author"}), admin = NewCaller({"admin"});
  int id = NewScenario(owner);
  std::string base = "/api/scenarios/" + std::to_string(id);
  // Both callers hold the author role, so the role check passes and ownership is what refuses the
  // change.
  EXPECT_EQ(Error(http_.Do("PUT", base, R"({"name":"x"})", {other.auth})), "Сценарий принадлежит другому пользователю");
  EXPECT_EQ(Error(http_.Do("PUT", base + "/public", {}, {other.auth})), "Сценарий принадлежит другому пользователю");
  // Reading checks no ownership.
  EXPECT_EQ(Error(http_.Do("GET", base + "/full", {}, {other.auth})), "");
  // An admin changes any author's scenario.
  EXPECT_EQ(Error(http_.Do("PUT", base, R"({"name":"by admin"})", {admin.auth})), "");
  EXPECT_EQ(Error(http_.Do("POST", base + "/places", R"({"place":{"code":"A"}})", {admin.auth})), "");
  auto changed = Json(http_.Do("GET", base + "/full", {}, {owner.auth}));
  EXPECT_EQ(S(changed.at("scenario").at("name")), "by admin");
  // A place needs no more than a code: the admin sent neither name nor text.
  EXPECT_EQ(changed.at("scenario").at("story").at("places").as_array().size(), 1u);
  // The admin's changes did not move the ownership, so the first author can still publish.
  EXPECT_EQ(Error(http_.Do("PUT", base + "/public", {}, {owner.auth})), "");
  // Only an admin withdraws a publication, any author's.
  auto refused = http_.Do("PUT", base + "/draft", {}, {owner.auth});
  // This is a role refusal, so it comes as a status, unlike the ownership errors above. Being the
  // owner does not help.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Error(http_.Do("PUT", base + "/draft", {}, {admin.auth})), "");
  EXPECT_EQ(Error(http_.Do("DELETE", base, {}, {admin.auth})), "");
  // After deletion a change is told that the scenario does not exist, even when its owner asks,
  // while the plain read below still answers without an error.
  EXPECT_EQ(Error(http_.Do("PUT", base, R"({"name":"x"})", {owner.auth})), "Сценарий не найден");
  EXPECT_EQ(Error(http_.Do("GET", base)), "");  // still readable by key
}

TEST_F(ScenariosTest, RoleMatrix) {
  Caller owner = NewCaller({"author"});
  std::string base = "/api/scenarios/" + std::to_string(NewScenario(owner));
  struct Call {
    const char* verb;
    std::string path;
    const char* body;
  };
  // The order matters for the admin pass at the end, where the calls take effect: publish, back to
  // draft, add place A, rewrite it, remove it, and delete the scenario last. Moving the delete up
  // would make later calls fail. Rewriting A with its own code is not a duplicate.
  const Call guarded[] = {
      {"POST", "/api/scenario", R"({"name":"x"})"},
      {"GET", "/api/my-scenarios", ""},
      {"GET", base + "/full", ""},
      {"PUT", base, R"({"name":"x"})"},
      {"PUT", base + "/public", ""},
      {"PUT", base + "/draft", ""},
      {"POST", base + "/places", R"({"place":{"code":"A"}})"},
      {"PUT", base + "/places/A", R"({"place":{"code":"A"}})"},
      {"DELETE", base + "/places/A", ""},
      {"DELETE", base, ""},
  };
  // Each role is tried alone. For these callers place A does not exist, so getting 403 on it also
  // shows that the role is checked before the place is looked up.
  for (const auto& roles : {std::vector<std::string>{"user"}, std::vector<std::string>{"organizer"}}) {
    Caller c = NewCaller(roles);
    for (const auto& call : guarded) {
      SCOPED_TRACE(std::string(call.verb) + " " + call.path + " as " + roles[0]);
      auto r = http_.Do(call.verb, call.path, call.body, {c.auth});
      EXPECT_EQ(r.status, 403);
      // Parsed values are compared, so key order and spacing in the answer do not matter.
      EXPECT_EQ(Json(r), json::parse(R"({"code":7,"message":"permission denied","details":[]})"));
    }
    // The plain read and the catalog stay open to the same callers.
    EXPECT_EQ(http_.Do("GET", base, {}, {c.auth}).status, 200);
    EXPECT_EQ(http_.Do("GET", "/api/catalog", {}, {c.auth}).status, 200);
  }
  // Nothing changed behind the refusals.
  auto full = Json(http_.Do("GET", base + "/full", {}, {owner.auth}));
  EXPECT_EQ(S(full.at("scenario").at("name")), "s");
  EXPECT_EQ(S(full.at("scenario").at("status")), "draft");

  // A caller holding only "admin" passes every one of these checks.
  Caller admin = NewCaller({"admin"});
  // The scenario belongs to another author, so these calls pass the ownership checks as well as
  // the role checks. The last one deletes it, so nothing after this loop may use it.
  for (const auto& call : guarded) {
    SCOPED_TRACE(std::string(call.verb) + " " + call.path + " as admin");
    EXPECT_EQ(Error(http_.Do(call.verb, call.path, call.body, {admin.auth})), "");
  }
}

TEST_F(ScenariosTest, InterceptorOverRest) {
  // Signs with the test key but on a clock four hours slow, so that age is what is wrong with the
  // token. This holds as long as tokens live less than four hours.
  auto jwt = processor_jwt::NewProcessor(testing::kTestJwtSecret,
                                         [] { return platform::Now() - std::chrono::hours(4); });
  std::vector<std::string> roles{"author"};
  std::string expired = *(*jwt)->GenerateAccessToken(1, "a@example.org", roles);
  Caller author = NewCaller({"author"});
  const std::string& token = author.token;
  struct Case {
    std::vector<std::string> headers;
    long status;
    const char* message;
  };
  // The refusals fit a prefix that is matched with its exact case and removed once: "bearer" stays
  // part of the token, and so does the second "Bearer". A null message marks the cases that must
  // succeed.
  const Case cases[] = {
      {{}, 401, "authorization token is not provided"},
      // HTTP drops the trailing space, so the interceptor sees "Bearer", not "Bearer ".
      {{"Authorization: Bearer "}, 401, "invalid token"},
      {{"Authorization: bearer " + token}, 401, "invalid token"},
      {{"Authorization: Bearer Bearer " + token}, 401, "invalid token"},
      {{"Authorization: Bearer " + expired}, 401, "invalid token"},
      {{"Authorization: Bearer " + token}, 200, nullptr},
      {{"Authorization: " + token}, 200, nullptr},  // a bare token is accepted too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no header" : c.headers[0]);
    auto r = http_.Do("GET", "/api/my-scenarios", {}, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.message) {
      // The header repeats the message of the body. A missing header reads as an empty string here
      // and fails the comparison.
      EXPECT_EQ(r.headers["www-authenticate"], c.message);
      EXPECT_EQ(Json(r), (json::value{{"code", 16}, {"message", c.message}, {"details", json::array()}}));
    }
  }
}

TEST_F(ScenariosTest, PermissionsPerRoleSet) {
  struct Case {
    std::vector<std::string> roles;
    std::set<std::string> pages;
  };
  const std::set<std::string> all{"users_page", "scenarios_page", "scenario_editor_page",
                                  "games_page", "game_panel_page", "catalog_page"};
  // Pages of several roles are joined: author and organizer together give four, and catalog_page
  // is not among them. Role names are matched with their case, so "Admin" gives nothing, like an
  // empty role set.
  const Case cases[] = {
      {{"admin"}, all},
      {{"user", "admin"}, all},
      {{"author", "organizer"}, {"scenarios_page", "scenario_editor_page", "games_page", "game_panel_page"}},
      {{"user"}, {"games_page", "catalog_page"}},
      {{}, {}},
      {{"Admin"}, {}},
  };
  for (const auto& c : cases) {
    auto r = http_.Do("GET", "/api/ui/permissions", {}, {NewCaller(c.roles).auth});
    ASSERT_EQ(r.status, 200);
    auto v = Json(r);
    EXPECT_EQ(S(v.at("error")), "");
    // A multiset keeps repeats. For user with admin, both roles give games_page and catalog_page,
    // and a plain set would hide a page listed twice.
    std::multiset<std::string> got;
    for (const auto& p : v.at("permissions").as_array()) got.insert(std::string(p.as_string()));
    EXPECT_EQ(got, std::multiset<std::string>(c.pages.begin(), c.pages.end()));
  }
}

TEST_F(ScenariosTest, ConcurrentPlaceAdditionsBothSurvive) {
  Caller author = NewCaller({"author"});
  int id = NewScenario(author);
  std::string path = "/api/scenarios/" + std::to_string(id) + "/places";
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is copied because the loop changes it while the thread runs. The rest is taken by
    // reference and stays valid because the threads are joined before the test returns.
    threads.emplace_back([&, i] {
      // Each thread has its own client, so the requests really overlap and the fixture's client is
      // not shared.
      HttpClient http;
      for (int k = 0; k < 5; ++k) {
        // Codes differ across threads, such as P0_3 and P1_3, so none is refused as a duplicate.
        std::string code = "P" + std::to_string(i) + "_" + std::to_string(k);
        auto r = http.Do("POST", path, R"({"place":{"code":")" + code + R"("}})", {author.auth});
        EXPECT_EQ(S(json::parse(r.body).at("error")), "");
      }
    });
  }
  for (auto& t : threads) t.join();
  auto full = Json(http_.Do("GET", "/api/scenarios/" + std::to_string(id) + "/full", {}, {author.auth}));
  // Two threads with five places each make 10. A lost update would show only here, as a smaller
  // number, since each call could still have reported success.
  EXPECT_EQ(full.at("scenario").at("story").at("places").as_array().size(), 10u);
}

}  // namespace
}  // namespace hollowmark
