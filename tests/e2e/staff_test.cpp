// Who runs a game, against the real server: with GAME_ACCESS=staff only its
// owner, its staff and admins act on it; the staff calls in either mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <grpcpp/grpcpp.h>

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
using testing::Caller;
using testing::HttpClient;
using testing::Json;
using testing::S;
using Team = testing::TeamKey;

std::string Id(int64_t id) { return std::to_string(id); }

// Kept as a parsed value, so comparisons with it ignore spacing and the order of members in the
// answer.
const json::value kDenied = json::parse(R"({"code":7,"message":"permission denied","details":[]})");

// A minimal place for a scenario: open, with one application and no doors or keys. The
// application's name must stay the one that kGameCalls asks for in its applications call.
json::object Place(const char* code, const char* name) {
  return {{"code", code},   {"name", name},         {"text", "Текст"}, {"image", ""},
          {"hidden", false}, {"applications", json::array{json::object{{"name", "Карта"}, {"image", "map.png"}}}},
          {"doors", json::array{}}, {"keys", json::array{}}};
}

// One REST call on a game: {G} stands for the game's key, {T} for its team's,
// {M} for that team's move, {S} for its scenario's, {E} and {U} for another
// user's e-mail and key.
struct GameCall {
  // An empty body marks a call that is sent without one.
  const char* verb;
  const char* path;
  const char* body;
};

// Every call that acts on one game or its teams, the owner's staff calls
// last, and deletions at the very end.
const GameCall kGameCalls[] = {
    {"GET", "/api/games/{G}", ""},
    {"PUT", "/api/games/{G}", R"({"name":"Взлом","description":"","startAt":"2027-01-01T10:00:00Z","scenarioId":{S}})"},
    {"PUT", "/api/games/{G}/start", "{}"},
    {"PUT", "/api/games/{G}/pause", "{}"},
    {"PUT", "/api/games/{G}/play", "{}"},
    {"PUT", "/api/games/{G}/finish", "{}"},
    {"PUT", "/api/games/{G}/reset", "{}"},
    {"POST", "/api/teams", R"({"gameId":{G},"name":"Чужие"})"},
    {"PUT", "/api/teams/{T}", R"({"name":"Переименованные"})"},
    {"POST", "/api/teams/{T}/applications", R"({"name":"Карта"})"},
    {"GET", "/api/games/{G}/rules", ""},
    {"PUT", "/api/games/{G}/rules", R"({"rules":{"movesOnlyWhileRunning":true}})"},
    {"POST", "/api/teams/{T}/lockout/clear", "{}"},
    {"GET", "/api/games/{G}/board", ""},
    {"GET", "/api/games/{G}/actions", ""},
    {"POST", "/api/teams/{T}/actions/{M}/void", R"({"reason":"чужой"})"},
    {"POST", "/api/teams/{T}/actions/{M}/restore", "{}"},
    {"POST", "/api/games/{G}/messages", R"({"teamId":0,"text":"Сдавайтесь"})"},
    {"GET", "/api/games/{G}/messages", ""},
    {"GET", "/api/games/{G}/staff", ""},
    {"POST", "/api/games/{G}/staff", R"({"email":"{E}"})"},
    {"DELETE", "/api/games/{G}/staff/{U}", ""},
    {"DELETE", "/api/teams/{T}/last-actions", ""},
    {"DELETE", "/api/teams/{T}", ""},
    {"DELETE", "/api/games/{G}", ""},
};

