// The schema as the stores rely on it, against the test stack's PostgreSQL.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/storytelling/document.h"
#include "internal/platform/pg/pg.h"
#include "tests/support/test_database.h"

namespace hollowmark::schema_test {
namespace {

namespace pg = platform::pg;
using pg::Int;
using pg::Text;
using Cell = std::optional<std::string>;  // nullopt is NULL
using Row = std::vector<Cell>;

// GoogleTest builds a new fixture object for each test, so db_ is created again each time. The
// tests lean on this: one of them counts the whole of refresh_tokens and reads user_agreements
// without a WHERE.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One connection, so that a session setting holds for the next statement.
    auto p = pg::Pool::Create(db_.Url() + " pool_max_conns=1");
    // A fatal failure in SetUp keeps the test body from running, so no helper reaches pool_ while
    // it is still null.
    ASSERT_TRUE(p) << p.error().Message();
    pool_ = std::move(*p);
  }

  // Runs a statement and returns its rows as texts.
  std::vector<Row> Rows(std::string_view sql, const pg::Params& params = {}) {
    // A failed statement is recorded as a test failure with its SQL and then read as no rows, so
    // the test goes on and callers must cope with an empty result.
    auto r = pool_->Query(ctx_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    std::vector<Row> rows;
    if (!r) return rows;
    for (int i = 0; i < r->Count(); ++i) {
      Row row;
      for (int j = 0; j < r->Columns(); ++j) {
        // NULL is asked for before the text is read, which keeps it apart from an empty string:
        // the first becomes nullopt, the second a cell holding "".
        row.push_back(r->IsNull(i, j) ? Cell() : Cell(std::string(r->GetText(i, j))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // The one row a statement gives, or an empty row.
  Row One(std::string_view sql, const pg::Params& params = {}) {
    // Both no row and several rows fail the test and come back as an empty Row. Callers that index
    // the result must therefore check its size first, while a plain comparison with an expected
    // Row simply fails.
    auto rows = Rows(sql, params);
    EXPECT_EQ(rows.size(), 1u) << sql;
    return rows.size() == 1 ? rows[0] : Row{};
  }
  // Gives -1 for a failed statement, a wrong number of rows or a NULL. The callers read ids and
  // counts, so -1 can't pass for a real answer, whereas 0 is a valid count. A cell that isn't a
  // number makes std::stoll throw.
  int64_t Number(std::string_view sql, const pg::Params& params = {}) {
    Row r = One(sql, params);
    return r.empty() || !r[0] ? -1 : std::stoll(*r[0]);
  }
  // Counts the rows changed. Zero is a real result that tests compare against, so failure is given
  // as -1.
  int64_t Affected(std::string_view sql, const pg::Params& params = {}) {
    auto n = pool_->Exec(ctx_, sql, params);
    EXPECT_TRUE(n) << sql << ": " << n.error().Message();
    return n ? *n : -1;
  }
  // The SQLSTATE of a statement that must fail.
  std::string Refused(std::string_view sql, const pg::Params& params = {}) {
    // If the statement succeeds after all, the failure is recorded and the empty text returned
    // also differs from the SQLSTATE the caller expects.
    auto r = pool_->Query(ctx_, sql, params);
    EXPECT_FALSE(r) << sql;
    return r ? std::string() : std::string(r.error().Code());
  }

  int64_t AddUser(const std::string& name) {
    return Number(
        "INSERT INTO users (username, email, password_hash, roles) VALUES ($1, $2, $3, $4) "
        "RETURNING id",
        {Text(name), Text(name + "@example.org"), Text(std::string(60, 'h')), Text(R"(["user"])")});
  }
  // Sets just the name and the author, so that the other columns show their defaults to the first
  // test.
  int64_t AddScenario(int64_t author) {
    return Number("INSERT INTO scenarios (name, author_id) VALUES ($1, $2) RETURNING id",
                  {Text("Сценарий"), Int(author)});
  }
  int64_t AddGame(int64_t scenario) {
    return Number(
        "INSERT INTO games (name, description, start_at, scenario_id) VALUES ($1, $2, $3, $4) "
        "RETURNING id",
        {Text("Игра"), Text(""), Text("2030-01-02 03:04:05+00"), Int(scenario)});
  }
  // Name and password are the same for each team, and the deletion test adds two to one game, so
  // this also relies on team names not having to be unique there.
  int64_t AddTeam(int64_t creator, int64_t game) {
    return Number(
        "INSERT INTO teams (name, creator_id, game_id, password) VALUES ($1, $2, $3, $4) RETURNING id",
        {Text("Команда"), Int(creator), Int(game), Text("pw")});
  }
  // Puts one row into each of the two tables that hang on a team. RETURNING id is there so that
  // Number can check that exactly one row came back.
  void AddMoveAndClue(int64_t team) {
    Number("INSERT INTO actions (code, team_id) VALUES ($1, $2) RETURNING id", {Text("10"), Int(team)});
    Number("INSERT INTO applications (name, image, team_id) VALUES ($1, $2, $3) RETURNING id",
           {Text("Карта"), Text("map.png"), Int(team)});
  }
  // Adds up both tables in one number: 2 after a single AddMoveAndClue, 0 once the team's rows are
  // gone. It filters by team_id alone, so it still works after the team itself is deleted.
  int64_t RowsOfTeam(int64_t team) {
    return Number(
        "SELECT (SELECT count(*) FROM actions WHERE team_id = $1) + "
        "(SELECT count(*) FROM applications WHERE team_id = $1)",
        {Int(team)});
  }

  // Declared before pool_, so it is destroyed after it: the connections close before the database
  // object goes.
  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_;
  platform::Context ctx_;
};

const Cell kNull;
// PostgreSQL writes booleans as "t" and "f" in its text format, and the rows are compared as
// texts.
const Cell kTrue = "t";
const Cell kFalse = "f";

TEST_F(SchemaTest, NewRowsTakeTheirDefaults) {
  const int64_t user = AddUser("anna");
  // The creation time can't be known exactly, so it is compared within SQL and comes back as a
  // boolean.
  EXPECT_EQ(One("SELECT is_active, created_at > NOW() - interval '1 hour', roles FROM users "
                "WHERE id = $1",
                {Int(user)}),
            (Row{kTrue, kTrue, R"(["user"])"}));

  const int64_t scenario = AddScenario(user);
  EXPECT_EQ(One("SELECT description, image, status, published_at, is_deleted, "
                "created_at IS NOT NULL, updated_at IS NOT NULL FROM scenarios WHERE id = $1",
                {Int(scenario)}),
            (Row{kNull, kNull, "draft", kNull, kFalse, kTrue, kTrue}));
  const Row doc = One("SELECT scenario FROM scenarios WHERE id = $1", {Int(scenario)});
  // Guards the double dereference below: One may give an empty row, and the cell may be NULL.
  ASSERT_TRUE(!doc.empty() && doc[0]);
  // The default document has to be readable by the same decoder that reads stored stories, and to
  // decode to a story without places. A default that the decoder refuses would break each newly
  // added scenario that is read back.
  auto story = storytelling::DecodeStory(*doc[0]);
  ASSERT_TRUE(story) << story.error().Message();
  EXPECT_TRUE(story->Places.empty());

  const int64_t game = AddGame(scenario);
  EXPECT_EQ(One("SELECT status, started_at, ended_at, created_at IS NOT NULL FROM games WHERE id = $1",
                {Int(game)}),
            (Row{"draft", kNull, kNull, kTrue}));
  // A reset sets the times back to their defaults.
  Affected("UPDATE games SET status = 'finish', started_at = NOW(), ended_at = NOW() WHERE id = $1",
           {Int(game)});
  // The update before this one made both times non-null, so reading NULL afterwards shows that
  // DEFAULT itself clears them, and not that they were never set.
  EXPECT_EQ(Affected("UPDATE games SET status = 'draft', started_at = DEFAULT, ended_at = DEFAULT, "
                     "updated_at = NOW() WHERE id = $1",
                     {Int(game)}),
            1);
  EXPECT_EQ(One("SELECT started_at, ended_at FROM games WHERE id = $1", {Int(game)}),
            (Row{kNull, kNull}));

  const int64_t team = AddTeam(user, game);
  const Row teamRow = One("SELECT status, created_at IS NOT NULL FROM teams WHERE id = $1", {Int(team)});
  // Stops the test before the row is indexed. The status is then only required to be present; its
  // value is left open.
  ASSERT_EQ(teamRow.size(), 2u);
  EXPECT_TRUE(teamRow[0].has_value());
  EXPECT_EQ(teamRow[1], kTrue);

  EXPECT_EQ(One("SELECT locked_until, misses_counted_from FROM teams WHERE id = $1", {Int(team)}),
            (Row{kNull, kNull}));
  AddMoveAndClue(team);
  EXPECT_EQ(One("SELECT created_at IS NOT NULL, missed FROM actions WHERE team_id = $1", {Int(team)}),
            (Row{kTrue, kFalse}));
  Affected("INSERT INTO game_rules (game_id) VALUES ($1)", {Int(game)});
  // Only game_id was given on insert, so this reads the defaults of the rule columns: no end time
  // and zero for each limit, the numbers compared as texts.
  EXPECT_EQ(One("SELECT moves_only_while_running, ends_at, max_misses, miss_window_seconds, lockout_seconds "
                "FROM game_rules WHERE game_id = $1",
                {Int(game)}),
            (Row{kFalse, kNull, "0", "0", "0"}));
  EXPECT_EQ(One("SELECT status, created_at IS NOT NULL FROM applications WHERE team_id = $1",
                {Int(team)}),
            (Row{"need", kTrue}));
}

TEST_F(SchemaTest, RolesAreAJsonArrayChangedByOperators) {
  const int64_t user = AddUser("boris");
  const char* add =
      "UPDATE users SET roles = roles || $1::jsonb WHERE id = $2 AND NOT roles @> $1::jsonb";
  // The roles go from ["user"] to ["user","author"]. On the second run @> finds "author" already
  // there, the WHERE turns false and 0 rows change, so repeating the statement adds no duplicate.
  EXPECT_EQ(Affected(add, {Text(R"(["author"])"), Int(user)}), 1);
  EXPECT_EQ(Affected(add, {Text(R"(["author"])"), Int(user)}), 0);
  // jsonb has a minus operator for a text and others for an index or an array of texts. The cast
  // picks the one that removes the matching string element, leaving ["author"].
  EXPECT_EQ(Affected("UPDATE users SET roles = roles - $1::text WHERE id = $2", {Text("user"), Int(user)}),
            1);
  EXPECT_EQ(One("SELECT roles FROM users WHERE id = $1", {Int(user)}), (Row{R"(["author"])"}));
}

TEST_F(SchemaTest, StoryDocumentIsKeptByteForByte) {
  const int64_t scenario = AddScenario(AddUser("vera"));
  // Holds what a jsonb column would rewrite: escaped characters, a space before a comma, and the
  // key "z" after the longer "places". jsonb would decode the escapes, drop the spacing and put
  // "z" first, so equality below requires a column that keeps the text itself.
  const std::string doc =
      "{\"places\":[{\"code\":\"10\",\"name\":\"\\u003cб\\u003e\",\"text\":\"\",\"image\":\"\","
      "\"hidden\":false,\"doors\":null,\"keys\":[]}] , \"z\":1 }";
  EXPECT_EQ(Affected("UPDATE scenarios SET scenario = $1, updated_at = NOW() WHERE id = $2",
                     {Text(doc), Int(scenario)}),
            1);
  EXPECT_EQ(One("SELECT scenario FROM scenarios WHERE id = $1", {Int(scenario)}), (Row{doc}));
}

TEST_F(SchemaTest, NamesAndAddressesAreUnique) {
  AddUser("gleb");
  // Each insert repeats one value and changes the other, so a unique key over the pair of columns
  // would not be enough to refuse it.
  EXPECT_EQ(Refused("INSERT INTO users (username, email, password_hash, roles) "
                    "VALUES ('gleb', 'other@example.org', 'h', '[]')"),
            pg::kUniqueViolation);
  EXPECT_EQ(Refused("INSERT INTO users (username, email, password_hash, roles) "
                    "VALUES ('other', 'gleb@example.org', 'h', '[]')"),
            pg::kUniqueViolation);
}

TEST_F(SchemaTest, DeletingATeamOrAGameTakesItsRowsAlong) {
  const int64_t user = AddUser("dina");
  const int64_t game = AddGame(AddScenario(user));
  const int64_t kept = AddTeam(user, game);
  const int64_t gone = AddTeam(user, game);
  AddMoveAndClue(kept);
  AddMoveAndClue(gone);
  // Both teams share a game and a creator, so the counts below tell a deletion that follows
  // team_id from one that reaches too far.
  EXPECT_EQ(Affected("DELETE FROM teams WHERE id = $1", {Int(gone)}), 1);
  EXPECT_EQ(RowsOfTeam(gone), 0);
  EXPECT_EQ(RowsOfTeam(kept), 2);

  Affected("INSERT INTO game_rules (game_id, max_misses) VALUES ($1, 3)", {Int(game)});
  // The deletion has to go down two levels: from the game to its teams and rules, and from the
  // remaining team to its move and clue. The last check uses the id of the team that went with the
  // game.
  EXPECT_EQ(Affected("DELETE FROM games WHERE id = $1", {Int(game)}), 1);
  EXPECT_EQ(Number("SELECT count(*) FROM teams WHERE game_id = $1", {Int(game)}), 0);
  EXPECT_EQ(Number("SELECT count(*) FROM game_rules WHERE game_id = $1", {Int(game)}), 0);
  EXPECT_EQ(RowsOfTeam(kept), 0);
}

TEST_F(SchemaTest, AccountDeletionLeavesScenariosTeamsAndAnonymousAgreements) {
  const int64_t user = AddUser("egor");
  Affected("INSERT INTO refresh_tokens (user_id, expires_at, jti) VALUES ($1, NOW(), 'j')", {Int(user)});
  Affected("INSERT INTO user_agreements (user_id, agreement_type, version, ip, user_agent) "
           "VALUES ($1, 'terms', '1.0', '127.0.0.1', 'curl')",
           {Int(user)});
  const int64_t scenario = AddScenario(user);
  const int64_t team = AddTeam(user, AddGame(scenario));

  // Even without the store's own clean-up the row goes, and its tokens with it.
  EXPECT_EQ(Affected("DELETE FROM users WHERE id = $1", {Int(user)}), 1);
  // Counts the whole table, not one user's tokens, so a row kept with its user_id set to NULL
  // would be noticed too.
  EXPECT_EQ(Number("SELECT count(*) FROM refresh_tokens"), 0);
  // The agreement can no longer be found by its user, so it is read without a WHERE, and One
  // requires it to be the only row.
  EXPECT_EQ(One("SELECT user_id, agreement_type FROM user_agreements"), (Row{kNull, "terms"}));
  // The left join keeps the scenario when no account matches. The user columns are NULL whether
  // author_id was cleared or still holds the old id, so either is accepted here.
  EXPECT_EQ(One("SELECT scenarios.id, users.id, users.username FROM scenarios "
                "LEFT JOIN users on scenarios.author_id = users.id WHERE scenarios.id = $1",
                {Int(scenario)}),
            (Row{std::to_string(scenario), kNull, kNull}));
  EXPECT_EQ(Number("SELECT count(*) FROM teams WHERE id = $1", {Int(team)}), 1);
}

TEST_F(SchemaTest, ReferencesToMissingRowsAreRefused) {
  const int64_t user = AddUser("zoya");
  const int64_t game = AddGame(AddScenario(user));
  const std::string fk(pg::kForeignKeyViolation);
  EXPECT_EQ(Refused("INSERT INTO games (name, description, start_at, scenario_id) "
                    "VALUES ('g', '', NOW(), 987654)"),
            fk);
  // The creator is a real user, which leaves the game as the only missing reference.
  EXPECT_EQ(Refused("INSERT INTO teams (name, creator_id, game_id, password) VALUES ('t', $1, 987654, 'p')",
                    {Int(user)}),
            fk);
  EXPECT_EQ(Refused("INSERT INTO actions (code, team_id) VALUES ('1', 987654)"), fk);
  EXPECT_EQ(Refused("INSERT INTO applications (name, image, team_id) VALUES ('a', 'b', 987654)"), fk);
  EXPECT_EQ(Refused("INSERT INTO refresh_tokens (user_id, expires_at, jti) VALUES (987654, NOW(), 'j')"),
            fk);
  // The control case: the same kind of insert with existing parents succeeds. AddTeam gives -1 on
  // failure, so a positive id means the row was stored.
  EXPECT_GT(AddTeam(user, game), 0);
}

// Every statement that looks rows up by a column can do it through an index.
TEST_F(SchemaTest, StoreLookupsUseIndexes) {
  const std::string scenarioColumns =
      "SELECT scenarios.id, scenarios.name, scenarios.description, scenarios.image, "
      "scenarios.scenario, users.id, users.username, scenarios.status, scenarios.updated_at, "
      "scenarios.created_at, scenarios.published_at FROM scenarios "
      "LEFT JOIN users on scenarios.author_id = users.id ";
  // Values are written in as literals because each statement is only planned. EXPLAIN without
  // ANALYZE doesn't execute, so the updates and deletes here change nothing.
  const std::string statements[] = {
      "SELECT id FROM users WHERE username = 'a' OR email = 'b'",
      "SELECT id FROM users WHERE email = 'a'",
      "SELECT id, username FROM users ORDER BY created_at DESC",
      "UPDATE user_agreements SET user_id = NULL, ip = NULL, user_agent = NULL WHERE user_id = 1",
      "SELECT EXISTS( SELECT 1 FROM refresh_tokens WHERE user_id = 1 AND jti = 'j' AND expires_at > NOW() )",
      "DELETE FROM refresh_tokens WHERE jti = 'j'",
      "DELETE FROM refresh_tokens WHERE user_id = 1",
      scenarioColumns + "WHERE scenarios.author_id = 1 and is_deleted = FALSE ORDER BY created_at DESC",
      scenarioColumns + "WHERE scenarios.status = 'public' and is_deleted = FALSE ORDER BY created_at DESC",
      scenarioColumns + "WHERE scenarios.id = 1",
      "SELECT games.id FROM games ORDER BY created_at DESC",
      "SELECT id, name, status, password FROM teams WHERE game_id = 1 ORDER BY created_at DESC",
      "SELECT code FROM actions WHERE team_id = 1 ORDER BY created_at ASC",
      "SELECT team_id, count(*) FROM actions WHERE team_id = ANY('{1,2}') GROUP BY team_id",
      "DELETE FROM actions WHERE id IN (SELECT id FROM actions WHERE team_id = 1 ORDER BY created_at DESC LIMIT 1)",
      "SELECT name, image, team_id FROM applications WHERE team_id = ANY('{1,2}') and status = 'need'",
      "UPDATE applications SET status = 'done' WHERE team_id = 1 and name = 'a'",
      "SELECT count(*) FROM actions WHERE team_id = 1 AND missed AND created_at > now()",
      "SELECT games.id, game_rules.max_misses FROM games LEFT JOIN game_rules ON game_rules.game_id = games.id "
      "WHERE games.id = 1",
      "DELETE FROM applications WHERE id IN (SELECT id FROM applications WHERE team_id = 1 and name = 'a' "
      "ORDER BY created_at DESC LIMIT 1)",
  };
  // On tables this small the planner would prefer a sequential scan even where an index fits. The
  // setting makes such scans a last resort but does not forbid them, so one that still appears in
  // a plan means that no index could serve that table.
  Affected("SET enable_seqscan = off");
  for (const std::string& sql : statements) {
    std::string plan;
    // EXPLAIN gives one text column with a row per plan line. They are joined so that the search
    // covers each node and a failure can print the whole plan.
    for (const Row& r : Rows("EXPLAIN " + sql)) plan += r.at(0).value_or("") + "\n";
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << sql << "\n" << plan;
  }
}

}  // namespace
}  // namespace hollowmark::schema_test
