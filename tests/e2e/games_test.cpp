// Running and playing games over REST, against the real server and the test
// stack: an author writes and publishes a scenario, an organiser runs a game of
// it, teams play it with their passwords.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <boost/json.hpp>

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

// Passed to the server as FILE_PREFIX_DOMAIN. The tests expect it in front of scenario and place
// images, while clue images come back exactly as stored.
constexpr char kDomain[] = "http://files.test/";

using testing::Json;
using testing::S;
std::string Id(int64_t id) { return std::to_string(id); }

// Seconds since the epoch of an RFC 3339 time in UTC ("...Z").
double Seconds(const std::string& t) {
  // strptime stops at the end of the whole seconds, so a fraction is added separately below.
  // timegm reads the fields as UTC; mktime would shift the result by the local zone.
  std::tm tm{};
  EXPECT_NE(strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << t;
  double s = static_cast<double>(timegm(&tm));
  // The length leaves out the closing "Z". In "2026-12-21T09:00:00.5Z" the dot is at 19 of 22
  // characters, so two are taken, ".5", and "0.5" is parsed.
  if (auto dot = t.find('.'); dot != std::string::npos) s += std::stod("0" + t.substr(dot, t.size() - dot - 1));
  return s;
}
// Wall-clock time on the same scale as Seconds(), so the two can be compared directly.
double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// One place of a team story: "code:name[clues](doors)".
std::string Summary(const json::value& place) {
  // Clues and doors keep the order of the answer, so comparing two summaries also checks order. A
  // place with one clue and one open door reads "10:Площадь[Карта](30)", one with neither
  // "50:Парк[]()".
  std::string out = S(place.at("code")) + ":" + S(place.at("name")) + "[";
  const char* sep = "";
  for (const auto& a : place.at("applications").as_array()) out += sep + S(a.at("name")), sep = ",";
  out += "](";
  sep = "";
  for (const auto& d : place.at("doors").as_array()) out += sep + S(d.at("code")), sep = ",";
  return out + ")";
}

// The helpers go through the REST API, except Count, which reads the server's database through the
// suite's pool_. Tests therefore check both what a caller is told and what was really stored.
class GamesTest : public testing::StackSuite<GamesTest> {
 public:
  static testing::ServerStack::Env Settings() { return {{"FILE_PREFIX_DOMAIN", kDomain}}; }

 protected:
  using Caller = testing::Caller;

  // A call that must succeed at the HTTP level; its JSON body.
  json::value Do(std::string_view verb, const std::string& path, const std::string& body = {},
                 const std::vector<std::string>& headers = {}) {
    return testing::Answer(http_, verb, path, body, headers);
  }
  // The `error` text of a call that must succeed at the HTTP level.
  std::string Error(std::string_view verb, const std::string& path, const std::string& body = {},
                    const std::vector<std::string>& headers = {}) {
    // A refusal by the game rules still comes with HTTP 200 and its text in `error`, so a result
    // of "" is what the tests read as success.
    return S(Do(verb, path, body, headers).at("error"));
  }

  // A published scenario whose places come in the order given.
  int64_t PublishedScenario(const Caller& author, const std::vector<json::object>& places) {
    return testing::PublishedScenario(http_, author, places);
  }
  // startAt is left to the shared helper's default; OrganiserRunsAGameThroughItsStates expects it
  // to read back as 2026-12-20T18:30:00Z, so changing that default breaks the test.
  int64_t NewGame(const Caller& organiser, int64_t scenarioId, const std::string& name = "Игра") {
    return testing::NewGame(http_, organiser, scenarioId, {.name = name, .description = "Вечер"});
  }
  using Team = testing::TeamKey;
  Team NewTeam(const Caller& organiser, int64_t gameId, const std::string& name) {
    return testing::AddTeam(http_, organiser, gameId, name);
  }
  // Returns the move's `error` text, "" when it was accepted. A thread passes its own client here
  // so that it doesn't share http_ with the others.
  std::string Move(const Team& team, const std::string& code, HttpClient* http = nullptr) {
    return testing::MoveOf(http ? *http : http_, team, code);
  }
  // Gives back the raw response, because the wrong-password test compares whole bodies and not
  // just parsed fields.
  HttpResponse Story(int64_t teamId, const std::string& password) {
    std::string query;
    // Each byte is percent-encoded, so a password can hold any character without breaking the
    // query: 'a' becomes "%61". The unsigned type matters, since a negative char would be widened
    // and print more than two digits; hex has room for "%", two digits and the terminator.
    for (unsigned char c : password) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      query += hex;
    }
    return http_.Do("GET", "/api/teams/" + Id(teamId) + "/story?password=" + query);
  }
  // Reads the story as the team itself would, with its own password, and returns one Summary per
  // place in the order of the moves.
  std::vector<std::string> StoryOf(const Team& team) {
    auto r = Json(Story(team.id, team.password));
    EXPECT_EQ(S(r.at("error")), "");
    std::vector<std::string> out;
    for (const auto& p : r.at("story").at("places").as_array()) out.push_back(Summary(p));
    return out;
  }
  // The game's teams by key, as GetGame lists them.
  std::map<int64_t, json::object> TeamsOf(const Caller& organiser, int64_t gameId) {
    auto g = Do("GET", "/api/games/" + Id(gameId), {}, {organiser.auth});
    EXPECT_EQ(S(g.at("error")), "");
    std::map<int64_t, json::object> out;
    // Keyed by id so that tests don't depend on the list's newest-first order. Looking up a
    // deleted team with [] yields an empty object, and at() on that throws.
    for (const auto& t : g.at("game").at("teams").as_array()) out[t.at("id").as_int64()] = t.as_object();
    return out;
  }
  // A multiset keeps repeats, so a clue listed twice for a team makes a comparison fail where a
  // set would hide it.
  static std::multiset<std::string> ClueNames(const json::object& team) {
    std::multiset<std::string> out;
    for (const auto& a : team.at("applications").as_array()) out.insert(S(a.at("name")));
    return out;
  }
  // The statement must take the team's id as $1 and return a single count. A failed query is
  // reported and gives -1, which no real count can equal.
  int64_t Count(const std::string& sql, int64_t teamId) {
    platform::Context ctx;
    auto rows = pool_->Query(ctx, sql, {pg::Int(teamId)});
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? rows->GetInt(0, 0) : -1;
  }

  HttpClient http_;
};

