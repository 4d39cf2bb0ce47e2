// The organiser's game day against the real server, over REST and native
// gRPC: the board, the move log, strikes of moves and messages to teams.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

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
using testing::Caller;
using testing::HttpClient;
using testing::Json;
using testing::S;
using testing::Stub;
using Team = testing::TeamKey;

// Keys go into paths and queries as text, and the log and message answers carry them as JSON
// strings, so tests compare against this form too.
std::string Id(int64_t id) { return std::to_string(id); }

// The clues travel under the key "applications"; text and image are the same for every place, as
// these tests tell places apart by code and name.
json::object Place(const char* code, const char* name, bool hidden, json::array clues = {}, json::array doors = {},
                   json::array keys = {}) {
  return {{"code", code},          {"name", name},   {"text", "Текст"}, {"image", ""}, {"hidden", hidden},
          {"applications", clues}, {"doors", doors}, {"keys", keys}};
}
// The image name is derived from the clue's name: "Карта" gives "Карта.png".
json::object Clue(const char* name) { return {{"name", name}, {"image", std::string(name) + ".png"}}; }
// The code doubles as the door's name, and an empty key list leaves the door without conditions of
// its own.
json::object Door(const char* code) { return {{"code", code}, {"name", code}, {"keys", json::array{}}}; }

// A square with doors to a hidden cellar and a hidden attic: taking one
// closes the other.
std::vector<json::object> Town() {
  // 10, 20 and 50 can be entered at any time; 30 and 40 only through a door from 10. So 10, 30 are
  // two places, while 30 alone is a miss. 50 has no clue, so going there adds no row to
  // applications.
  return {
      Place("10", "Площадь", false, {Clue("Карта")}, {Door("30"), Door("40")}),
      Place("20", "Кафе", false, {Clue("Чек")}),
      Place("30", "Подвал", true, {Clue("Дневник")}),
      Place("40", "Чердак", true, {Clue("Ключ")}),
      Place("50", "Парк", false),
  };
}

// Each test gets its own game, so the teams, moves and messages it counts are its own. Most steps
// go through the server; Rows, Misses and MoveIds read the database directly, to check what is
// stored and not just what is answered.
class GameDayTest : public testing::StackSuite<GameDayTest> {
 protected:
  void SetUp() override {
    author_ = NewCaller({"author"});
    organiser_ = NewCaller({"organizer"});
    // Needs both callers above: the author publishes the scenario and the organiser opens the game
    // on it.
    game_ = NewGame();
  }

  // The body of a call that must succeed at the HTTP level.
  json::value Do(std::string_view verb, const std::string& path, const json::object& body = {},
                 const Caller* caller = nullptr) {
    // A null caller means the organiser. Domain errors also arrive in a successful HTTP answer, in
    // its "error" field, so callers still have to look there.
    return testing::Answer(http_, verb, path, verb == "GET" ? "" : json::serialize(body),
                           {(caller ? caller : &organiser_)->auth});
  }
  // An empty string means the call was accepted; otherwise this is the domain message, which the
  // tests compare word for word.
  std::string Error(std::string_view verb, const std::string& path, const json::object& body = {}) {
    return S(Do(verb, path, body).at("error"));
  }

