// Against the test stack's PostgreSQL.
#include "internal/repos/staff_repo/staff_repo.h"

#include <gtest/gtest.h>

#include "tests/support/game_rows.h"
#include "tests/support/test_database.h"

namespace hollowmark::staff_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;
using Lines = std::vector<std::string>;

// Members are initialised in the order they are declared, and each one from pool_ on uses those
// above it: the pool needs db_, the inserts need the pool, and the team needs game_. Moving one up
// would read a member before it exists.
class StaffRepoTest : public ::testing::Test {
 protected:
  // InsertGame is given no owner, so game_ gets its owner here. A game that a test inserts later
  // stays without one.
  void SetUp() override {
    ASSERT_TRUE(pool_->Exec(ctx_, "update games set owner_id = $2 where id = $1", {pg::Int(game_), pg::Int(owner_)}));
  }
  // "name:owner|staff" of each member, in the order read.
  Lines Members(int64_t game) {
    auto r = repo_.GetGameStaff(ctx_, game);
    EXPECT_TRUE(r) << r.error().Message();
    Lines out;
    // After a failed read the loop runs over an empty list, so the failure is reported without
    // touching a missing value.
    for (const auto& m : r.value_or(std::vector<repos::StaffMember>{})) {
      // Checks the address against the name of each member, so swapped columns or mismatched
      // accounts show up in every test that lists members.
      EXPECT_EQ(m.Email, m.Username + "@example.org");
      out.push_back(m.Username + (m.Owner ? ":owner" : ":staff"));
    }
    return out;
  }
  // Puts the answer into one text: the owner's id or "none", then " staff" when the asked user is
  // on the staff. With owner 7 that gives "7 staff" or "7"; a failed read gives its error message.
  std::string Crew(const platform::Result<repos::GameCrew>& c) {
    if (!c) return c.error().Message();
    return (c->OwnerId ? std::to_string(*c->OwnerId) : "none") + (c->Staff ? " staff" : "");
  }

  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  StaffRepo repo_ = NewStaffRepo(*pool_);
  platform::Context ctx_;
  int64_t owner_ = hollowmark::testing::InsertUser(*pool_, "owner", R"(["organizer"])");
  int64_t ann_ = hollowmark::testing::InsertUser(*pool_, "ann", R"(["user","organizer"])");
  int64_t bob_ = hollowmark::testing::InsertUser(*pool_, "bob", R"([])");
  int64_t game_ = hollowmark::testing::InsertGame(*pool_);
  int64_t team_ = hollowmark::testing::InsertTeam(*pool_, game_);
};

TEST_F(StaffRepoTest, TheOwnerFirstThenTheStaffAsLetIn) {
  EXPECT_EQ(Members(game_), Lines{"owner:owner"});
  // Bob joins before Ann although his account was created after hers, so the expected order below
  // follows the time of joining and not the order of the accounts.
  ASSERT_TRUE(repo_.AddGameStaff(ctx_, game_, bob_));
  ASSERT_TRUE(repo_.AddGameStaff(ctx_, game_, ann_));
  // Twice, or the owner: nothing changes.
  ASSERT_TRUE(repo_.AddGameStaff(ctx_, game_, bob_));
  // The owner is accepted without an error but gets no staff row, so the list doesn't name the
  // same account twice.
  ASSERT_TRUE(repo_.AddGameStaff(ctx_, game_, owner_));
  EXPECT_EQ(Members(game_), (Lines{"owner:owner", "bob:staff", "ann:staff"}));

  ASSERT_TRUE(repo_.RemoveGameStaff(ctx_, game_, bob_));
  // The first removal deleted the row, so repeating it reports the missing entry.
  EXPECT_TRUE(Is(repo_.RemoveGameStaff(ctx_, game_, bob_).error(), repos::ErrStaffNotFound));
  // The owner was never stored in game_staff, so removal can't reach them and the game keeps its
  // owner.
  EXPECT_TRUE(Is(repo_.RemoveGameStaff(ctx_, game_, owner_).error(), repos::ErrStaffNotFound));
  EXPECT_EQ(Members(game_), (Lines{"owner:owner", "ann:staff"}));

  // A deleted account leaves the staff; the owner's leaves the game ownerless
  // in the list but still owned.
  ASSERT_TRUE(pool_->Exec(ctx_, "delete from users where id = any($1)", {pg::IntArray({ann_, owner_})}));
  // Members also requires the read to succeed, so this tells an empty list from ErrGameNotFound.
  EXPECT_EQ(Members(game_), Lines{});
  // The crew is read from games.owner_id without joining users, so the old id is still there.
  // Ann's staff row went with her account, so no " staff" follows it.
  EXPECT_EQ(Crew(repo_.GetGameCrew(ctx_, game_, ann_)), std::to_string(owner_));
}