// Builds a place in the form an author submits it. The default text ends in a bracketed door code,
// the kind of mark that is cut from what a team reads.
json::object Place(std::string code, std::string name, bool hidden, json::array clues, json::array keys,
                   json::array doors, std::string text = "Ищите дальше ([30])", std::string image = "") {
  return {{"code", code},   {"name", name},   {"text", text}, {"image", image}, {"hidden", hidden},
          {"applications", clues}, {"doors", doors}, {"keys", keys}};
}
json::object Clue(const char* name, const char* image) { return {{"name", name}, {"image", image}}; }
json::object KeyOf(const char* name) { return {{"name", name}}; }
json::object DoorTo(const char* code, const char* name, json::array keys) {
  return {{"code", code}, {"name", name}, {"keys", keys}};
}

// The five places of the story engine's worked examples.
std::vector<json::object> ExamplePlaces() {
  // The data forms a chain: 10 holds the key Фонарь that its own door to 30 asks for, and 30 holds
  // Лестница, asked for by the door from 10 to 40. Places 30 and 40 are hidden. Карта lies in both
  // 10 and 20, which lets the tests see that a clue is shown once only. Changing any of this
  // changes the expected stories in several tests.
  return {
      Place("10", "Площадь", false, {Clue("Карта", "map.png")}, {KeyOf("Фонарь")},
            {DoorTo("30", "Подвал", {KeyOf("Фонарь")}), DoorTo("40", "Чердак", {KeyOf("Лестница")})},
            "Иди в подвал ([30])", "square.png"),
      Place("20", "Кафе", false, {Clue("Карта", "map.png"), Clue("Чек", "receipt.png")}, {}, {}),
      Place("30", "Подвал", true, {Clue("Дневник", "diary.png")}, {KeyOf("Лестница")}, {}),
      Place("40", "Чердак", true, {}, {}, {}),
      Place("50", "Парк", false, {}, {}, {}),
  };
}