  // Publishes a fresh scenario on each call, so two games never share one, and returns the key of
  // the game.
  int64_t NewGame(const std::vector<json::object>& places = Town()) {
    int64_t scenario = testing::PublishedScenario(http_, author_, places, "Город");
    return testing::NewGame(http_, organiser_, scenario, {.name = "День", .startAt = "2027-01-01T10:00:00Z"});
  }
  // Game 0 stands for the test's own game_; another key puts the team in a different game.
  Team NewTeam(const std::string& name, int64_t game = 0) {
    return testing::AddTeam(http_, organiser_, game ? game : game_, name);
  }
  // A wrong code is no error here: the server takes the move, answers "" and stores it as a miss.
  // The assertion ends only this helper, so after a failure Play goes on to the next code.
  void Move(const Team& team, const std::string& code) { ASSERT_EQ(testing::MoveOf(http_, team, code), "") << code; }
  void Play(const Team& team, const std::vector<std::string>& codes) {
    for (const auto& c : codes) Move(team, c);
  }
  // Reads as the team does, by password and without a token. The whole story is returned so that
  // two teams, or one team before and after a strike, can be compared in one go.
  json::value StoryOf(const Team& team) {
    auto r = Json(http_.Do("GET", "/api/teams/" + Id(team.id) + "/story?password=" + team.password));
    EXPECT_EQ(S(r.at("error")), "");
    return r.at("story");
  }
  // "name:status" of every clue row of the team.
  std::multiset<std::string> Rows(const Team& team) {
    // The query has no order, so a multiset makes the comparison independent of it while still
    // showing a clue that was stored twice.
    platform::Context ctx;
    auto rows = pool_->Query(ctx, "select name, status from applications where team_id = $1", {pg::Int(team.id)});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::multiset<std::string> out;
    // EXPECT_TRUE does not leave the function, so the loop itself has to skip a failed query.
    for (int r = 0; rows && r < rows->Count(); ++r) {
      out.insert(std::string(rows->GetText(r, 0)) + ":" + std::string(rows->GetText(r, 1)));
    }
    return out;
  }
  // Whether each move that counts missed, as stored, oldest first.
  std::vector<bool> Misses(const Team& team) {
    platform::Context ctx;
    // Struck moves are left out, which lets a team with a strike be compared to one that never
    // made the move.
    auto rows = pool_->Query(ctx, "select missed from actions where team_id = $1 and voided_at is null order by id",
                             {pg::Int(team.id)});
    std::vector<bool> out;
    for (int r = 0; rows && r < rows->Count(); ++r) out.push_back(rows->GetBool(r, 0));
    return out;
  }
  // The team's moves, oldest first, by key.
  std::vector<int64_t> MoveIds(const Team& team) {
    platform::Context ctx;
    // Struck moves are included, so an index taken before a strike still names the same move after
    // it. A move taken back is gone from the list.
    auto rows = pool_->Query(ctx, "select id from actions where team_id = $1 order by id", {pg::Int(team.id)});
    std::vector<int64_t> out;
    for (int r = 0; rows && r < rows->Count(); ++r) out.push_back(rows->GetInt(r, 0));
    return out;
  }
  // The move is named by team and key together, and the server refuses a pair that does not match.
  // An empty reason is allowed.
  std::string Void(const Team& team, int64_t action, const std::string& reason) {
    return Error("POST", "/api/teams/" + Id(team.id) + "/actions/" + Id(action) + "/void", {{"reason", reason}});
  }
  std::string Restore(const Team& team, int64_t action) {
    return Error("POST", "/api/teams/" + Id(team.id) + "/actions/" + Id(action) + "/restore");
  }
  // Rows come in the server's order, which the ranking test relies on; the array is not sorted
  // here.
  json::array Board(int64_t game = 0) {
    auto r = Do("GET", "/api/games/" + Id(game ? game : game_) + "/board");
    EXPECT_EQ(S(r.at("error")), "");
    return r.at("teams").as_array();
  }
  // The query brings its own question mark, as in "?limit=1"; an empty one asks for the first page
  // with the default limit.
  json::array Log(const std::string& query) {
    auto r = Do("GET", "/api/games/" + Id(game_) + "/actions" + query);
    EXPECT_EQ(S(r.at("error")), "");
    return r.at("actions").as_array();
  }

  HttpClient http_;
  Caller author_, organiser_;
  int64_t game_ = 0;
};

// The board's columns of a team that matter for its order, as one line.
std::string Standing(const json::value& t) {
  // Gives for example "Совы #1 places=2 misses=0 moves=2", so a failed comparison shows the whole
  // table at once.
  return S(t.at("name")) + " #" + std::to_string(t.at("rank").as_int64()) +
         " places=" + std::to_string(t.at("places").as_int64()) +
         " misses=" + std::to_string(t.at("misses").as_int64()) +
         " moves=" + std::to_string(t.at("moves").as_int64());
}