// Helpers shared by the two fixtures below, which run the server in different modes. It holds no
// client of its own; the fixtures pass theirs in.
class StaffSuite {
 protected:
  // A running game of `organiser` with one team that has made a move.
  struct Running {
    // move stays 0 after NewRunning, because making a move does not give back its key here.
    // StaffTest fills it in from the database; the role mode test does not need it.
    int64_t scenario = 0, id = 0, move = 0;
    Team team;
  };
  // Builds the game through the REST interface in the order the parts depend on each other: a
  // published scenario, a game on it, the start, a team, then the team's move with the code "10"
  // of the one place. The function returns a value, so it uses EXPECT, and a failed step does not
  // stop it.
  Running NewRunning(HttpClient& http, const Caller& author, const Caller& organiser) {
    Running g;
    g.scenario = testing::PublishedScenario(http, author, {Place("10", "Площадь")}, "Город");
    g.id = testing::NewGame(http, organiser, g.scenario, {.name = "День"});
    // An empty error field is how an answer reports success; the same convention is used
    // throughout this file.
    EXPECT_EQ(S(testing::Answer(http, "PUT", "/api/games/" + Id(g.id) + "/start", "{}", {organiser.auth}).at("error")),
              "");
    g.team = testing::AddTeam(http, organiser, g.id, "Совы");
    EXPECT_EQ(testing::MoveOf(http, g.team, "10"), "");
    return g;
  }
  // `text` with the keys of `g`, and the e-mail and key of another user.
  static std::string Fill(std::string text, const Running& g, const std::string& email, int64_t user) {
    // With team 7 and move 12, "/api/teams/{T}/actions/{M}/void" becomes
    // "/api/teams/7/actions/12/void". Marks that do not occur in the text are passed over, so
    // callers may give an empty e-mail or a zero key when the text has no use for them.
    const std::pair<std::string_view, std::string> keys[] = {{"{G}", Id(g.id)},       {"{T}", Id(g.team.id)},
                                                             {"{M}", Id(g.move)},     {"{S}", Id(g.scenario)},
                                                             {"{E}", email},          {"{U}", Id(user)}};
    for (const auto& [mark, value] : keys) {
      // Replaces until the mark is gone, so a value must never contain its own mark or the loop
      // would not end. Keys and e-mails do not.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }
};

// Runs with staff-only access. Alice is the organiser whose rights are tested, and the rival owns
// an equal game that she has no part in. Comparing the two shows that a refusal comes from
// ownership and not from the state of the game.
class StaffTest : public testing::StackSuite<StaffTest>, protected StaffSuite {
 public:
  // Environment for the suite's server. The role mode fixture further down defines no settings and
  // so runs with the default.
  static testing::ServerStack::Env Settings() { return {{"GAME_ACCESS", "staff"}}; }

 protected:
  // Runs before each test, so a test may delete or alter both games without harming the next. The
  // move keys are read last, when the teams have made their moves.
  void SetUp() override {
    author_ = NewCaller({"author"});
    alice_ = Organiser();
    rival_ = Organiser();
    mine_ = NewRunning(http_, author_, alice_);
    theirs_ = NewRunning(http_, author_, rival_);
    mine_.move = LastMove(mine_.team);
    theirs_.move = LastMove(theirs_.team);
  }

  // An organiser who may also take moves back, with the roles stored too, so
  // that an owner may let it in.
  Caller Organiser() {
    Caller c = NewCaller({"organizer", "author"});
    platform::Context ctx;
    // The role is stored in the user's row as JSON text. Callers made without this step may hold
    // the role in their token and still not be accepted as staff.
    EXPECT_TRUE(pool_->Exec(ctx, R"(update users set roles = '["organizer","author"]' where id = $1)", {pg::Int(c.id)}));
    return c;
  }
  // Returns an empty string when the user is missing or the query fails, so a caller sees it as a
  // failed e-mail lookup and not as a crash.
  std::string EmailOf(const Caller& c) {
    platform::Context ctx;
    auto rows = pool_->Query(ctx, "select email from users where id = $1", {pg::Int(c.id)});
    return rows && rows->Count() == 1 ? std::string(rows->GetText(0, 0)) : "";
  }
  // The highest key is taken as the team's latest move. A failed query gives 0.
  int64_t LastMove(const Team& team) {
    platform::Context ctx;
    auto rows = pool_->Query(ctx, "select max(id) from actions where team_id = $1", {pg::Int(team.id)});
    return rows ? rows->GetInt(0, 0) : 0;
  }
  // Everything stored of the game, its teams, their moves and clue rows, its
  // rules, messages and staff, as one text.
  std::string Stored(int64_t game) {
    // Tests call this before and after a series of calls and compare the texts. Each list is
    // ordered by key, as otherwise equal rows could come back in another order and look like a
    // change. Messages are only counted, so an altered text would go unnoticed while an added one
    // would not.
    platform::Context ctx;
    auto rows = pool_->Query(
        ctx,
        "select concat_ws(' | ', g.name, g.status, g.start_at, g.started_at, g.ended_at, g.owner_id, "
        "(select string_agg(concat_ws(':', t.id, t.name, t.locked_until, t.misses_counted_from), ',' order by t.id) "
        " from teams t where t.game_id = g.id), "
        "(select string_agg(concat_ws(':', a.id, a.code, a.voided_at, a.missed), ',' order by a.id) "
        " from actions a join teams t on t.id = a.team_id where t.game_id = g.id), "
        "(select string_agg(concat_ws(':', p.id, p.status), ',' order by p.id) "
        " from applications p join teams t on t.id = p.team_id where t.game_id = g.id), "
        "(select row(r.*)::text from game_rules r where r.game_id = g.id), "
        "(select count(*) from game_messages m where m.game_id = g.id), "
        "(select string_agg(s.user_id::text, ',' order by s.user_id) from game_staff s where s.game_id = g.id)) "
        "from games g where g.id = $1",
        {pg::Int(game)});
    EXPECT_TRUE(rows) << rows.error().Message();
    // A deleted game has no row, and the fixed text lets a test assert the deletion with a plain
    // comparison.
    return rows && rows->Count() == 1 ? std::string(rows->GetText(0, 0)) : "(no game)";
  }
  // The answer's HTTP status and body of every call of kGameCalls on `g` by `caller`.
  std::vector<testing::HttpResponse> Each(const Caller& caller, const Running& g, const Caller& other) {
    std::vector<testing::HttpResponse> out;
    for (const auto& c : kGameCalls) {
      // The paths have no {E}, so they get an empty e-mail; only the bodies need the real one.
      // Answers keep the order of kGameCalls, which lets tests name the failing call by its index.
      out.push_back(http_.Do(c.verb, Fill(c.path, g, "", other.id), Fill(c.body, g, EmailOf(other), other.id),
                             {caller.auth}));
    }
    return out;
  }
  std::vector<int64_t> Listed(const Caller& caller) {
    // Taken by value because the answer it comes from is a temporary.
    auto games = testing::Answer(http_, "GET", "/api/games", "", {caller.auth}).at("games").as_array();
    std::vector<int64_t> out;
    for (const auto& g : games) out.push_back(g.at("id").to_number<int64_t>());
    return out;
  }
  // Returns an empty string on success. A refusal like kDenied has no error member, so refusals
  // are compared through Json and not through this function.
  std::string StaffError(const char* verb, const std::string& path, const std::string& body, const Caller& by) {
    return S(testing::Answer(http_, verb, path, body, {by.auth}).at("error"));
  }

  HttpClient http_;
  Caller author_, alice_, rival_;
  // Both games have the same shape: started, with one team and one move. They differ in their
  // owner.
  Running mine_, theirs_;
};

TEST_F(StaffTest, EveryCallOnAnothersGameIsRefusedAndChangesNothing) {
  const std::string before = Stored(theirs_.id);
  // Alice is also passed as the other user, so the staff calls in the table are her attempts to
  // let herself into the rival's game.
  auto answers = Each(alice_, theirs_, alice_);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(std::string(kGameCalls[i].verb) + " " + kGameCalls[i].path);
    EXPECT_EQ(answers[i].status, 403) << answers[i].body;
    EXPECT_EQ(Json(answers[i]), kDenied);
  }
  // One comparison after all the calls is enough, because a change made by any of them and not
  // undone by a later one would still show.
  EXPECT_EQ(Stored(theirs_.id), before);
  // A key that names nothing answers the same, so keys tell a stranger nothing.
  Running none = theirs_;
  // The scenario key stays real, so the game, team and move keys are all that separates these
  // calls from the ones above. A different answer here would let a caller find out which keys
  // exist.
  none.id = none.team.id = none.move = 999999;
  for (const auto& r : Each(alice_, none, alice_)) EXPECT_EQ(Json(r), kDenied) << r.body;
  // Over gRPC as well.
  auto stub = testing::Stub();
  grpc::ClientContext ctx;
  testing::Authorize(ctx, alice_.token);
  pb::GetGameReq req;
  // The request field is 32 bits wide while the tests keep keys in 64, hence the cast.
  req.set_id(static_cast<int32_t>(theirs_.id));
  pb::GetGameRsp rsp;
  grpc::Status denied = stub->GetGame(&ctx, req, &rsp);
  // The same refusal as in kDenied, here as a gRPC status: its code 7 is PERMISSION_DENIED.
  EXPECT_EQ(denied.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error_message(), "permission denied");
  // The owner's own game answers every call.
  Caller helper = Organiser();
  // The counterpart to the refusals: the same calls with an owner's keys are let through, so the
  // 403 answers did not come from badly formed requests. Just the status is compared, not the
  // error field. The helper is a stored organiser because the table lets that user in as staff.
  for (const auto& r : Each(alice_, mine_, helper)) EXPECT_EQ(r.status, 200) << r.body;
  // The table ends by deleting the game, so its absence shows that the last call took effect.
  EXPECT_EQ(Stored(mine_.id), "(no game)");
}

TEST_F(StaffTest, StaffLetInByTheOwnerRunTheGameUntilRemoved) {
  Caller bob = Organiser();
  const std::string game = "/api/games/" + Id(mine_.id);
  // Checked before he is let in, so that his later success can be put down to the staff list.
  EXPECT_EQ(Json(http_.Do("GET", game, "", {bob.auth})), kDenied);
  EXPECT_EQ(StaffError("POST", game + "/staff", R"({"email":")" + EmailOf(bob) + "\"}", alice_), "");

