// Against the test stack's PostgreSQL.
#include "internal/services/scenarios_service/scenarios_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_database.h"

namespace hollowmark::scenarios_service {
namespace {

namespace pg = platform::pg;
using storytelling::Place;

constexpr char kDomain[] = "https://files.example.org/";

Place P(std::string code, std::string image = "") {
  Place p;
  p.Code = std::move(code);
  p.Name = "n";
  p.Image = std::move(image);
  p.Doors.emplace();
  p.Keys.emplace();
  return p;
}

class ScenarioServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = AddUser("owner");
    other_ = AddUser("other");
  }
  int64_t AddUser(const std::string& name) { return hollowmark::testing::InsertUser(*pool_, name); }

  std::vector<std::string> Codes(int64_t id) {
    auto s = service_.GetFullScenarioByID(ctx_, id);
    EXPECT_TRUE(s) << s.error().Message();
    std::vector<std::string> out;
    if (s) {
      for (const auto& p : s->Story->Places) out.push_back(p.Code);
    }
    return out;
  }
  std::string Stored(int64_t id) { return *repo_.GetStoryByScenarioID(ctx_, id); }

  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  scenarios_repo::ScenariosRepo repo_ = scenarios_repo::NewScenariosRepo(*pool_);
  ScenarioService service_ = NewScenarioService(repo_, kDomain);
  platform::Context ctx_;
  int64_t owner_ = 0, other_ = 0;
};

TEST_F(ScenarioServiceTest, OwnershipAndPublicationTable) {
  constexpr const char* kOk = "";
  const std::string kNotOwner = ErrScenarioNotOwner.Message();
  const std::string kPublished = ErrScenarioPublished.Message();
  struct Case {
    const char* name;
    bool start_public;
    enum { kPublish, kDraft, kDelete, kEdit } op;
    enum { kOwner, kOther, kAdmin } who;
    std::string want;
    std::string status_after;
  };
  const Case cases[] = {
      {"owner publishes a draft", false, Case::kPublish, Case::kOwner, kOk, "public"},
      {"owner publishes again", true, Case::kPublish, Case::kOwner, kOk, "public"},
      {"admin publishes again", true, Case::kPublish, Case::kAdmin, kOk, "public"},
      {"owner withdraws", true, Case::kDraft, Case::kOwner, kPublished, "public"},
      {"admin withdraws", true, Case::kDraft, Case::kAdmin, kOk, "draft"},
      {"owner drafts a draft", false, Case::kDraft, Case::kOwner, kOk, "draft"},
      {"owner deletes a draft", false, Case::kDelete, Case::kOwner, kOk, "draft"},
      {"owner deletes a public one", true, Case::kDelete, Case::kOwner, kPublished, "public"},
      {"admin deletes a public one", true, Case::kDelete, Case::kAdmin, kOk, "public"},
      {"owner edits a public one", true, Case::kEdit, Case::kOwner, kOk, "public"},
      {"another author publishes", false, Case::kPublish, Case::kOther, kNotOwner, "draft"},
      {"another author deletes", false, Case::kDelete, Case::kOther, kNotOwner, "draft"},
      {"another author edits", true, Case::kEdit, Case::kOther, kNotOwner, "public"},
      {"admin edits another's", false, Case::kEdit, Case::kAdmin, kOk, "draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = *service_.AddScenario(ctx_, "s", owner_);
    if (c.start_public) {
      ASSERT_TRUE(service_.UpdateScenarioStatusByID(ctx_, id, "public", owner_, false));
    }
    int64_t actor = c.who == Case::kOther ? other_ : (c.who == Case::kOwner ? owner_ : 999);
    bool admin = c.who == Case::kAdmin;
    platform::Result<void> r;
    switch (c.op) {
      case Case::kPublish: r = service_.UpdateScenarioStatusByID(ctx_, id, "public", actor, admin); break;
      case Case::kDraft: r = service_.UpdateScenarioStatusByID(ctx_, id, "draft", actor, admin); break;
      case Case::kDelete: r = service_.DeleteScenarioByID(ctx_, id, actor, admin); break;
      case Case::kEdit: r = service_.AddScenarioPlace(ctx_, id, P("A"), actor, admin); break;
    }
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.want);
    auto after = service_.GetScenarioByID(ctx_, id);
    EXPECT_EQ(after->Status, c.status_after);
    EXPECT_EQ(after->IsDeleted, c.op == Case::kDelete && c.want.empty());
  }
}

TEST_F(ScenarioServiceTest, DeletedScenarioRefusesChangesButReads) {
  int64_t id = *service_.AddScenario(ctx_, "s", owner_);
  ASSERT_TRUE(service_.DeleteScenarioByID(ctx_, id, owner_, false));
  EXPECT_EQ(service_.UpdateScenarioByID(ctx_, id, "n", "", "", owner_, true).error().Message(), "Сценарий не найден");
  EXPECT_EQ(service_.AddScenarioPlace(ctx_, id, P("A"), owner_, true).error().Message(), "Сценарий не найден");
  EXPECT_TRUE(service_.GetScenarioByID(ctx_, id));
  EXPECT_TRUE(service_.GetFullScenarioByID(ctx_, id));
  EXPECT_TRUE(service_.GetScenariosByAuthorID(ctx_, owner_)->empty());
}