// The steps separate the ordering rules one by one: first misses among teams with no place, then
// time among teams with two places each, then a third place that outweighs an earlier finish.
TEST_F(GameDayTest, TheBoardRanksByPlacesThenTimeThenMisses) {
  Team owls = NewTeam("Совы"), foxes = NewTeam("Лисы"), moles = NewTeam("Кроты");
  auto standings = [&] {
    std::vector<std::string> out;
    for (const auto& t : Board()) out.push_back(Standing(t));
    return out;
  };
  // Nobody has moved: one rank for all, listed by key.
  EXPECT_EQ(standings(), (std::vector<std::string>{"Совы #1 places=0 misses=0 moves=0",
                                                   "Лисы #1 places=0 misses=0 moves=0",
                                                   "Кроты #1 places=0 misses=0 moves=0"}));
  auto fresh = Board()[0].as_object();
  // Times that do not exist yet are left out of the answer altogether, while the last code is
  // present and empty.
  for (const char* absent : {"lastMoveAt", "lastNewPlaceAt", "lockedUntil"}) EXPECT_FALSE(fresh.contains(absent));
  EXPECT_EQ(S(fresh.at("lastCode")), "");

  Move(moles, "99");  // a miss puts the moles behind
  Move(foxes, "20");
  EXPECT_EQ(standings(), (std::vector<std::string>{"Лисы #1 places=1 misses=0 moves=1",
                                                   "Совы #2 places=0 misses=0 moves=0",
                                                   "Кроты #3 places=0 misses=1 moves=1"}));
  Play(owls, {"10", "30"});
  Move(foxes, "50");  // two places each: the owls got there first
  // The second 20 is a move but neither a new place nor a miss. With the earlier 99 that makes
  // four moves, two places and one miss.
  Play(moles, {"20", "20", "50"});
  EXPECT_EQ(standings(), (std::vector<std::string>{"Совы #1 places=2 misses=0 moves=2",
                                                   "Лисы #2 places=2 misses=0 moves=2",
                                                   "Кроты #3 places=2 misses=1 moves=4"}));
  Move(foxes, "10");
  auto board = Board();
  EXPECT_EQ(Standing(board[0]), "Лисы #1 places=3 misses=0 moves=3");
  // A reference into the local board, which therefore has to outlive it; a row of a temporary
  // Board() could not be held this way.
  const json::object& owlsRow = board[1].as_object();
  EXPECT_EQ(owlsRow.at("id").as_int64(), owls.id);
  EXPECT_EQ(S(owlsRow.at("lastCode")), "30");
  EXPECT_EQ(S(owlsRow.at("lastPlaceName")), "Подвал");
  EXPECT_EQ(owlsRow.at("pendingApplications").as_int64(), 2);  // Карта, Дневник
  // The owls' last move, 30, was also their last new place, so both times come from the same move.
  EXPECT_EQ(owlsRow.at("lastMoveAt"), owlsRow.at("lastNewPlaceAt"));
  const json::object& molesRow = board[2].as_object();
  EXPECT_EQ(S(molesRow.at("lastPlaceName")), "Парк");
  // Handing out the map takes it off the pending count, from 2 to 1, without touching the owls'
  // rank.
  EXPECT_EQ(Error("POST", "/api/teams/" + Id(owls.id) + "/applications", {{"name", "Карта"}}), "");
  EXPECT_EQ(Board()[1].at("pendingApplications").as_int64(), 1);

  // Native gRPC gives the same board.
  auto stub = Stub();
  grpc::ClientContext ctx;
  testing::Authorize(ctx, organiser_.token);
  pb::GetGameBoardReq req;
  req.set_id(static_cast<int32_t>(game_));
  pb::GetGameBoardRsp rsp;
  ASSERT_TRUE(stub->GetGameBoard(&ctx, req, &rsp).ok());
  ASSERT_EQ(rsp.teams_size(), 3);
  EXPECT_EQ(rsp.teams(0).name(), "Лисы");
  EXPECT_EQ(rsp.teams(2).rank(), 3);
  EXPECT_EQ(rsp.teams(2).misses(), 1);
  EXPECT_TRUE(rsp.teams(2).has_last_move_at());
  EXPECT_FALSE(rsp.teams(2).has_locked_until());
  EXPECT_EQ(Error("GET", "/api/games/999999/board"), "Игра не найдена");

  // A lockout shows while it lasts.
  platform::Context db;
  // Set in the database directly, as this game has no need to be played into a lockout: one end
  // lies an hour ahead, the other a second back, and only the first may show.
  ASSERT_TRUE(pool_->Exec(db, "update teams set locked_until = now() + interval '1 hour' where id = $1",
                          {pg::Int(owls.id)}));
  ASSERT_TRUE(pool_->Exec(db, "update teams set locked_until = now() - interval '1 second' where id = $1",
                          {pg::Int(moles.id)}));
  // Looked up by team key, so these checks do not depend on the order of the board.
  std::map<int64_t, json::object> byTeam;
  for (const auto& t : Board()) byTeam[t.at("id").as_int64()] = t.as_object();
  EXPECT_TRUE(byTeam[owls.id].at("lockedUntil").is_string());
  EXPECT_FALSE(byTeam[moles.id].contains("lockedUntil"));
  EXPECT_FALSE(byTeam[foxes.id].contains("lockedUntil"));
}