  // Bob changes the state of the game, adds a team, reads the board and takes back a move, which
  // covers calls addressed by game as well as by team.
  EXPECT_EQ(StaffError("PUT", game + "/pause", "{}", bob), "");
  Team foxes = testing::AddTeam(http_, bob, mine_.id, "Лисы");
  EXPECT_EQ(StaffError("GET", game + "/board", "", bob), "");
  EXPECT_EQ(StaffError("DELETE", "/api/teams/" + Id(mine_.team.id) + "/last-actions", "", bob), "");
  auto staff = testing::Answer(http_, "GET", game + "/staff", "", {bob.auth});
  EXPECT_EQ(S(staff.at("error")), "");
  // The owner counts as an entry, so one added user makes two. The size is asserted first because
  // the lines below index into the list.
  ASSERT_EQ(staff.at("staff").as_array().size(), 2u);
  EXPECT_EQ(staff.at("staff").at(0).at("userId").to_number<int64_t>(), alice_.id);
  EXPECT_TRUE(staff.at("staff").at(0).at("owner").as_bool());
  EXPECT_EQ(staff.at("staff").at(1).at("userId").to_number<int64_t>(), bob.id);
  EXPECT_EQ(S(staff.at("staff").at(1).at("email")), EmailOf(bob));
  // Bob is new and owns nothing, so the list must be exactly this one game. An extra entry would
  // mean that he sees games he has no part in.
  EXPECT_EQ(Listed(bob), (std::vector<int64_t>{mine_.id}));