TEST_F(GamesTest, OrganiserRunsAGameThroughItsStates) {
  Caller author = NewCaller({"author"}), organiser = NewCaller({"organizer"});
  int64_t scenario = PublishedScenario(author, ExamplePlaces());
  // Other games may already be in the list, so the later check compares against this size instead
  // of a fixed number.
  size_t gamesBefore = Do("GET", "/api/games", {}, {organiser.auth}).at("games").as_array().size();

  // startAt is required, even of an admin; nothing is created without it.
  for (const Caller& c : {organiser, NewCaller({"admin"})}) {
    auto r = http_.Do("POST", "/api/games", R"({"name":"x","scenarioId":)" + Id(scenario) + "}", {c.auth});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json(r), json::parse(R"({"code":3,"message":"startAt must not be nil","details":[]})"));
  }
  int64_t game = NewGame(organiser, scenario);
  std::string base = "/api/games/" + Id(game);
  // An edit needs the same fields as a creation, so a body with the name alone is turned down
  // before anything changes.
  EXPECT_EQ(http_.Do("PUT", base, R"({"name":"x"})", {organiser.auth}).status, 400);

  auto list = Do("GET", "/api/games", {}, {organiser.auth}).at("games").as_array();
  ASSERT_EQ(list.size(), gamesBefore + 1);
  const auto& listed = list[0].as_object();  // newest first
  EXPECT_EQ(listed.at("id").as_int64(), game);
  EXPECT_EQ(S(listed.at("status")), "draft");
  EXPECT_EQ(S(listed.at("startAt")), "2026-12-20T18:30:00Z");
  // The list leaves the scenario out as null; the single-game answer further down carries it.
  EXPECT_TRUE(listed.at("scenario").is_null());
  EXPECT_EQ(listed.at("teams"), json::array());
  // A time that is not set is missing from the object altogether, not sent as null, which is why
  // these checks use contains().
  EXPECT_FALSE(listed.contains("startedAt"));
  EXPECT_FALSE(listed.contains("endedAt"));

  // Teams get generated passwords, which the organiser sees with the game.
  Team owls = NewTeam(organiser, game, "Совы"), foxes = NewTeam(organiser, game, "Лисы");
  for (const Team& t : {owls, foxes}) {
    EXPECT_EQ(t.password.size(), 12u);
    EXPECT_TRUE(std::all_of(t.password.begin(), t.password.end(), [](char c) { return std::isalnum(c); }))
        << t.password;
  }
  EXPECT_NE(owls.password, foxes.password);
  // The single-game answer names the scenario and its image but leaves the story null, so the
  // organiser's view doesn't carry the places. The author's createdAt comes as the year-1 zero
  // time.
  auto full = Do("GET", base, {}, {organiser.auth}).at("game");
  EXPECT_EQ(S(full.at("scenario").at("name")), "Тайна");
  EXPECT_EQ(S(full.at("scenario").at("image")), std::string(kDomain) + "question.png");
  EXPECT_TRUE(full.at("scenario").at("story").is_null());
  EXPECT_EQ(S(full.at("scenario").at("author").at("createdAt")), "0001-01-01T00:00:00Z");
  const auto& teams = full.at("teams").as_array();
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(S(teams[0].at("name")), "Лисы");  // newest first
  EXPECT_EQ(S(teams[0].at("password")), foxes.password);
  EXPECT_EQ(S(teams[1].at("password")), owls.password);
  EXPECT_EQ(teams[1].at("actionsCount").as_int64(), 0);
  EXPECT_EQ(teams[1].at("applications"), json::array());

  // draft -> run -> pause -> run -> finish -> draft, the times as each step leaves them.
  auto state = [&] { return Do("GET", base, {}, {organiser.auth}).at("game").as_object(); };
  // Taken before the start call, so that the recorded start can be checked against the middle of
  // the interval the call ran in.
  double before = Now();
  EXPECT_EQ(Error("PUT", base + "/start", "{}", {organiser.auth}), "");
  auto run = state();
  EXPECT_EQ(S(run.at("status")), "run");
  std::string started = S(run.at("startedAt"));
  // The five seconds allow for a slow call and for the server's clock differing a little. With
  // before = 100 and now = 100.4 the middle is 100.2, and a start from 95.2 to 105.2 passes.
  EXPECT_NEAR(Seconds(started), (before + Now()) / 2, 5);
  EXPECT_FALSE(run.contains("endedAt"));
  EXPECT_EQ(Error("PUT", base + "/pause", "{}", {organiser.auth}), "");
  EXPECT_EQ(S(state().at("status")), "pause");
  EXPECT_EQ(S(state().at("startedAt")), started);
  EXPECT_EQ(Error("PUT", base + "/play", "{}", {organiser.auth}), "");
  EXPECT_EQ(S(state().at("status")), "run");
  EXPECT_EQ(S(state().at("startedAt")), started);  // play keeps the first start
  EXPECT_EQ(Error("PUT", base + "/finish", "{}", {organiser.auth}), "");
  auto finished = state();
  EXPECT_EQ(S(finished.at("status")), "finish");
  EXPECT_EQ(S(finished.at("startedAt")), started);
  // Greater or equal, since a game may finish within the same clock reading it started in.
  EXPECT_GE(Seconds(S(finished.at("endedAt"))), Seconds(started));
  // A team still reads its game, with the times, but sees no other team.
  auto seen = Json(Story(owls.id, owls.password)).at("game");
  EXPECT_EQ(S(seen.at("status")), "finish");
  EXPECT_EQ(S(seen.at("startedAt")), started);
  EXPECT_TRUE(seen.at("endedAt").is_string());
  EXPECT_TRUE(seen.at("scenario").is_null());
  EXPECT_EQ(seen.at("teams"), json::array());
  EXPECT_EQ(Error("PUT", base + "/reset", "{}", {organiser.auth}), "");
  auto reset = state();
  EXPECT_EQ(S(reset.at("status")), "draft");
  EXPECT_FALSE(reset.contains("startedAt"));
  EXPECT_FALSE(reset.contains("endedAt"));
  EXPECT_EQ(reset.at("teams").as_array().size(), 2u);  // a reset keeps the teams

  // Edits, and the not-found answers of missing keys.
  EXPECT_EQ(Error("PUT", base,
                  json::serialize(json::object{{"name", "Игра 2"}, {"description", ""},
                                               {"startAt", "2026-12-21T09:00:00.5Z"}, {"scenarioId", scenario}}),
                  {organiser.auth}),
            "");
  EXPECT_EQ(S(state().at("name")), "Игра 2");
  // The edit sent ".5Z" and reads back ".500Z": a fraction is kept and written with three digits,
  // while whole seconds, as in the earlier startAt, carry none.
  EXPECT_EQ(S(state().at("startAt")), "2026-12-21T09:00:00.500Z");
  EXPECT_EQ(Error("PUT", "/api/teams/" + Id(owls.id), R"({"name":"Совы 2"})", {organiser.auth}), "");
  EXPECT_EQ(S(TeamsOf(organiser, game)[owls.id].at("name")), "Совы 2");
  EXPECT_EQ(Error("DELETE", "/api/teams/" + Id(foxes.id), {}, {organiser.auth}), "");
  // Deleting is not silently repeatable: the second call finds no team and says so.
  EXPECT_EQ(Error("DELETE", "/api/teams/" + Id(foxes.id), {}, {organiser.auth}), "Команда не найдена");
  EXPECT_EQ(TeamsOf(organiser, game).size(), 1u);
  // The empty step stands for the plain GET of the game. The first character of step picks verb
  // and body, so "" sends GET without a body and "/start" sends PUT with "{}".
  for (const char* step : {"", "/start", "/pause", "/play", "/finish", "/reset"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Error(*step ? "PUT" : "GET", "/api/games/999999" + std::string(step), *step ? "{}" : "",
                    {organiser.auth}),
              "Игра не найдена");
  }
  EXPECT_EQ(Error("DELETE", base, {}, {organiser.auth}), "");
  EXPECT_EQ(Error("GET", base, {}, {organiser.auth}), "Игра не найдена");
  EXPECT_EQ(S(Json(Story(owls.id, owls.password)).at("error")), "Команда не найдена");  // went with its game
}