TEST_F(GameDayTest, TheLogPagesAndKeepsStruckMoves) {
  Team owls = NewTeam("Совы"), foxes = NewTeam("Лисы");
  Move(owls, "10");
  Move(foxes, "30");  // hidden, no door behind the foxes: a miss
  Move(owls, "30");
  // Keys grow over the whole game, not per team: the foxes' move lies between the owls' two, which
  // the paging checks below use.
  auto ids = MoveIds(owls);
  int64_t fox = MoveIds(foxes)[0];
  auto all = Log("");
  ASSERT_EQ(all.size(), 3u);
  // A struck move has no place code or name, so its line keeps the bare separators: "Совы 10 ->
  // struck: ...", with three spaces after the arrow.
  auto line = [](const json::value& a) {
    std::string s = S(a.at("teamName")) + " " + S(a.at("code")) + " -> " + S(a.at("placeCode")) + " " +
                    S(a.at("placeName")) + (a.at("missed").as_bool() ? " (miss)" : "");
    if (a.as_object().contains("voidedAt")) s += " struck: " + S(a.at("voidReason"));
    return s;
  };
  std::vector<std::string> lines;
  for (const auto& a : all) lines.push_back(line(a));
  EXPECT_EQ(lines, (std::vector<std::string>{"Совы 10 -> 10 Площадь", "Лисы 30 -> 30 Не найдено (miss)",
                                             "Совы 30 -> 30 Подвал"}));
  EXPECT_EQ(S(all[1].at("id")), Id(fox));  // int64 as a string
  EXPECT_EQ(all[1].at("teamId").as_int64(), foxes.id);
  EXPECT_FALSE(all[0].as_object().contains("voidedAt"));

  // Struck, a move stays in the log with when and why; what follows it is
  // read from the story as it stands now.
  ASSERT_EQ(Void(owls, ids[0], "  Код подсказали  "), "");
  lines.clear();
  for (const auto& a : Log("")) lines.push_back(line(a));
  EXPECT_EQ(lines, (std::vector<std::string>{"Совы 10 ->   struck: Код подсказали",
                                             "Лисы 30 -> 30 Не найдено (miss)", "Совы 30 -> 30 Не найдено (miss)"}));
  EXPECT_TRUE(Log("")[0].at("voidedAt").is_string());

  // Paging by key; a limit of 0 means 100, more than 1000 is cut to 1000.
  EXPECT_EQ(Log("?afterId=" + Id(fox)).size(), 1u);
  // afterId is exclusive: after the owls' first move comes the foxes', and after the last move
  // there is nothing.
  EXPECT_EQ(S(Log("?afterId=" + Id(ids[0]) + "&limit=1").at(0).at("id")), Id(fox));
  EXPECT_TRUE(Log("?afterId=" + Id(ids[1])).empty());
  platform::Context ctx;
  // Inserted in bulk to get past the largest page: 3 played moves and 1100 rows make 1103.
  // clock_timestamp() moves on within the statement, where now() would give all rows one time.
  ASSERT_TRUE(pool_->Exec(ctx,
                          "insert into actions (code, team_id, created_at) "
                          "select 'x' || g, $1, clock_timestamp() from generate_series(1, 1100) g",
                          {pg::Int(foxes.id)}));
  const std::pair<std::string, size_t> pages[] = {
      {"", 100}, {"?limit=0", 100}, {"?limit=1", 1}, {"?limit=1000", 1000}, {"?limit=1001", 1000}};
  for (const auto& [query, size] : pages) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Log(query).size(), size);
  }
  // Starting after the three played moves leaves x1 to x1100. The limit of 1001 is cut to 1000, so
  // the page ends at x1000.
  auto last = Log("?afterId=" + Id(ids[1]) + "&limit=1001");
  ASSERT_EQ(last.size(), 1000u);
  EXPECT_EQ(S(last.back().at("code")), "x1000");
  EXPECT_EQ(S(last.back().at("placeName")), "Не найдено");
  EXPECT_EQ(Error("GET", "/api/games/999999/actions"), "Игра не найдена");
}