TEST_F(StaffRepoTest, MissingGamesAndTeams) {
  constexpr int64_t kNone = 999999;
  EXPECT_TRUE(Is(repo_.GetGameStaff(ctx_, kNone).error(), repos::ErrGameNotFound));
  EXPECT_TRUE(Is(repo_.AddGameStaff(ctx_, kNone, ann_).error(), repos::ErrGameNotFound));
  EXPECT_TRUE(Is(repo_.GetGameCrew(ctx_, kNone, ann_).error(), repos::ErrGameNotFound));
  EXPECT_TRUE(Is(repo_.GetTeamCrew(ctx_, kNone, ann_).error(), repos::ErrTeamNotFound));
  // The refused AddGameStaff must not have left a row behind for the missing game.
  EXPECT_EQ(pool_->Query(ctx_, "select count(*) from game_staff")->GetInt(0, 0), 0);
}

// The crew as one caller's check reads it, by game and by team.
TEST_F(StaffRepoTest, TheCrewOfAGameAndOfItsTeams) {
  ASSERT_TRUE(repo_.AddGameStaff(ctx_, game_, ann_));
  // A second game, without an owner and with Bob as its staff. Each user is then staff of one game
  // only, so a check that forgot to match the game would show here.
  int64_t other = hollowmark::testing::InsertGame(*pool_);
  ASSERT_TRUE(repo_.AddGameStaff(ctx_, other, bob_));
  const std::string owner = std::to_string(owner_);
  EXPECT_EQ(Crew(repo_.GetGameCrew(ctx_, game_, ann_)), owner + " staff");
  // The team belongs to game_, so asking by team must give the same answer as asking by game.
  EXPECT_EQ(Crew(repo_.GetTeamCrew(ctx_, team_, ann_)), owner + " staff");
  EXPECT_EQ(Crew(repo_.GetGameCrew(ctx_, game_, bob_)), owner);
  EXPECT_EQ(Crew(repo_.GetTeamCrew(ctx_, team_, bob_)), owner);
  EXPECT_EQ(Crew(repo_.GetGameCrew(ctx_, other, bob_)), "none staff");
  EXPECT_EQ(Crew(repo_.GetGameCrew(ctx_, other, ann_)), "none");
}

TEST_F(StaffRepoTest, AnAccountByItsExactEmail) {
  auto ann = repo_.GetAccountByEmail(ctx_, "ann@example.org");
  ASSERT_TRUE(ann) << ann.error().Message();
  EXPECT_EQ(ann->ID, ann_);
  EXPECT_EQ(ann->Username, "ann");
  // The roles keep the order they have in the stored JSON array.
  EXPECT_EQ(ann->Roles, (std::vector<std::string>{"user", "organizer"}));
  auto bob = repo_.GetAccountByEmail(ctx_, "bob@example.org");
  ASSERT_TRUE(bob) << bob.error().Message();
  // An account without roles is read as an empty list and not as an error.
  EXPECT_TRUE(bob->Roles.empty());
  // The address is compared as it is written, so a difference in case alone finds no account.
  EXPECT_TRUE(Is(repo_.GetAccountByEmail(ctx_, "ANN@example.org").error(), repos::ErrUserNotFound));
}

}  // namespace
}  // namespace hollowmark::staff_repo