TEST_F(GamesTest, TeamsPlayTheWorkedExamples) {
  Caller author = NewCaller({"author"}), organiser = NewCaller({"organizer"});
  // One game serves the whole table; a fresh team per case keeps the moves of one row from
  // affecting the next.
  int64_t game = NewGame(organiser, PublishedScenario(author, ExamplePlaces()));
  struct Case {
    // Codes in the order the team enters them.
    std::vector<std::string> moves;
    // The expected Summary of each move, again in order; a code that leads nowhere still has its
    // line, named "Не найдено".
    std::vector<std::string> story;
  };
  // Doors show only where the needed key is held: after 10 alone that is 30, not 40. Moving on to
  // a place that is found, 30 or 50, empties the list of 10, while the unknown 99 leaves it. A
  // second visit to 10 shows neither clues nor doors, so 40 is not found. Entering 30 first fails,
  // yet 10 then lists both 30 and 40. "(1-0)" is read as 10, but with a leading space it stays as
  // typed and is not found.
  const Case cases[] = {
      {{"10"}, {"10:Площадь[Карта](30)"}},
      {{"10", "30"}, {"10:Площадь[Карта]()", "30:Подвал[Дневник]()"}},
      {{"10", "30", "10", "40"}, {"10:Площадь[Карта]()", "30:Подвал[Дневник]()", "10:Площадь[]()", "40:Не найдено[]()"}},
      {{"10", "50", "30"}, {"10:Площадь[Карта]()", "50:Парк[]()", "30:Не найдено[]()"}},
      {{"20", "10"}, {"20:Кафе[Карта,Чек]()", "10:Площадь[](30)"}},
      {{"30", "10"}, {"30:Не найдено[]()", "10:Площадь[Карта](30,40)"}},
      {{"10", "99"}, {"10:Площадь[Карта](30)", "99:Не найдено[]()"}},
      {{"(1-0)"}, {"10:Площадь[Карта](30)"}},
      {{" (1-0)"}, {" (1-0):Не найдено[]()"}},
  };
  std::vector<Team> teams;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.story.back());
    Team team = NewTeam(organiser, game, "Команда " + c.story.back());
    // A move to an unknown place is accepted too: its error is "", and the miss appears only in
    // the story.
    for (const auto& m : c.moves) EXPECT_EQ(Move(team, m), "");
    EXPECT_EQ(StoryOf(team), c.story);
    teams.push_back(team);
  }

  // What a team sees: cleaned texts, place images as addresses, clue images as stored.
  auto first = Json(Story(teams[0].id, teams[0].password));
  const auto& square = first.at("story").at("places").at(0);
  // The author wrote "Иди в подвал ([30])"; the bracketed code and the space before it are gone in
  // the team's copy.
  EXPECT_EQ(S(square.at("text")), "Иди в подвал");
  EXPECT_EQ(S(square.at("image")), std::string(kDomain) + "square.png");
  EXPECT_EQ(S(square.at("applications").at(0).at("image")), "map.png");
  EXPECT_FALSE(square.at("hidden").as_bool());
  // Place 10 holds a key and its door to 30 needs one, but both lists reach the team empty, so a
  // player can't read the conditions from the answer.
  EXPECT_EQ(square.at("keys"), json::array());
  EXPECT_EQ(square.at("doors").at(0).at("keys"), json::array());
  // The game was never started, so this also fixes that teams can move and read their story while
  // it is still a draft.
  EXPECT_EQ(S(first.at("game").at("status")), "draft");
  EXPECT_FALSE(first.at("game").as_object().contains("startedAt"));

  // Every team holds a "need" row for each clue its story showed, once.
  auto listed = TeamsOf(organiser, game);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].story.back());
    // Collected from the story itself and not from the table above, so the organiser's list is
    // held against what the team actually saw.
    std::multiset<std::string> shown;
    auto story = Json(Story(teams[i].id, teams[i].password));
    for (const auto& p : story.at("story").at("places").as_array()) {
      for (const auto& a : p.at("applications").as_array()) shown.insert(S(a.at("name")));
    }
    EXPECT_EQ(ClueNames(listed[teams[i].id]), shown);
    // Moves that found nothing count as well: for 10 then 99 the count is 2.
    EXPECT_EQ(listed[teams[i].id].at("actionsCount").as_int64(), static_cast<int64_t>(cases[i].moves.size()));
  }

  // Handing a clue out takes it off the organiser's list.
  const Team& cafe = teams[4];
  // The team is the one that entered 20 and then 10, so it holds Карта and Чек, both made by the
  // first move. Handing out Чек leaves Карта, and a name it doesn't hold, Нож, is an error.
  EXPECT_EQ(Error("POST", "/api/teams/" + Id(cafe.id) + "/applications", R"({"name":"Чек"})", {organiser.auth}), "");
  EXPECT_EQ(ClueNames(TeamsOf(organiser, game)[cafe.id]), std::multiset<std::string>{"Карта"});
  EXPECT_EQ(Error("POST", "/api/teams/" + Id(cafe.id) + "/applications", R"({"name":"Нож"})", {organiser.auth}),
            "Улика не найдена");

  // An author takes a move back with the clue rows it made; an organiser may not.
  const Team& cellar = teams[1];
  std::string takeBack = "/api/teams/" + Id(cellar.id) + "/last-actions";
  EXPECT_EQ(http_.Do("DELETE", takeBack, {}, {organiser.auth}).status, 403);
  EXPECT_EQ(Error("DELETE", takeBack, {}, {author.auth}), "");
  // With the move to 30 gone, 10 is again the last place found and its door to 30 is back, so the
  // story follows from the moves that remain.
  EXPECT_EQ(StoryOf(cellar), (std::vector<std::string>{"10:Площадь[Карта](30)"}));
  auto after = TeamsOf(organiser, game)[cellar.id];
  EXPECT_EQ(after.at("actionsCount").as_int64(), 1);
  EXPECT_EQ(ClueNames(after), std::multiset<std::string>{"Карта"});
  EXPECT_EQ(Error("DELETE", takeBack, {}, {author.auth}), "");
  // The two moves are used up, and taking back from an empty list is an error, not a quiet
  // success.
  EXPECT_EQ(Error("DELETE", takeBack, {}, {author.auth}), "Ход не найден");
  EXPECT_EQ(Count("select count(*) from applications where team_id = $1", cellar.id), 0);
  // A handed-out row goes back too: the move that made it is gone.
  EXPECT_EQ(Error("DELETE", "/api/teams/" + Id(cafe.id) + "/last-actions", {}, {author.auth}), "");
  // The first take-back removed the move to 10, which had made no rows because Карта was already
  // shown at 20. This one removes the move to 20 and with it both rows, including the Чек already
  // handed out.
  EXPECT_EQ(Error("DELETE", "/api/teams/" + Id(cafe.id) + "/last-actions", {}, {author.auth}), "");
  EXPECT_EQ(Count("select count(*) from applications where team_id = $1", cafe.id), 0);
}

