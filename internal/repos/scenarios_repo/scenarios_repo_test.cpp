// Against the test stack's PostgreSQL.
#include "internal/repos/scenarios_repo/scenarios_repo.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_database.h"

namespace hollowmark::scenarios_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;

class ScenariosRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { author_ = AddUser("author"); }
  int64_t AddUser(const std::string& name) { return hollowmark::testing::InsertUser(*pool_, name); }

  int64_t Add(const std::string& name, int64_t author) { return *repo_.AddScenario(ctx_, name, author); }

  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  ScenariosRepo repo_ = NewScenariosRepo(*pool_);
  platform::Context ctx_;
  int64_t author_ = 0;
};

TEST_F(ScenariosRepoTest, NewScenarioListsFirstWithDefaults) {
  int64_t older = Add("older", author_);
  int64_t id = Add("Тайна", author_);
  auto mine = repo_.GetScenariosByAuthorID(ctx_, author_);
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 2u);
  const repos::Scenario& s = (*mine)[0];
  EXPECT_EQ(s.ID, id);
  EXPECT_EQ((*mine)[1].ID, older);
  EXPECT_EQ(s.Name, "Тайна");
  EXPECT_FALSE(s.Description);
  EXPECT_FALSE(s.Image);
  EXPECT_EQ(s.Status, "draft");
  EXPECT_FALSE(s.PublishedAt);
  EXPECT_FALSE(s.IsDeleted);
  ASSERT_TRUE(s.Author);
  EXPECT_EQ(s.Author->ID, author_);
  EXPECT_EQ(s.Author->Username, "author");
  EXPECT_EQ(s.Scenario, "{\"places\":[]}");
  EXPECT_TRUE(repo_.GetScenariosByStatus(ctx_, "public")->empty());
}

TEST_F(ScenariosRepoTest, DeletedScenarioLeavesTheListsButStaysReadable) {
  int64_t id = Add("s", author_);
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "public", false));
  ASSERT_EQ(repo_.GetScenariosByStatus(ctx_, "public")->size(), 1u);
  // Public: only with the flag.
  EXPECT_FALSE(*repo_.DeleteScenarioByID(ctx_, id, false));
  EXPECT_TRUE(*repo_.DeleteScenarioByID(ctx_, id, true));
  EXPECT_TRUE(*repo_.DeleteScenarioByID(ctx_, id, true));  // again: still a changed row
  EXPECT_TRUE(repo_.GetScenariosByStatus(ctx_, "public")->empty());
  EXPECT_TRUE(repo_.GetScenariosByAuthorID(ctx_, author_)->empty());
  auto s = repo_.GetScenarioByID(ctx_, id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsDeleted);
  EXPECT_TRUE(repo_.GetStoryByScenarioID(ctx_, id));
}

TEST_F(ScenariosRepoTest, PublicationStampIsSetOnceAndGuarded) {
  int64_t id = Add("s", author_);
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "public", false));
  auto first = repo_.GetScenarioByID(ctx_, id)->PublishedAt;
  ASSERT_TRUE(first);
  EXPECT_FALSE(*repo_.UpdateScenarioStatusByID(ctx_, id, "draft", false));
  EXPECT_EQ(repo_.GetScenarioByID(ctx_, id)->Status, "public");
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "draft", true));
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "public", false));
  auto again = repo_.GetScenarioByID(ctx_, id);
  EXPECT_EQ(again->PublishedAt, first);
  EXPECT_GT(again->UpdatedAt, *first);
  EXPECT_FALSE(*repo_.UpdateScenarioStatusByID(ctx_, 999999, "public", true));
  EXPECT_FALSE(*repo_.DeleteScenarioByID(ctx_, 999999, true));
}

TEST_F(ScenariosRepoTest, MissingRowsAreNotFound) {
  EXPECT_TRUE(Is(repo_.GetScenarioByID(ctx_, 999999).error(), repos::ErrScenarioNotFound));
  EXPECT_TRUE(Is(repo_.GetStoryByScenarioID(ctx_, 999999).error(), repos::ErrScenarioNotFound));
  EXPECT_EQ(repo_.UpdateScenarioByID(ctx_, 999999, "n", "", "").error().Message(), "Сценарий не найден");
  EXPECT_TRUE(Is(repo_.UpdateStoryByScenarioID(ctx_, 999999, "{}").error(), repos::ErrScenarioNotFound));
  auto edit = repo_.EditStoryByScenarioID(ctx_, 999999, [](const std::string& s) { return platform::Result<std::string>(s); });
  EXPECT_TRUE(Is(edit.error(), repos::ErrScenarioNotFound));
}

TEST_F(ScenariosRepoTest, FieldsAreStoredAsGivenAndOrphansListWithoutAuthor) {
  int64_t gone = AddUser("gone");
  int64_t id = Add("s", gone);
  ASSERT_TRUE(repo_.UpdateScenarioByID(ctx_, id, "new", "", "cover.png"));
  ASSERT_TRUE(pool_->Exec(ctx_, "delete from users where id = $1", {pg::Int(gone)}));
  auto s = repo_.GetScenarioByID(ctx_, id);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Name, "new");
  EXPECT_EQ(s->Description, std::optional<std::string>(""));  // empty text, not NULL
  EXPECT_EQ(s->Image, std::optional<std::string>("cover.png"));
  EXPECT_FALSE(s->Author);
  EXPECT_EQ(repo_.GetScenariosByAuthorID(ctx_, gone)->size(), 1u);
}

TEST_F(ScenariosRepoTest, ConcurrentStoryEditsAreSerialised) {
  int64_t id = Add("s", author_);
  ASSERT_TRUE(repo_.UpdateStoryByScenarioID(ctx_, id, "0"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      platform::Context ctx;
      for (int k = 0; k < 5; ++k) {
        auto r = repo_.EditStoryByScenarioID(ctx, id, [](const std::string& s) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return platform::Result<std::string>(std::to_string(std::stoi(s) + 1));
        });
        EXPECT_TRUE(r) << r.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*repo_.GetStoryByScenarioID(ctx_, id), "40");
  // A failing edit writes nothing.
  auto r = repo_.EditStoryByScenarioID(ctx_, id, [](const std::string&) {
    return platform::Result<std::string>(platform::Fail("no"));
  });
  EXPECT_EQ(r.error().Message(), "no");
  EXPECT_EQ(*repo_.GetStoryByScenarioID(ctx_, id), "40");
}

}  // namespace
}  // namespace hollowmark::scenarios_repo