  // Staff do not choose the staff; nobody removes the owner.
  Caller carol = Organiser();
  // Carol has the stored role and would be accepted from the owner, so the refusal is down to who
  // is asking.
  EXPECT_EQ(Json(http_.Do("POST", game + "/staff", R"({"email":")" + EmailOf(carol) + "\"}", {bob.auth})), kDenied);
  EXPECT_EQ(Json(http_.Do("DELETE", game + "/staff/" + Id(alice_.id), "", {bob.auth})), kDenied);
  // Taken after Bob's changes, so that it covers just the three calls that follow. The owner is
  // allowed to make them, but each fails for its own reason: the owner cannot be removed, the
  // e-mail is unknown, the user lacks the organiser role.
  const std::string before = Stored(mine_.id);
  EXPECT_EQ(StaffError("DELETE", game + "/staff/" + Id(alice_.id), "", alice_),
            "Владельца игры нельзя убрать из организаторов");
  EXPECT_EQ(StaffError("POST", game + "/staff", R"({"email":"nobody@example.org"})", alice_),
            "Пользователь не найден");
  EXPECT_EQ(StaffError("POST", game + "/staff", R"({"email":")" + EmailOf(author_) + "\"}", alice_),
            "У пользователя нет роли организатора");
  EXPECT_EQ(Stored(mine_.id), before);

  // Removing the same user twice is reported as an error the second time and not passed over in
  // silence.
  EXPECT_EQ(StaffError("DELETE", game + "/staff/" + Id(bob.id), "", alice_), "");
  EXPECT_EQ(StaffError("DELETE", game + "/staff/" + Id(bob.id), "", alice_),
            "Пользователь не входит в число организаторов игры");
  // One read, one change and one call addressed by team. Bob created that team himself, which
  // leaves him no right to it once he is off the list.
  for (const auto& [verb, path] : std::vector<std::pair<const char*, std::string>>{
           {"GET", game}, {"PUT", game + "/play"}, {"DELETE", "/api/teams/" + Id(foxes.id)}}) {
    // The verb is compared as a std::string, since comparing two const char pointers would compare
    // addresses.
    EXPECT_EQ(Json(http_.Do(verb, path, verb == std::string("GET") ? "" : "{}", {bob.auth})), kDenied) << path;
  }
  EXPECT_EQ(Listed(bob), std::vector<int64_t>{});
}