TEST_F(GamesTest, WrongPasswordAnswersExactlyLikeAMissingTeam) {
  Caller author = NewCaller({"author"}), organiser = NewCaller({"organizer"});
  int64_t game = NewGame(organiser, PublishedScenario(author, ExamplePlaces()));
  Team team = NewTeam(organiser, game, "Совы");
  // One accepted move gives the final count something to compare with: it must still be 1 after
  // the wrong passwords.
  ASSERT_EQ(Move(team, "20"), "");
  // The answers for an unused id serve as the reference. Later they are compared as raw text, so
  // even a different field order or wording between the two cases would fail.
  std::string missingStory = Story(999999, team.password).body;
  auto missingMove = http_.Do("POST", "/api/teams/999999/actions", R"({"password":"x","code":"10"})").body;
  EXPECT_EQ(json::parse(missingStory), json::parse(R"({"error":"Команда не найдена","story":null,"game":null})"));
  std::string other = team.password;
  // Replaces the first character with one that is certain to differ, giving a wrong password of
  // the right length.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  // Besides the altered password: none at all, the first 11 of its 12 characters, the whole with
  // one more added, and one of equal length made of a single letter. The shortened and lengthened
  // ones would catch a comparison that looks at a prefix only.
  for (const std::string& wrong : {std::string(), other, team.password.substr(0, 11), team.password + "x",
                                   std::string(team.password.size(), 'a')}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(Story(team.id, wrong).body, missingStory);
    std::string body = json::serialize(json::object{{"password", wrong}, {"code", "10"}});
    EXPECT_EQ(http_.Do("POST", "/api/teams/" + Id(team.id) + "/actions", body).body, missingMove);
  }
  EXPECT_EQ(Count("select count(*) from actions where team_id = $1", team.id), 1);
  EXPECT_EQ(StoryOf(team), (std::vector<std::string>{"20:Кафе[Карта,Чек]()"}));
}