TEST_F(ScenarioServiceTest, ScenarioWithoutAuthorRowChangesOnlyForAdmin) {
  int64_t gone = AddUser("gone");
  int64_t id = *service_.AddScenario(ctx_, "s", gone);
  ASSERT_TRUE(pool_->Exec(ctx_, "delete from users where id = $1", {pg::Int(gone)}));
  // Not even the former author's own key makes it theirs.
  EXPECT_EQ(service_.UpdateScenarioByID(ctx_, id, "n", "", "", gone, false).error().Message(),
            ErrScenarioNotOwner.Message());
  EXPECT_TRUE(service_.UpdateScenarioByID(ctx_, id, "n", "", "", owner_, true));
  EXPECT_FALSE(service_.GetScenarioByID(ctx_, id)->Author);
}

TEST_F(ScenarioServiceTest, PlaceEdits) {
  int64_t id = *service_.AddScenario(ctx_, "s", owner_);
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("A"), owner_, false));
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("B"), owner_, false));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"B", "A"}));  // a new place comes first

  // Duplicates are refused and change nothing; look-alikes and case differ.
  std::string before = Stored(id);
  EXPECT_EQ(service_.AddScenarioPlace(ctx_, id, P("A"), owner_, false).error().Message(),
            "Такой код точки уже существует");
  EXPECT_EQ(Stored(id), before);
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("\xD0\x90"), owner_, false));  // Cyrillic А
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("a"), owner_, false));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"a", "\xD0\x90", "B", "A"}));

  // An empty code is dropped; replacing by one removes the place.
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P(""), owner_, false));
  EXPECT_EQ(Codes(id).size(), 4u);
  ASSERT_TRUE(service_.UpdateScenarioPlace(ctx_, id, "B", P(""), owner_, false));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"a", "\xD0\x90", "A"}));

  // Replace renames in place; an unknown code changes no place but renews updated_at.
  ASSERT_TRUE(service_.UpdateScenarioPlace(ctx_, id, "A", P("Z"), owner_, false));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"a", "\xD0\x90", "Z"}));
  auto stamp = service_.GetScenarioByID(ctx_, id)->UpdatedAt;
  ASSERT_TRUE(service_.DeleteScenarioPlace(ctx_, id, "nope", owner_, false));
  EXPECT_EQ(Codes(id).size(), 3u);
  EXPECT_GT(service_.GetScenarioByID(ctx_, id)->UpdatedAt, stamp);
  ASSERT_TRUE(service_.DeleteScenarioPlace(ctx_, id, "a", owner_, false));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"\xD0\x90", "Z"}));
}

TEST_F(ScenarioServiceTest, ImagePrefixes) {
  int64_t id = *service_.AddScenario(ctx_, "s", owner_);
  EXPECT_EQ(*service_.GetScenarioByID(ctx_, id)->Image, std::string(kDomain) + "question.png");
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("A", std::string(kDomain) + "a.png"), owner_, false));
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("B", "b.png"), owner_, false));
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("C"), owner_, false));
  // Stored bare, handed out with the prefix; an empty image stays empty.
  EXPECT_NE(Stored(id).find("\"image\":\"a.png\""), std::string::npos) << Stored(id);
  auto full = service_.GetFullScenarioByID(ctx_, id);
  EXPECT_EQ(full->Story->Places[0].Image, "");
  EXPECT_EQ(full->Story->Places[1].Image, std::string(kDomain) + "b.png");
  EXPECT_EQ(full->Story->Places[2].Image, std::string(kDomain) + "a.png");
  // The cover image is stored as sent, prefix and all.
  ASSERT_TRUE(service_.UpdateScenarioByID(ctx_, id, "s", "", std::string(kDomain) + "c.png", owner_, false));
  EXPECT_EQ(*service_.GetScenarioByID(ctx_, id)->Image, std::string(kDomain) + kDomain + "c.png");

  // Both lists hand out addresses too.
  ASSERT_TRUE(service_.UpdateScenarioStatusByID(ctx_, id, "public", owner_, false));
  auto mine = service_.GetScenariosByAuthorID(ctx_, owner_);
  auto catalog = service_.GetScenariosCatalog(ctx_);
  ASSERT_TRUE(mine && catalog);
  ASSERT_EQ(mine->size(), 1u);
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ(*(*mine)[0].Image, std::string(kDomain) + kDomain + "c.png");
  EXPECT_EQ(*(*catalog)[0].Image, std::string(kDomain) + kDomain + "c.png");
  EXPECT_FALSE((*catalog)[0].Story);

  ScenarioService bare = NewScenarioService(repo_, "");
  EXPECT_EQ(*bare.GetScenarioByID(ctx_, *bare.AddScenario(ctx_, "t", owner_))->Image, "question.png");
}

TEST_F(ScenarioServiceTest, ConcurrentPlaceAdditionsAllSurvive) {
  int64_t id = *service_.AddScenario(ctx_, "s", owner_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      platform::Context ctx;
      auto r = service_.AddScenarioPlace(ctx, id, P("P" + std::to_string(i)), owner_, false);
      EXPECT_TRUE(r) << r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Codes(id).size(), 12u);
}

}  // namespace
}  // namespace hollowmark::scenarios_service