TEST_F(StaffTest, AnAdminDoesEverything) {
  Caller admin = NewCaller({"admin"});
  Caller helper = Organiser();
  // The table on a game the admin neither owns nor staffs. The statuses must be the ones an owner
  // gets, and the last call must really delete the game.
  auto answers = Each(admin, theirs_, helper);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(std::string(kGameCalls[i].verb) + " " + kGameCalls[i].path);
    EXPECT_EQ(answers[i].status, 200) << answers[i].body;
  }
  EXPECT_EQ(Stored(theirs_.id), "(no game)");
  // A missing game is told as missing to an admin.
  EXPECT_EQ(StaffError("GET", "/api/games/999999", "", admin), "Игра не найдена");
  // Other tests of the suite may have left games behind, so the test looks for one known key and
  // does not compare the whole list.
  const std::vector<int64_t> all = Listed(admin);
  EXPECT_NE(std::find(all.begin(), all.end(), mine_.id), all.end());
}

// The list holds the caller's own games, those it staffs and those from
// before owners were kept, which stay open to every organiser.
TEST_F(StaffTest, TheListAndTheGamesFromBefore) {
  // A second game of the rival, with Alice on its staff. Next to theirs_, which has the same owner
  // but not her, it shows that being staff is what puts a game on her list.
  Running staffed = NewRunning(http_, author_, rival_);
  EXPECT_EQ(StaffError("POST", "/api/games/" + Id(staffed.id) + "/staff", R"({"email":")" + EmailOf(alice_) + "\"}",
                       rival_),
            "");
  // As the server before owners inserted a game.
  platform::Context ctx;
  // The insert names no owner, which is how a game without one comes about. It goes straight to
  // the database because a game made through the interface belongs to its caller.
  auto old = pool_->Query(ctx,
                          "insert into games (name, description, start_at, scenario_id) "
                          "values ('Прежняя', '', now(), $1) returning id",
                          {pg::Int(mine_.scenario)});
  ASSERT_TRUE(old) << old.error().Message();
  const int64_t before = old->GetInt(0, 0);

  const std::vector<int64_t> listed = Listed(alice_);
  // One key for each way onto the list: no owner, staff, own game. The rival's other game must be
  // missing from it.
  for (int64_t id : {before, staffed.id, mine_.id}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end()) << id;
  }
  EXPECT_EQ(std::find(listed.begin(), listed.end(), theirs_.id), listed.end());
  // The list and the check on a single game must agree: whatever is listed can also be opened.
  for (const auto& g : listed) {
    SCOPED_TRACE(g);
    EXPECT_EQ(S(testing::Answer(http_, "GET", "/api/games/" + Id(g), "", {alice_.auth}).at("error")), "");
  }
  // Alice starts the game and the rival adds a team to it, so two organisers unrelated to it can
  // both run it. The 12-character password shows that the team was really created.
  EXPECT_EQ(StaffError("PUT", "/api/games/" + Id(before) + "/start", "{}", alice_), "");
  EXPECT_EQ(testing::AddTeam(http_, rival_, before, "Ежи").password.size(), 12u);
  // Nobody owns it, so only an admin chooses its staff.
  EXPECT_EQ(Json(http_.Do("POST", "/api/games/" + Id(before) + "/staff", R"({"email":"x@example.org"})",
                          {alice_.auth})),
            kDenied);
}

// With the default, role: the staff calls keep a list for later; the owner
// (or an admin) chooses it, and every organiser still runs every game.
class StaffRoleModeTest : public testing::StackSuite<StaffRoleModeTest>, protected StaffSuite {
 protected:
  HttpClient http_;
};