TEST_F(GameDayTest, StrikingAMiddleMoveIsAsIfItHadNeverBeenMade) {
  // The owls take the cellar's door, which closes the attic's; the twins
  // never did and so reach the attic.
  Team owls = NewTeam("Совы"), twins = NewTeam("Близнецы");
  // Coming back to 10 does not reopen the attic once the cellar was taken, so the fourth move is a
  // miss.
  Play(owls, {"10", "30", "10", "40"});
  // The owls' moves without their 30. The repeated 10 has to stay, or the two stories could not be
  // equal after the strike.
  Play(twins, {"10", "10", "40"});
  // Kept to compare after the restore. The map is handed out in between, so the comparison also
  // requires that a clue's status leaves the story alone.
  const json::value played = StoryOf(owls);
  EXPECT_EQ(S(played.at("places").at(3).at("name")), "Не найдено");
  ASSERT_EQ(Error("POST", "/api/teams/" + Id(owls.id) + "/applications", {{"name", "Карта"}}), "");
  // 10 was visited twice but gave its clue once.
  EXPECT_EQ(Rows(owls), (std::multiset<std::string>{"Карта:done", "Дневник:need"}));
  auto ids = MoveIds(owls);

  // Struck over native gRPC.
  auto stub = Stub();
  {
    // A client context serves a single call, so it gets a scope of its own.
    grpc::ClientContext ctx;
    testing::Authorize(ctx, organiser_.token);
    pb::VoidTeamActionReq req;
    req.set_id(owls.id);
    // The second move, 30, the one that closed the attic.
    req.set_action_id(ids[1]);
    req.set_reason("Подсмотрели");
    pb::VoidTeamActionRsp rsp;
    ASSERT_TRUE(stub->VoidTeamAction(&ctx, req, &rsp).ok());
    EXPECT_EQ(rsp.error(), "");
  }
  EXPECT_EQ(StoryOf(owls), StoryOf(twins));
  // The cellar's waiting clue goes, the attic's comes, the handed-out map stays.
  EXPECT_EQ(Rows(owls), (std::multiset<std::string>{"Карта:done", "Ключ:need"}));
  EXPECT_EQ(Rows(twins), (std::multiset<std::string>{"Карта:need", "Ключ:need"}));
  // The attic's move misses no more, as the twins' never did.
  EXPECT_EQ(Misses(owls), Misses(twins));
  auto game = Do("GET", "/api/games/" + Id(game_)).at("game");
  std::map<int64_t, int64_t> counts;
  for (const auto& t : game.at("teams").as_array()) counts[t.at("id").as_int64()] = t.at("actionsCount").as_int64();
  // Four moves were made and one is struck; the game's count and the board's both leave it out.
  EXPECT_EQ(counts[owls.id], 3);
  EXPECT_EQ(Board()[0].at("moves").as_int64(), 3);

  // Restored over REST: everything as it was.
  EXPECT_EQ(Void(owls, ids[1], ""), "Ход уже отменён");
  ASSERT_EQ(Restore(owls, ids[1]), "");
  EXPECT_EQ(StoryOf(owls), played);
  // The attic's move is a miss again: the flag is worked out anew for later moves on a restore as
  // well as on a strike.
  EXPECT_EQ(Misses(owls), (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(Rows(owls), (std::multiset<std::string>{"Карта:done", "Дневник:need"}));
  EXPECT_EQ(Restore(owls, ids[1]), "Ход не отменён");

  // A take-back takes the last move that counts, the struck one staying struck.
  ASSERT_EQ(Void(owls, ids[3], ""), "");
  // With the fourth move struck, the last one that counts is the third, the second visit to 10. It
  // is deleted, while the struck row stays, leaving 10 and 30 in the story.
  ASSERT_EQ(S(Do("DELETE", "/api/teams/" + Id(owls.id) + "/last-actions", {}, &author_).at("error")), "");
  EXPECT_EQ(MoveIds(owls), (std::vector<int64_t>{ids[0], ids[1], ids[3]}));
  EXPECT_EQ(StoryOf(owls).at("places").as_array().size(), 2u);

  // Errors: another team's move, no such move, a reason too long.
  EXPECT_EQ(Void(owls, MoveIds(twins)[0], ""), "Ход не найден");
  EXPECT_EQ(Void(owls, 999999999, ""), "Ход не найден");
  EXPECT_EQ(Restore(twins, ids[3]), "Ход не найден");
  std::string reason;
  // Each "ж" takes two bytes in UTF-8, so 500 of them are 1000 bytes: the limit counts characters.
  // The refused 501 must leave the move unstruck, or the next call would answer that it is struck
  // already.
  for (int i = 0; i < 500; ++i) reason += "ж";
  EXPECT_EQ(Void(owls, ids[0], reason + "ж"), "Причина отмены слишком длинная");
  EXPECT_EQ(Void(owls, ids[0], reason), "");
  // The log starts with the oldest move, so a page of one is the move just struck.
  EXPECT_EQ(S(Log("?limit=1").at(0).at("voidReason")), reason);
}

TEST_F(GameDayTest, AStruckMissCountsNoMoreTowardsTheGuessLimit) {
  // Two misses within an hour lock the team for an hour, long enough that no time limit runs out
  // during the test.
  ASSERT_EQ(Error("PUT", "/api/games/" + Id(game_) + "/rules",
                  {{"rules", {{"maxMisses", 2}, {"missWindowSeconds", 3600}, {"lockoutSeconds", 3600}}}}),
            "");
  Team owls = NewTeam("Совы");
  Move(owls, "98");
  ASSERT_EQ(Void(owls, MoveIds(owls)[0], "опечатка"), "");
  Move(owls, "99");  // the second miss, but one of them struck
  EXPECT_FALSE(Board()[0].as_object().contains("lockedUntil"));
  // 98 is struck, so 99 and 97 are the two misses that reach the limit.
  Move(owls, "97");
  EXPECT_TRUE(Board()[0].at("lockedUntil").is_string());
}

// The test holds the team's row itself to line up a move and a strike behind it, then lets go and
// checks the outcome against a team that never saw the café.
TEST_F(GameDayTest, StrikesWaitForTheTeamsLockAsMovesDo) {
  // The owls stop at the café first; striking it while they go down to the
  // cellar must leave the rows of a team that went 10, 30.
  Team owls = NewTeam("Совы"), twins = NewTeam("Близнецы");
  Play(owls, {"20", "10"});
  Play(twins, {"10", "30"});
  const int64_t cafe = MoveIds(owls)[0];

  platform::Context ctx;
  auto holder = pool_->Begin(ctx);
  ASSERT_TRUE(holder);
  // The row lock lasts until the commit below; until then the move cannot go through.
  ASSERT_TRUE(holder->Query(ctx, "select id from teams where id = $1 for update", {pg::Int(owls.id)}));
  // This thread uses http_ until it is joined, so the strikes meanwhile go through clients of
  // their own.
  std::thread move([&] { Move(owls, "30"); });
  // Without this wait a strike could get to the server before the move and the order under test
  // would be left to chance.
  ASSERT_TRUE(testing::WaitForLockWaiters(*pool_, 1));
  // A strike waits behind the move: on this server at the team's turn, so
  // that it takes no connection of the pool to wait; one whose deadline
  // passes meanwhile ends with it.
  HttpClient late;
  // "300m" is 300 milliseconds in gRPC's timeout notation. The row is still held, so the deadline
  // must pass, which REST reports as 504.
  EXPECT_EQ(late.Do("POST", "/api/teams/" + Id(owls.id) + "/actions/" + Id(cafe) + "/void", "{}",
                    {organiser_.auth, "Grpc-Timeout: 300m"})
                .status,
            504);
  EXPECT_TRUE(testing::WaitForLockWaiters(*pool_, 1));
  // Starts as something other than "", so a strike that never answered cannot pass for an accepted
  // one.
  std::string struck = "not yet";
  std::thread strike([&] {
    HttpClient http;
    auto r = http.Do("POST", "/api/teams/" + Id(owls.id) + "/actions/" + Id(cafe) + "/void", "{}",
                     {organiser_.auth});
    // An HTTP failure puts its body here, so the comparison below shows what went wrong.
    struck = r.status == 200 ? S(Json(r).at("error")) : r.body;
  });
  // Releases the row. Both threads must be joined before struck and the stored rows are read.
  ASSERT_TRUE(holder->Commit(ctx));
  move.join();
  strike.join();
  EXPECT_EQ(struck, "");
  EXPECT_EQ(StoryOf(owls), StoryOf(twins));
  EXPECT_EQ(Rows(owls), Rows(twins));
  // Also spelled out, so that two equally wrong teams would not pass: the café's "Чек" is gone and
  // both later clues are waiting.
  EXPECT_EQ(Rows(owls), (std::multiset<std::string>{"Карта:need", "Дневник:need"}));
}

TEST_F(GameDayTest, MessagesReachTheirTeams) {
  Team owls = NewTeam("Совы"), foxes = NewTeam("Лисы");
  // Plays in a second game, to check that messages to a whole game stop at its border and that its
  // key is refused in the first one.
  Team stranger = NewTeam("Чужие", NewGame());
  // Team 0 addresses the whole game; any other key a single team of it.
  auto send = [&](int64_t team, const std::string& text) {
    return Do("POST", "/api/games/" + Id(game_) + "/messages", {{"teamId", team}, {"text", text}});
  };
  // The password is already in the query string, so a further parameter has to start with "&".
  auto read = [&](const Team& t, const std::string& query = "") {
    auto r = Json(http_.Do("GET", "/api/teams/" + Id(t.id) + "/messages?password=" + t.password + query));
    std::vector<std::string> out;
    for (const auto& m : r.at("messages").as_array()) out.push_back(S(m.at("text")));
    return out;
  };
  auto first = send(0, "  Улица Мира закрыта \n");
  EXPECT_EQ(S(first.at("error")), "");
  ASSERT_EQ(S(send(owls.id, "Совы, на финиш").at("error")), "");
  ASSERT_EQ(S(send(foxes.id, "Лисы, подсказка у кафе").at("error")), "");

  EXPECT_EQ(read(owls), (std::vector<std::string>{"Улица Мира закрыта", "Совы, на финиш"}));
  // afterId leaves out the message it names, so the foxes see only their own and neither the
  // general one nor the owls'.
  EXPECT_EQ(read(foxes, "&afterId=" + S(first.at("id"))), std::vector<std::string>{"Лисы, подсказка у кафе"});
  EXPECT_EQ(read(stranger), std::vector<std::string>{});
  auto all = Do("GET", "/api/games/" + Id(game_) + "/messages").at("messages").as_array();
  ASSERT_EQ(all.size(), 3u);
  // The organiser's list keeps the address: 0 for a message to all, else the team's key.
  EXPECT_EQ(all[0].at("teamId").as_int64(), 0);
  EXPECT_EQ(all[2].at("teamId").as_int64(), foxes.id);
  EXPECT_TRUE(all[2].at("createdAt").is_string());

  // A wrong password answers exactly as a missing team does.
  std::string missing = http_.Do("GET", "/api/teams/999999/messages?password=" + owls.password).body;
  EXPECT_EQ(json::parse(missing), json::parse(R"({"error":"Команда не найдена","messages":[]})"));
  // Bodies are compared as raw text, so a caller without the right password cannot tell from the
  // answer whether the team exists.
  EXPECT_EQ(http_.Do("GET", "/api/teams/" + Id(owls.id) + "/messages?password=" + foxes.password).body, missing);
  EXPECT_EQ(http_.Do("GET", "/api/teams/" + Id(owls.id) + "/messages").body, missing);

  std::string longest;
  // 2000 Cyrillic letters are 4000 bytes, so this too is a limit in characters. It applies after
  // trimming: the last case sends 2002 characters and is accepted, while 2001 letters are refused.
  for (int i = 0; i < 2000; ++i) longest += "ы";
  const std::pair<std::pair<int64_t, std::string>, std::string> cases[] = {
      {{0, " \t\n "}, "Пустое сообщение"},
      {{0, ""}, "Пустое сообщение"},
      {{0, longest + "ы"}, "Сообщение слишком длинное"},
      {{stranger.id, "x"}, "Команда не найдена"},
      {{999999, "x"}, "Команда не найдена"},
      {{0, " " + longest + " "}, ""},
  };
  for (const auto& [message, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(S(send(message.first, message.second).at("error")), error);
  }
  // The last case went to the whole game, so the foxes get it, without the spaces around it.
  EXPECT_EQ(read(foxes).back(), longest);
  EXPECT_EQ(S(Do("POST", "/api/games/999999/messages", {{"text", "x"}}).at("error")), "Игра не найдена");
  EXPECT_EQ(S(Do("GET", "/api/games/999999/messages").at("error")), "Игра не найдена");

  // Native gRPC: a team reads with its password, no token.
  auto stub = Stub();
  grpc::ClientContext ctx;
  pb::GetTeamMessagesReq req;
  req.set_id(owls.id);
  req.set_password(owls.password);
  // The key arrives as a JSON string and has to be parsed. Reading after it skips the first
  // general message and leaves two for the owls: their own and the longest one.
  req.set_after_id(first.at("id").is_string() ? std::stoll(S(first.at("id"))) : 0);
  pb::GetTeamMessagesRsp rsp;
  ASSERT_TRUE(stub->GetTeamMessages(&ctx, req, &rsp).ok());
  ASSERT_EQ(rsp.messages_size(), 2);
  EXPECT_EQ(rsp.messages(0).text(), "Совы, на финиш");
  EXPECT_EQ(rsp.messages(0).team_id(), owls.id);
}

// Every organiser call is tried with every set of roles, then without a token, which must give 401
// and not 403.
TEST_F(GameDayTest, RoleMatrix) {
  // Missing keys: a caller who passes the role check gets a domain answer.
  struct Call {
    const char* verb;
    const char* path;
    const char* body;
  };
  const Call calls[] = {
      {"GET", "/api/games/999999/board", ""},
      {"GET", "/api/games/999999/actions", ""},
      {"POST", "/api/teams/999999/actions/1/void", R"({"reason":"x"})"},
      {"POST", "/api/teams/999999/actions/1/restore", "{}"},
      {"POST", "/api/games/999999/messages", R"({"text":"x"})"},
      {"GET", "/api/games/999999/messages", ""},
  };
  // The flag says whether the roles may pass. One sufficient role is enough, as the last pair
  // shows; author alone is not.
  const std::pair<std::vector<std::string>, bool> callers[] = {
      {{"user"}, false}, {{"author"}, false}, {{"organizer"}, true}, {{"admin"}, true}, {{"user", "organizer"}, true}};
  for (const auto& [roles, allowed] : callers) {
    Caller c = NewCaller(roles);
    for (const auto& [verb, path, body] : calls) {
      SCOPED_TRACE(std::string(verb) + " " + path + " as " + roles.back());
      auto r = http_.Do(verb, path, body, {c.auth});
      if (allowed) {
        // The keys do not exist, but that is a domain error inside a 200 answer; only the role
        // check gives another status.
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        EXPECT_EQ(r.status, 403);
        // 7 is gRPC's numeric code for PERMISSION_DENIED, which the REST side passes on in the
        // body.
        EXPECT_EQ(Json(r), json::parse(R"({"code":7,"message":"permission denied","details":[]})"));
      }
    }
  }
  for (const auto& [verb, path, body] : calls) EXPECT_EQ(http_.Do(verb, path, body).status, 401) << path;
  // A team's messages need no token, only its password.
  EXPECT_EQ(S(Json(http_.Do("GET", "/api/teams/999999/messages?password=x")).at("error")), "Команда не найдена");
  auto stub = Stub();
  grpc::ClientContext ctx;
  testing::Authorize(ctx, NewCaller({"author"}).token);
  // Left empty: the refusal has to come from the role alone, whatever game is asked for.
  pb::GetGameBoardReq req;
  pb::GetGameBoardRsp rsp;
  grpc::Status denied = stub->GetGameBoard(&ctx, req, &rsp);
  EXPECT_EQ(denied.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error_message(), "permission denied");
}

}  // namespace
}  // namespace hollowmark