TEST_F(GamesTest, RoleMatrix) {
  // Missing keys throughout: a caller who passes the role check gets a domain
  // answer (HTTP 200), one who does not gets 403.
  struct Call {
    const char* verb;
    const char* path;
    const char* body;
    // True for the take-back alone, which an organiser is refused but an author or admin may do.
    bool authorOnly;
  };
  // Bodies are complete enough to get past the argument checks. A game without startAt, for
  // instance, would answer 400 and blur the line between 200 and 403.
  const Call guarded[] = {
      {"POST", "/api/games", R"({"name":"x","startAt":"2026-01-01T00:00:00Z","scenarioId":999999})", false},
      {"GET", "/api/games", "", false},
      {"GET", "/api/games/999999", "", false},
      {"PUT", "/api/games/999999", R"({"name":"x","startAt":"2026-01-01T00:00:00Z","scenarioId":1})", false},
      {"PUT", "/api/games/999999/start", "{}", false},
      {"PUT", "/api/games/999999/pause", "{}", false},
      {"PUT", "/api/games/999999/play", "{}", false},
      {"PUT", "/api/games/999999/finish", "{}", false},
      {"PUT", "/api/games/999999/reset", "{}", false},
      {"DELETE", "/api/games/999999", "", false},
      {"POST", "/api/teams", R"({"gameId":999999,"name":"x"})", false},
      {"PUT", "/api/teams/999999", R"({"name":"x"})", false},
      {"DELETE", "/api/teams/999999", "", false},
      {"POST", "/api/teams/999999/applications", R"({"name":"x"})", false},
      {"DELETE", "/api/teams/999999/last-actions", "", true},
  };
  // The last caller holds two roles, to show that having "user" as well doesn't take away what
  // "organizer" allows.
  const std::pair<std::vector<std::string>, const char*> callers[] = {
      {{"user"}, "user"},     {{"organizer"}, "organizer"}, {{"author"}, "author"},
      {{"admin"}, "admin"},   {{"user", "organizer"}, "user+organizer"},
  };
  for (const auto& [roles, label] : callers) {
    Caller c = NewCaller(roles);
    bool isUser = roles == std::vector<std::string>{"user"};
    bool mayTakeBack = std::string(label) == "author" || std::string(label) == "admin";
    for (const auto& call : guarded) {
      SCOPED_TRACE(std::string(call.verb) + " " + call.path + " as " + label);
      auto r = http_.Do(call.verb, call.path, call.body, {c.auth});
      // An organizer on last-actions is not a plain user, but the call is authorOnly and
      // mayTakeBack is false, so 403 is expected; the same caller on /start gets 200.
      bool allowed = !isUser && (!call.authorOnly || mayTakeBack);
      if (allowed) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(Json(r), json::parse(R"({"code":7,"message":"permission denied","details":[]})"));
      }
    }
    // The two team calls need no token and check no role.
    EXPECT_EQ(S(Json(http_.Do("GET", "/api/teams/999999/story?password=x", {}, {c.auth})).at("error")),
              "Команда не найдена");
  }
  EXPECT_EQ(S(Json(http_.Do("GET", "/api/teams/999999/story?password=x")).at("error")), "Команда не найдена");
  EXPECT_EQ(S(Json(http_.Do("POST", "/api/teams/999999/actions", R"({"password":"x","code":"1"})")).at("error")),
            "Команда не найдена");
  // Without a token a guarded call answers 401, as distinct from the 403 of a known caller lacking
  // the role.
  EXPECT_EQ(http_.Do("GET", "/api/games").status, 401);
}

TEST_F(GamesTest, AGameOutlivesTheDeletionOfItsScenario) {
  Caller author = NewCaller({"author"}), organiser = NewCaller({"organizer"}), admin = NewCaller({"admin"});
  int64_t scenario = PublishedScenario(author, ExamplePlaces());
  int64_t game = NewGame(organiser, scenario);
  Team team = NewTeam(organiser, game, "Совы");
  // The team is in mid-game when the scenario goes, so both the old move and the next one are
  // tested against it.
  ASSERT_EQ(Move(team, "10"), "");
  ASSERT_EQ(Error("DELETE", "/api/scenarios/" + Id(scenario), {}, {admin.auth}), "");

  auto full = Do("GET", "/api/games/" + Id(game), {}, {organiser.auth});
  EXPECT_EQ(S(full.at("error")), "");
  EXPECT_EQ(S(full.at("game").at("scenario").at("name")), "Тайна");
  EXPECT_EQ(Move(team, "20"), "");
  // Карта was shown at 10, so 20 adds only Чек. The new move still finds its place and clues after
  // the deletion.
  EXPECT_EQ(StoryOf(team), (std::vector<std::string>{"10:Площадь[Карта]()", "20:Кафе[Чек]()"}));
  EXPECT_EQ(Error("DELETE", "/api/teams/" + Id(team.id) + "/last-actions", {}, {author.auth}), "");
  // Taking back the move to 20 drops Чек and leaves the row made by the move to 10.
  EXPECT_EQ(ClueNames(TeamsOf(organiser, game)[team.id]), std::multiset<std::string>{"Карта"});
}

