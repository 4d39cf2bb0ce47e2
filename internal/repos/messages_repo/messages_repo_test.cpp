// Against the test stack's PostgreSQL.
#include "internal/repos/messages_repo/messages_repo.h"

#include <gtest/gtest.h>

#include "tests/support/game_rows.h"
#include "tests/support/test_database.h"

namespace hollowmark::messages_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;
using Texts = std::vector<std::string>;

// Gives each test one game with two teams. The members are built in the order declared: the store
// and the game need the pool, and the teams need the game's key.
class MessagesRepoTest : public ::testing::Test {
 protected:
  // Returns 0 after a reported failure, so the test carries on.
  int64_t Add(int64_t game, int64_t team, const std::string& text) {
    auto id = repo_.AddMessage(ctx_, game, team, text);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  // "team:text" of each message, in the order read.
  static std::vector<std::string> Lines(const platform::Result<std::vector<repos::Message>>& r) {
    // A failed read counts as a test failure and yields no lines.
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& m : *r) out.push_back(std::to_string(m.TeamId) + ":" + m.Text);
    }
    return out;
  }

  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  MessagesRepo repo_ = NewMessagesRepo(*pool_);
  platform::Context ctx_;
  int64_t game_ = hollowmark::testing::InsertGame(*pool_);
  int64_t owls_ = hollowmark::testing::InsertTeam(*pool_, game_, "owls");
  int64_t foxes_ = hollowmark::testing::InsertTeam(*pool_, game_, "foxes");
};

TEST_F(MessagesRepoTest, ATeamReadsWhatWentToItAndToAll) {
  int64_t other = hollowmark::testing::InsertGame(*pool_);
  int64_t first = Add(game_, 0, "всем");
  Add(game_, owls_, "совам");
  int64_t third = Add(game_, foxes_, "лисам");
  // Must appear in none of the reads below, as they all ask for `game_`.
  Add(other, 0, "другой игре");
  Add(game_, 0, "финиш");
  EXPECT_GT(third, first);

  std::string o = std::to_string(owls_), f = std::to_string(foxes_);
  EXPECT_EQ(Lines(repo_.GetMessagesByGameID(ctx_, game_)),
            (Texts{"0:всем", o + ":совам", f + ":лисам", "0:финиш"}));
  // The owls get both messages to all and their own, but not the foxes'.
  EXPECT_EQ(Lines(repo_.GetTeamMessages(ctx_, game_, owls_, 0)), (Texts{"0:всем", o + ":совам", "0:финиш"}));
  // Reading after `first` leaves out "всем" itself, as the bound is exclusive.
  EXPECT_EQ(Lines(repo_.GetTeamMessages(ctx_, game_, foxes_, first)), (Texts{f + ":лисам", "0:финиш"}));
  // A key beyond the last message is no error, just nothing new.
  EXPECT_EQ(Lines(repo_.GetTeamMessages(ctx_, game_, foxes_, third + 100)), Texts{});
  auto read = repo_.GetMessagesByGameID(ctx_, game_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front().ID, first);
  // AddMessage names no created_at, so a time here comes from the database.
  EXPECT_GT(read->front().CreatedAt.time_since_epoch().count(), 0);
}

TEST_F(MessagesRepoTest, MissingGamesAndForeignTeamsWriteNothing) {
  int64_t other = hollowmark::testing::InsertGame(*pool_);
  int64_t stranger = hollowmark::testing::InsertTeam(*pool_, other, "stranger");
  EXPECT_TRUE(Is(repo_.AddMessage(ctx_, 999999, 0, "x").error(), repos::ErrGameNotFound));
  // The team exists but the game doesn't: the missing game is what gets reported.
  EXPECT_TRUE(Is(repo_.AddMessage(ctx_, 999999, owls_, "x").error(), repos::ErrGameNotFound));
  // A team of another game and a team that doesn't exist give the same error.
  EXPECT_TRUE(Is(repo_.AddMessage(ctx_, game_, stranger, "x").error(), repos::ErrTeamNotFound));
  EXPECT_TRUE(Is(repo_.AddMessage(ctx_, game_, 999999, "x").error(), repos::ErrTeamNotFound));
  EXPECT_EQ(pool_->Query(ctx_, "select count(*) from game_messages")->GetInt(0, 0), 0);

  // A game without messages is no missing game.
  EXPECT_EQ(Lines(repo_.GetMessagesByGameID(ctx_, game_)), Texts{});
  EXPECT_TRUE(Is(repo_.GetMessagesByGameID(ctx_, 999999).error(), repos::ErrGameNotFound));
}

TEST_F(MessagesRepoTest, MessagesGoWithTheirGameAndTeam) {
  Add(game_, 0, "всем");
  Add(game_, owls_, "совам");
  // Deleted by plain SQL, so the schema alone must remove the team's messages. The one to all
  // names no team and stays until the game goes.
  ASSERT_TRUE(pool_->Exec(ctx_, "delete from teams where id = $1", {pg::Int(owls_)}));
  EXPECT_EQ(Lines(repo_.GetMessagesByGameID(ctx_, game_)), Texts{"0:всем"});
  ASSERT_TRUE(pool_->Exec(ctx_, "delete from games where id = $1", {pg::Int(game_)}));
  EXPECT_EQ(pool_->Query(ctx_, "select count(*) from game_messages")->GetInt(0, 0), 0);
}

}  // namespace
}  // namespace hollowmark::messages_repo