TEST_F(StaffRoleModeTest, RoleMatrixOfTheStaffCalls) {
  Caller author = NewCaller({"author"});
  Caller owner = NewCaller({"organizer"});
  Running g = NewRunning(http_, author, owner);
  Caller staffer = NewCaller({"organizer"});
  platform::Context ctx;
  // The role has to be in the stored row, or the owner's attempt to add this user would fail for a
  // reason the matrix does not test.
  ASSERT_TRUE(pool_->Exec(ctx, "update users set roles = '[\"organizer\"]' where id = $1", {pg::Int(staffer.id)}));
  auto email = pool_->Query(ctx, "select email from users where id = $1", {pg::Int(staffer.id)});
  ASSERT_TRUE(email);
  // The text has no {U}, so the user key passed is 0.
  const std::string add = Fill(R"({"email":"{E}"})", g, std::string(email->GetText(0, 0)), 0);
  const std::string game = "/api/games/" + Id(g.id);
  const std::string remove = game + "/staff/" + Id(staffer.id);

  enum Want { kDeny, kOk };
  struct Row {
    // `list` is the wanted outcome of reading the staff, `change` that of adding and removing.
    // They are separate because another organiser may read the list but not alter it.
    std::vector<std::string> roles;  // empty: the owner
    Want list, change;
  } rows[] = {
      {{"user"}, kDeny, kDeny},
      {{"organizer"}, kOk, kDeny},  // another organiser
      {{"author"}, kOk, kDeny},
      {{}, kOk, kOk},
      {{"admin"}, kOk, kOk},
  };
  // A caller who may change the list removes the user it has just added, so every row starts from
  // the same list.
  for (const auto& row : rows) {
    const std::string who = row.roles.empty() ? "owner" : row.roles.front();
    SCOPED_TRACE(who);
    // The empty row must use the caller who made the game, as a new one with the same role would
    // be another organiser. The other rows get a new user each.
    Caller c = row.roles.empty() ? owner : NewCaller(row.roles);
    auto list = http_.Do("GET", game + "/staff", "", {c.auth});
    auto added = http_.Do("POST", game + "/staff", add, {c.auth});
    if (row.list == kOk) {
      EXPECT_EQ(S(Json(list).at("error")), "") << list.body;
    } else {
      EXPECT_EQ(Json(list), kDenied);
    }
    if (row.change == kOk) {
      EXPECT_EQ(S(Json(added).at("error")), "") << added.body;
      auto removed = http_.Do("DELETE", remove, "", {c.auth});
      EXPECT_EQ(S(Json(removed).at("error")), "") << removed.body;
    } else {
      EXPECT_EQ(Json(added), kDenied);
      // The user is not on the list at this point, yet the answer is the refusal and not an error
      // about a missing entry: the right to change the list is checked first.
      EXPECT_EQ(Json(http_.Do("DELETE", remove, "", {c.auth})), kDenied);
    }
  }
  // Without a token the answer is 401, before any question of rights on the game.
  EXPECT_EQ(http_.Do("GET", game + "/staff").status, 401);
  EXPECT_EQ(http_.Do("POST", game + "/staff", add).status, 401);

  // The list kept changes nothing yet: another organiser runs the game.
  EXPECT_EQ(S(testing::Answer(http_, "POST", game + "/staff", add, {owner.auth}).at("error")), "");
  Caller other = NewCaller({"organizer"});
  // This caller is neither owner nor staff, and the staff list is no longer empty. In staff mode
  // the same call would be refused.
  EXPECT_EQ(S(testing::Answer(http_, "PUT", game + "/pause", "{}", {other.auth}).at("error")), "");
  auto stub = testing::Stub();
  grpc::ClientContext call;
  testing::Authorize(call, other.token);
  pb::GetGameStaffReq req;
  req.set_id(static_cast<int32_t>(g.id));
  pb::GetGameStaffRsp rsp;
  ASSERT_TRUE(stub->GetGameStaff(&call, req, &rsp).ok());
  EXPECT_EQ(rsp.error(), "");
  // The owner comes first and is marked as such, although no call added it; the added user
  // follows. The gRPC list has the same shape as the REST one in the staff mode test.
  ASSERT_EQ(rsp.staff_size(), 2);
  EXPECT_EQ(rsp.staff(0).user_id(), owner.id);
  EXPECT_TRUE(rsp.staff(0).owner());
  EXPECT_EQ(rsp.staff(1).user_id(), staffer.id);
  EXPECT_FALSE(rsp.staff(1).owner());
}

TEST(GameAccessSetting, AnyOtherValueEndsStartUp) {
  auto db = testing::TestDatabase::Create();
  auto env = testing::ServerEnv(db.Url());
  // A plausible but unknown value. The server must stop instead of falling back to a default,
  // since the setting decides who may act on a game.
  env["GAME_ACCESS"] = "owners";
  testing::ServerProcess server({.env = env});
  EXPECT_EQ(server.WaitExit(), 1);
  const std::string log = server.Log();
  // Searches for the message and does not match the whole log, so the test leaves the rest of the
  // line open. The message names the variable and quotes the value.
  EXPECT_NE(log.find(R"(GAME_ACCESS: invalid value "owners")"), std::string::npos) << log;
}

}  // namespace
}  // namespace hollowmark