TEST_F(GamesTest, ConcurrentMovesOfOneTeamRegisterEveryClueOnce) {
  Caller author = NewCaller({"author"}), organiser = NewCaller({"organizer"});
  // Twice as many moves as places, so each code is entered by two threads: moves 3 and 28 both go
  // to P3.
  constexpr int kPlaces = 25, kMoves = 50;
  std::vector<json::object> places;
  for (int i = 0; i < kPlaces; ++i) {
    // Each place has a clue of its own plus the shared Общая. The shared one makes all the moves
    // compete to register the same row, the own one just the two moves with that code.
    places.push_back(Place("P" + std::to_string(i), "Место", false,
                           {Clue(("Улика " + std::to_string(i)).c_str(), "c.png"), Clue("Общая", "all.png")}, {},
                           {}));
  }
  int64_t game = NewGame(organiser, PublishedScenario(author, places));
  Team team = NewTeam(organiser, game, "Спешка");

  // All at once: each client connects first, then every move goes out together.
  std::latch ready(kMoves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMoves; ++i) {
    // i is captured by value because the loop changes it; the rest may be references, since the
    // threads are joined before those variables go out of scope.
    threads.emplace_back([&, i] {
      HttpClient http;
      // Opens the connection ahead of the race. It must be EXPECT: an ASSERT would return early,
      // the latch would never reach zero and the other threads would wait forever.
      EXPECT_EQ(http.Do("GET", "/api/teams/0/story").status, 200);
      ready.arrive_and_wait();
      EXPECT_EQ(Move(team, "P" + std::to_string(i % kPlaces), &http), "");
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(Count("select count(*) from actions where team_id = $1", team.id), kMoves);
  platform::Context ctx;
  auto rows = pool_->Query(ctx, "select name, count(*) from applications where team_id = $1 group by name",
                           {pg::Int(team.id)});
  ASSERT_TRUE(rows);
  std::map<std::string, int64_t> registered;
  for (int r = 0; r < rows->Count(); ++r) registered[std::string(rows->GetText(r, 0))] = rows->GetInt(r, 1);
  // 25 clues of single places and the shared one make 26 names. A lost registration shows up here,
  // a doubled one in the counts below.
  EXPECT_EQ(registered.size(), static_cast<size_t>(kPlaces + 1));
  for (const auto& [name, count] : registered) EXPECT_EQ(count, 1) << name;
  // And the organiser's count agrees with the moves.
  EXPECT_EQ(TeamsOf(organiser, game)[team.id].at("actionsCount").as_int64(), kMoves);
}

// The HTTP status of a raw answer.
int StatusOf(const std::string& answer) { return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0; }

// A request sent on a connection of its own, its answer read later.
class SentRequest {
 public:
  // Returns once the request is written, without waiting for an answer, so one thread can have
  // many requests open. Failure is not thrown but kept for sent().
  explicit SentRequest(const std::string& request) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8090);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // The && skips the send when connecting failed, and a partly written request counts as not
    // sent. MSG_NOSIGNAL makes a closed connection an error result instead of a signal that would
    // end the test process.
    sent_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~SentRequest() { close(fd_); }
  bool sent() const { return sent_; }
  // The whole answer (the request asked to close after it).
  std::string Answer() {
    std::string out;
    char buf[4096];
    // Reads until the server closes the connection, so without "Connection: close" in the request
    // it could block after the last byte. An error ends the loop as well and returns what has
    // arrived.
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// One team's moves wait for each other before they take a database
// connection: 64 of them behind the team's locked row hold one connection
// between them, and meanwhile another team's moves, in its game and in
// another, and the catalogue are answered. A move whose deadline passes
// while it waits ends as it would have at the lock.
TEST_F(GamesTest, OneStuckTeamHoldsOneConnectionNotThePool) {
  Caller author = NewCaller({"author"}), organiser = NewCaller({"organizer"});
  int64_t scenario = PublishedScenario(author, ExamplePlaces());
  int64_t game = NewGame(organiser, scenario);
  Team stuck = NewTeam(organiser, game, "Застряли"), beside = NewTeam(organiser, game, "Рядом");
  Team elsewhere = NewTeam(organiser, NewGame(organiser, scenario, "Другая"), "Далеко");

  platform::Context ctx;
  // This transaction takes a lock on the stuck team's row and keeps it until the rollback near the
  // end; ending it sooner would let the moves through and leave nothing to observe.
  auto tx = pool_->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Query(ctx, "SELECT id FROM teams WHERE id = $1 FOR UPDATE", {pg::Int(stuck.id)}));
  // `extra` goes in among the headers, so it has to be whole header lines, each ending in "\r\n".
  // Content-Length is the body's size in bytes, which is what size() gives.
  auto request = [&](const Team& team, const std::string& extra = "") {
    std::string body = json::serialize(json::object{{"password", team.password}, {"code", "20"}});
    return "POST /api/teams/" + Id(team.id) + "/actions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  constexpr int kMoves = 64;
  // SentRequest closes its socket when destroyed, so a copied one would close it twice; holding it
  // by unique_ptr lets the vector grow without copying.
  std::vector<std::unique_ptr<SentRequest>> moves;
  for (int i = 0; i < kMoves; ++i) {
    moves.push_back(std::make_unique<SentRequest>(request(stuck)));
    ASSERT_TRUE(moves.back()->sent());
  }
  // Counts the database sessions waiting on a lock. The query itself waits on none, so it doesn't
  // count itself.
  auto waiters = [&] {
    auto rows = pool_->Query(ctx,
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND wait_event_type = 'Lock'");
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? rows->GetInt(0, 0) : -1;
  };
  // The moves arrive in their own time, so this polls up to 1000 times with 10 ms between, at
  // least ten seconds if no waiter turns up. The strict check follows: were each move to take a
  // connection first, there could be more than one waiter.
  for (int i = 0; i < 1000 && waiters() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(waiters(), 1);

  // A pool drained by the stuck team would hold these past their deadline.
  const std::string soon = "Grpc-Timeout: 5S";
  HttpResponse other = http_.Do("POST", "/api/teams/" + Id(beside.id) + "/actions",
                                json::serialize(json::object{{"password", beside.password}, {"code", "20"}}),
                                {soon});
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(S(Json(other).at("error")), "");
  EXPECT_EQ(Move(elsewhere, "20"), "");
  HttpResponse catalog = http_.Do("GET", "/api/catalog", {}, {soon});
  EXPECT_EQ(catalog.status, 200) << catalog.body;
  // Joins the same team's queue with a deadline of 300 ms, far shorter than the lock is held. It
  // must end in 504 on its own, while the lock is still in place.
  SentRequest late(request(stuck, "Grpc-Timeout: 300m\r\n"));
  EXPECT_EQ(StatusOf(late.Answer()), 504);
  EXPECT_EQ(waiters(), 1);  // still the one

  // Releases the row, after which the queued moves can go through one after another.
  ASSERT_TRUE(tx->Rollback(ctx));
  for (auto& move : moves) {
    std::string answer = move->Answer();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(R"("error":"")"), std::string::npos) << answer;
  }
  // Exactly the 64 that were answered with 200; the move that timed out has left no row behind.
  EXPECT_EQ(Count("select count(*) from actions where team_id = $1", stuck.id), kMoves);
}

TEST_F(GamesTest, AFailingStepLeavesNothingHalfDone) {
  Caller author = NewCaller({"author"}), organiser = NewCaller({"organizer"});
  auto places = ExamplePlaces();
  places.push_back(Place("60", "Аптека", false, {Clue("Бинт", "b.png"), Clue("Яд", "p.png")}, {}, {}));
  int64_t scenario = PublishedScenario(author, places);
  Team team = NewTeam(organiser, NewGame(organiser, scenario), "Совы");
  // The starting point for the counts below: one move and two clue rows, Карта and Чек.
  ASSERT_EQ(Move(team, "20"), "");
  auto moves = [&] { return Count("select count(*) from actions where team_id = $1", team.id); };
  auto clues = [&] { return Count("select count(*) from applications where team_id = $1", team.id); };

  // The second clue row of a move cannot be written: neither the move nor the first row stays.
  platform::Context ctx;
  ASSERT_TRUE(pool_->Exec(ctx, "alter table applications add constraint no_poison check (name <> 'Яд')"));
  // Бинт could be written but Яд is refused by the constraint. The counts stay at 1 and 2, so the
  // move and its first row were undone together.
  EXPECT_NE(Move(team, "60"), "");
  EXPECT_EQ(moves(), 1);
  EXPECT_EQ(clues(), 2);
  ASSERT_TRUE(pool_->Exec(ctx, "alter table applications drop constraint no_poison"));
  // With the constraint gone the very same move works, which shows the failed try left nothing in
  // its way; its two clues bring the rows from 2 to 4.
  ASSERT_EQ(Move(team, "60"), "");
  EXPECT_EQ(clues(), 4);

  // A take-back whose move cannot be deleted keeps the clue rows.
  ASSERT_TRUE(pool_->Exec(ctx,
                          "create function keep_moves() returns trigger language plpgsql as "
                          "$$ begin raise exception 'moves are kept'; end $$"));
  ASSERT_TRUE(pool_->Exec(ctx, "create trigger keep_moves before delete on actions for each row execute function keep_moves()"));
  // The trigger's own message comes back in `error`, which proves that the delete was really tried
  // and that the call didn't fail for some other reason.
  EXPECT_NE(Error("DELETE", "/api/teams/" + Id(team.id) + "/last-actions", {}, {author.auth}).find("moves are kept"),
            std::string::npos);
  EXPECT_EQ(moves(), 2);
  EXPECT_EQ(clues(), 4);
  ASSERT_TRUE(pool_->Exec(ctx, "drop trigger keep_moves on actions"));

  // The scenario's document made undecodable between moves: the move fails
  // with the decoder's error and stores nothing; reading and taking back fail alike.
  ASSERT_TRUE(pool_->Exec(ctx, R"(update scenarios set scenario = '{"places": 5}' where id = $1)",
                          {pg::Int(scenario)}));
  // The stored text is valid JSON, but `places` is a number and not a list, so it fails on
  // decoding. The error is kept so that the story and the take-back can be required to give the
  // same one.
  std::string decodeError = Move(team, "10");
  EXPECT_NE(decodeError, "");
  EXPECT_EQ(moves(), 2);
  EXPECT_EQ(clues(), 4);
  EXPECT_EQ(S(Json(Story(team.id, team.password)).at("error")), decodeError);
  EXPECT_EQ(Error("DELETE", "/api/teams/" + Id(team.id) + "/last-actions", {}, {author.auth}), decodeError);
  EXPECT_EQ(moves(), 2);
}

}  // namespace
}  // namespace hollowmark
