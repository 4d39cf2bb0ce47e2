// Against the test stack's PostgreSQL: the statements, the locked change, and
// the service's edits racing other sessions.
#include "internal/repos/scenarios_repo/scenarios_repo.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/services/scenarios_service/scenarios_service.h"
#include "tests/support/test_database.h"

namespace hollowmark::scenarios_repo {
namespace {

namespace pg = platform::pg;
using platform::errors::Is;

// Every answer fits: these tests are about locks, not sizes.
const scenarios_service::answerSize kFits = [](const scenarios_service::Scenario&) { return size_t{0}; };

class ScenariosRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { author_ = AddUser("author"); }
  int64_t AddUser(const std::string& name) { return hollowmark::testing::InsertUser(*pool_, name); }

  int64_t Add(const std::string& name, int64_t author) { return *repo_.AddScenario(ctx_, name, author); }

  // The order of these members matters: the pool needs the database's address and the repo needs
  // the pool. They are destroyed in reverse, so the pool is gone before the database object.
  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<pg::Pool> pool_ = std::move(*pg::Pool::Create(db_.Url()));
  ScenariosRepo repo_ = NewScenariosRepo(*pool_);
  platform::Context ctx_;
  int64_t author_ = 0;
};

TEST_F(ScenariosRepoTest, NewScenarioListsFirstWithDefaults) {
  // Added first so that the list has an order to show: the scenario added second must come out on
  // top.
  int64_t older = Add("older", author_);
  int64_t id = Add("Тайна", author_);
  auto mine = repo_.GetScenariosByAuthorID(ctx_, author_);
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 2u);
  const repos::Scenario& s = (*mine)[0];
  EXPECT_EQ(s.ID, id);
  EXPECT_EQ((*mine)[1].ID, older);
  // A name outside ASCII must come back byte for byte.
  EXPECT_EQ(s.Name, "Тайна");
  // AddScenario wrote only the name and the author, so this and the checks of image, status and
  // publication time show the table's defaults.
  EXPECT_FALSE(s.Description);
  EXPECT_FALSE(s.Image);
  EXPECT_EQ(s.Status, "draft");
  EXPECT_FALSE(s.PublishedAt);
  // The list does not select is_deleted, so this is the record's default and not the column's
  // value.
  EXPECT_FALSE(s.IsDeleted);
  ASSERT_TRUE(s.Author);
  EXPECT_EQ(s.Author->ID, author_);
  EXPECT_EQ(s.Author->Username, "author");
  // The list has no story, so the default document is checked through the full read.
  EXPECT_EQ(repo_.GetFullScenarioByID(ctx_, id)->Scenario, "{\"places\":[]}");
  EXPECT_TRUE(repo_.GetScenariosByStatus(ctx_, "public")->empty());
}

// Only the full read and the story reads take the story document; lists and
// the light record carry everything else of the row.
TEST_F(ScenariosRepoTest, LightReadsLeaveTheStoryOut) {
  int64_t id = Add("s", author_);
  // Differs from the default document, so the full read cannot match it unless the update was
  // stored.
  const std::string story = R"({"places":[{"code":"A","name":")" + std::string(1000, 'x') + R"("}]})";
  // All three writes come before the first read; a later one would move updated_at and break the
  // comparison of the records below.
  ASSERT_TRUE(repo_.UpdateStoryByScenarioID(ctx_, id, story));
  ASSERT_TRUE(repo_.UpdateScenarioByID(ctx_, id, "n", "d", "i.png"));
  // Publishing puts the scenario in the list by status too. The flag can be false, as the row is
  // still a draft.
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "public", false));

  auto full = repo_.GetFullScenarioByID(ctx_, id);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Scenario, story);
  auto light = repo_.GetScenarioByID(ctx_, id);
  ASSERT_TRUE(light) << light.error().Message();
  auto mine = repo_.GetScenariosByAuthorID(ctx_, author_);
  auto catalog = repo_.GetScenariosByStatus(ctx_, "public");
  ASSERT_TRUE(mine && catalog);
  ASSERT_EQ(mine->size(), 1u);
  ASSERT_EQ(catalog->size(), 1u);
  // Starts as text that no read gives, so finding it empty below also proves that the change ran.
  std::string locked = "not called";
  ASSERT_TRUE(repo_.ChangeScenarioByID(ctx_, id, [&](scenarios_service::lockedScenario& row) -> platform::Result<void> {
    // Queued before the record is asked for, yet it still runs after the locking select, which was
    // queued when the row object was built.
    auto read = row.Story();
    HM_ASSIGN_OR_RETURN(repos::Scenario s, row.Record().Get(ctx_));
    locked = s.Scenario;
    // The story comes from its own statement, while the locked record's Scenario stays empty.
    EXPECT_EQ(read.Get(ctx_).value_or(""), story);
    return {};
  }));
  EXPECT_EQ(locked, "");

  // Everything but the story matches the full read.
  auto same = [&](const repos::Scenario& r, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.Scenario, "");
    EXPECT_EQ(r.ID, full->ID);
    EXPECT_EQ(r.Name, "n");
    EXPECT_EQ(r.Description, full->Description);
    EXPECT_EQ(r.Image, full->Image);
    // A failed ASSERT returns from this lambda only, so the other records are still compared.
    ASSERT_TRUE(r.Author);
    EXPECT_EQ(r.Author->Username, "author");
    EXPECT_EQ(r.Status, "public");
    EXPECT_EQ(r.UpdatedAt, full->UpdatedAt);
    EXPECT_EQ(r.CreatedAt, full->CreatedAt);
    // IsDeleted and Version are not compared: the lists select neither, and the light read has no
    // version.
    EXPECT_EQ(r.PublishedAt, full->PublishedAt);
  };
  same(*light, "by key");
  same((*mine)[0], "by author");
  same((*catalog)[0], "by status");
}

TEST_F(ScenariosRepoTest, DeletedScenarioLeavesTheListsButStaysReadable) {
  int64_t id = Add("s", author_);
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "public", false));
  // Shows that the scenario was listed, so that its absence after the deletion means something.
  ASSERT_EQ(repo_.GetScenariosByStatus(ctx_, "public")->size(), 1u);
  // Public: only with the flag.
  EXPECT_FALSE(*repo_.DeleteScenarioByID(ctx_, id, false));
  EXPECT_TRUE(*repo_.DeleteScenarioByID(ctx_, id, true));
  EXPECT_TRUE(*repo_.DeleteScenarioByID(ctx_, id, true));  // again: still a changed row
  // The status is still public, so is_deleted alone keeps the row out of this list.
  EXPECT_TRUE(repo_.GetScenariosByStatus(ctx_, "public")->empty());
  EXPECT_TRUE(repo_.GetScenariosByAuthorID(ctx_, author_)->empty());
  auto s = repo_.GetScenarioByID(ctx_, id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsDeleted);
  EXPECT_TRUE(repo_.GetStoryByScenarioID(ctx_, id));
}

TEST_F(ScenariosRepoTest, PublicationStampIsSetOnceAndGuarded) {
  int64_t id = Add("s", author_);
  // Allowed without the flag, since the guard looks at the old status, which is draft.
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "public", false));
  auto first = repo_.GetScenarioByID(ctx_, id)->PublishedAt;
  ASSERT_TRUE(first);
  // Refused because the row is now public. A refusal is the value false, not an error, and the
  // status stays.
  EXPECT_FALSE(*repo_.UpdateScenarioStatusByID(ctx_, id, "draft", false));
  EXPECT_EQ(repo_.GetScenarioByID(ctx_, id)->Status, "public");
  // With the flag the row goes back to draft but keeps published_at, as the new status is not
  // 'public'.
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "draft", true));
  ASSERT_TRUE(*repo_.UpdateScenarioStatusByID(ctx_, id, "public", false));
  auto again = repo_.GetScenarioByID(ctx_, id);
  // The second publication finds published_at set and leaves it.
  EXPECT_EQ(again->PublishedAt, first);
  // The first publication gave both columns the same NOW(), so a later updated_at shows that the
  // later changes did renew it.
  EXPECT_GT(again->UpdatedAt, *first);
  // The flag is true here, so the false can come only from the missing row, not from the guard.
  EXPECT_FALSE(*repo_.UpdateScenarioStatusByID(ctx_, 999999, "public", true));
  EXPECT_FALSE(*repo_.DeleteScenarioByID(ctx_, 999999, true));
}

TEST_F(ScenariosRepoTest, MissingRowsAreNotFound) {
  EXPECT_TRUE(Is(repo_.GetScenarioByID(ctx_, 999999).error(), repos::ErrScenarioNotFound));
  EXPECT_TRUE(Is(repo_.GetFullScenarioByID(ctx_, 999999).error(), repos::ErrScenarioNotFound));
  EXPECT_TRUE(Is(repo_.GetStoryByScenarioID(ctx_, 999999).error(), repos::ErrScenarioNotFound));
  EXPECT_EQ(repo_.UpdateScenarioByID(ctx_, 999999, "n", "", "").error().Message(), "Сценарий не найден");
  EXPECT_TRUE(Is(repo_.UpdateStoryByScenarioID(ctx_, 999999, "{}").error(), repos::ErrScenarioNotFound));
  // Whether or not the change asked for the row, and whatever it wrote.
  const scenarios_service::scenarioChange changes[] = {
      [&](scenarios_service::lockedScenario&) { return platform::Result<void>(); },
      [&](scenarios_service::lockedScenario& row) -> platform::Result<void> {
        // This write matches no row and raises no error, and the deletion below just answers
        // false; only the record reports that the row is missing.
        row.UpdateStory("{}");
        HM_ASSIGN_OR_RETURN(bool changed, row.DeleteScenario(true).Get(ctx_));
        EXPECT_FALSE(changed);
        HM_RETURN_IF_ERROR(row.Record().Get(ctx_));
        return {};
      },
  };
  // The first change succeeds without reading anything, so its error comes from the check
  // ChangeScenarioByID makes afterwards. The second meets the same error in its own Record().
  for (const auto& change : changes) {
    auto r = repo_.ChangeScenarioByID(ctx_, 999999, change);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), repos::ErrScenarioNotFound)) << r.error().Message();
  }
}

TEST_F(ScenariosRepoTest, FieldsAreStoredAsGivenAndOrphansListWithoutAuthor) {
  int64_t gone = AddUser("gone");
  int64_t id = Add("s", gone);
  ASSERT_TRUE(repo_.UpdateScenarioByID(ctx_, id, "new", "", "cover.png"));
  // The scenario outlives its author's row, which the reads below depend on.
  ASSERT_TRUE(pool_->Exec(ctx_, "delete from users where id = $1", {pg::Int(gone)}));
  auto s = repo_.GetScenarioByID(ctx_, id);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Name, "new");
  EXPECT_EQ(s->Description, std::optional<std::string>(""));  // empty text, not NULL
  EXPECT_EQ(s->Image, std::optional<std::string>("cover.png"));
  // The left join finds no user, so both author columns are NULL and Scan sets no author.
  EXPECT_FALSE(s->Author);
  // The list filters on scenarios.author_id, which still holds the removed user's key.
  EXPECT_EQ(repo_.GetScenariosByAuthorID(ctx_, gone)->size(), 1u);
}

TEST_F(ScenariosRepoTest, ChangeSeesTheLockedRowAndCommitsAllOrNothing) {
  int64_t id = Add("s", author_);
  auto ok = repo_.ChangeScenarioByID(ctx_, id, [&](scenarios_service::lockedScenario& row) -> platform::Result<void> {
    HM_ASSIGN_OR_RETURN(repos::Scenario s, row.Record().Get(ctx_));
    EXPECT_EQ(s.Name, "s");
    // The locking select joins the users too, so the author is there although only the scenario's
    // row is locked.
    EXPECT_EQ(s.Author->ID, author_);
    EXPECT_FALSE(s.IsDeleted);
    row.UpdateScenario("n", "d", "i.png");
    row.UpdateStory("{}");
    // Queued after the writes: it reads them.
    auto story = row.Story();
    // Waiting for this answer also sends the writes and the story read queued before it.
    HM_ASSIGN_OR_RETURN(bool changed, row.UpdateScenarioStatus("public", false).Get(ctx_));
    EXPECT_TRUE(changed);
    // Taken after the answer to a later statement: a pending answer keeps its own rows, whatever
    // order they are asked for in.
    EXPECT_EQ(story.Get(ctx_).value_or(""), "{}");
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().Message();
  auto s = repo_.GetFullScenarioByID(ctx_, id);
  EXPECT_EQ(s->Name, "n");
  EXPECT_EQ(s->Scenario, "{}");
  EXPECT_EQ(s->Status, "public");
  EXPECT_TRUE(s->PublishedAt);

  // A change that fails after writing leaves nothing behind.
  auto failed = repo_.ChangeScenarioByID(ctx_, id, [&](scenarios_service::lockedScenario& row) -> platform::Result<void> {
    row.UpdateScenario("lost", "", "");
    // Waiting for the answer makes sure that both writes have reached the database, so it takes a
    // rollback, not just an unsent queue, to undo them.
    HM_ASSIGN_OR_RETURN(bool changed, row.DeleteScenario(true).Get(ctx_));
    EXPECT_TRUE(changed);
    return platform::Fail("no");
  });
  // The change's error reaches the caller as it was given.
  EXPECT_EQ(failed.error().Message(), "no");
  s = repo_.GetScenarioByID(ctx_, id);
  EXPECT_EQ(s->Name, "n");
  EXPECT_FALSE(s->IsDeleted);

  // The publication guard holds inside a change too.
  auto guarded = repo_.ChangeScenarioByID(ctx_, id, [&](scenarios_service::lockedScenario& row) -> platform::Result<void> {
    // A refused write is a plain false, so the change goes on and still commits.
    EXPECT_FALSE(*row.UpdateScenarioStatus("draft", false).Get(ctx_));
    EXPECT_FALSE(*row.DeleteScenario(false).Get(ctx_));
    return {};
  });
  EXPECT_TRUE(guarded);
  EXPECT_EQ(repo_.GetScenarioByID(ctx_, id)->Status, "public");
}

TEST_F(ScenariosRepoTest, ConcurrentChangesAreSerialised) {
  int64_t id = Add("s", author_);
  // The story serves as a counter: 8 threads add 1 five times each, which must end at 40. Without
  // the lock two threads could read the same number, and one of the additions would be lost.
  ASSERT_TRUE(repo_.UpdateStoryByScenarioID(ctx_, id, "0"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread uses a context of its own instead of sharing ctx_.
      platform::Context ctx;
      for (int k = 0; k < 5; ++k) {
        auto r = repo_.ChangeScenarioByID(ctx, id, [&](scenarios_service::lockedScenario& row) -> platform::Result<void> {
          // Runs behind the locking select, so the number is read only once this thread holds the
          // row.
          HM_ASSIGN_OR_RETURN(std::string story, row.Story().Get(ctx));
          // Widens the gap between the read and the write, so that a missing lock would show in
          // the sum.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Still only queued when the change returns; the commit sends it.
          row.UpdateStory(std::to_string(std::stoi(story) + 1));
          return {};
        });
        EXPECT_TRUE(r) << r.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*repo_.GetStoryByScenarioID(ctx_, id), "40");
}

// The service's edits over this store: the checks and the write happen on one
// locked row, so nothing lands on a scenario that changed in between.
class ScenarioEditsTest : public ScenariosRepoTest {
 protected:
  // Waits until some session of this database waits for a row lock.
  bool SomeoneWaitsForALock() {
    // Gives up after 2000 tries 5 ms apart, at least ten seconds in all.
    for (int i = 0; i < 2000; ++i) {
      auto rows = pool_->Query(ctx_,
                               "SELECT count(*) FROM pg_stat_activity "
                               "WHERE datname = current_database() AND wait_event_type = 'Lock'");
      // A query that fails counts as "not yet" and is tried again.
      if (rows && rows->GetInt(0, 0) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Uses repo_, which belongs to the base fixture and so is built before the service and destroyed
  // after it.
  scenarios_service::ScenarioService service_ = scenarios_service::NewScenarioService(repo_, "");
};

// Another session changes the row and holds it while the edit comes in; the
// edit must decide on what that session committed, and write nothing.
TEST_F(ScenarioEditsTest, AnEditWaitingBehindAnotherChangeDecidesOnIt) {
  storytelling::Place z;
  // Not the code of the stored place, "A", so an addition or replacement that went through would
  // change the story and be noticed.
  z.Code = "Z";
  using Edit = std::function<platform::Result<void>(platform::Context&, int64_t id)>;
  auto& svc = service_;
  // The edits are made as the owner, so a refusal comes from what the other session did and not
  // from who asks.
  const int64_t me = author_;
  // Neither this statement nor the next one sets updated_at, so a changed updated_at at the end
  // can only come from the edit.
  const char* kDeletion = "UPDATE scenarios SET is_deleted = TRUE WHERE id = $1";
  const char* kPublication = "UPDATE scenarios SET status = 'public', published_at = NOW() WHERE id = $1";
  // A null error stands for a case that must succeed.
  const platform::Error* kOk = nullptr;
  const struct {
    const char* name;
    const char* other;  // the other session's statement
    Edit edit;
    const platform::Error* want;
    const char* status_after;
  } cases[] = {
      {"fields of a deleted one", kDeletion,
       [&](auto& ctx, int64_t id) { return svc.UpdateScenarioByID(ctx, id, "late", "", "", me, false, kFits); },
       &repos::ErrScenarioNotFound, "draft"},
      {"publish a deleted one", kDeletion,
       [&](auto& ctx, int64_t id) { return svc.UpdateScenarioStatusByID(ctx, id, "public", me, false); },
       &repos::ErrScenarioNotFound, "draft"},
      {"withdraw a deleted one", kDeletion,
       [&](auto& ctx, int64_t id) { return svc.UpdateScenarioStatusByID(ctx, id, "draft", me, true); },
       &repos::ErrScenarioNotFound, "draft"},
      {"delete a deleted one", kDeletion,
       [&](auto& ctx, int64_t id) { return svc.DeleteScenarioByID(ctx, id, me, false); }, &repos::ErrScenarioNotFound,
       "draft"},
      {"add a place to a deleted one", kDeletion,
       [&](auto& ctx, int64_t id) { return svc.AddScenarioPlace(ctx, id, z, me, false, kFits); }, &repos::ErrScenarioNotFound,
       "draft"},
      {"replace a place of a deleted one", kDeletion,
       [&](auto& ctx, int64_t id) { return svc.UpdateScenarioPlace(ctx, id, "A", z, me, false, kFits); },
       &repos::ErrScenarioNotFound, "draft"},
      {"remove a place of a deleted one", kDeletion,
       [&](auto& ctx, int64_t id) { return svc.DeleteScenarioPlace(ctx, id, "A", me, false); },
       &repos::ErrScenarioNotFound, "draft"},
      // Publishing what has just been published is the no-op it is for a
      // scenario that was public all along, not a refusal.
      {"publish a just published one", kPublication,
       [&](auto& ctx, int64_t id) { return svc.UpdateScenarioStatusByID(ctx, id, "public", me, false); }, kOk,
       "public"},
      {"delete a just published one", kPublication,
       [&](auto& ctx, int64_t id) { return svc.DeleteScenarioByID(ctx, id, me, false); },
       &scenarios_service::ErrScenarioPublished, "public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = Add("s", author_);
    // Place "A" gives the replace and remove cases something to act on.
    ASSERT_TRUE(repo_.UpdateStoryByScenarioID(ctx_, id, R"({"places":[{"code":"A","name":"a"}]})"));
    // Taken before the other session starts, as the measure of what the edit must leave alone.
    auto before = *repo_.GetFullScenarioByID(ctx_, id);

    // This transaction stays open after its update and so keeps the row locked until the commit
    // below.
    auto other = pool_->Begin(ctx_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec(ctx_, c.other, {pg::Int(id)}));
    // Written by the editor thread and read only after the join, so it needs no lock.
    platform::Result<void> edited;
    std::thread editor([&] {
      platform::Context ctx;
      edited = c.edit(ctx, id);
    });
    // The commit must wait until the edit is held up at the row. An edit that started after it
    // would find the new state at once and prove nothing about waiting.
    EXPECT_TRUE(SomeoneWaitsForALock());
    // Frees the row; the edit's locking select then returns what was just committed.
    ASSERT_TRUE(other->Commit(ctx_));
    editor.join();

    // Success and failure are both turned into text, so a mismatch prints what was returned.
    const std::string got = edited ? "success" : edited.error().Message();
    EXPECT_EQ(got, c.want ? c.want->Message() : "success");
    if (c.want && !edited) {
      // Checks which error it is, beyond an equal message.
      EXPECT_TRUE(Is(edited.error(), *c.want));
    }
    auto after = *repo_.GetFullScenarioByID(ctx_, id);
    EXPECT_EQ(after.Name, before.Name);
    // A deletion leaves the status at draft; 'public' comes from the other session, not from the
    // edit.
    EXPECT_EQ(after.Status, c.status_after);
    EXPECT_EQ(after.Scenario, before.Scenario);
    // Holds for the case that succeeds too: publishing a public scenario again must not even renew
    // updated_at.
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  }
}

TEST_F(ScenarioEditsTest, ConcurrentPlaceAdditionsAllSurvive) {
  int64_t id = Add("s", author_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    // Copies i, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      platform::Context ctx;
      storytelling::Place p;
      // Codes P0 to P11 are all different, so no addition clashes with another.
      p.Code = "P" + std::to_string(i);
      auto r = service_.AddScenarioPlace(ctx, id, p, author_, false, kFits);
      EXPECT_TRUE(r) << r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  auto full = service_.GetFullScenarioByID(ctx_, id);
  ASSERT_TRUE(full) << full.error().Message();
  // The default story has no places, so 12 means that none was lost. The document is written
  // whole, so two additions made from the same read would leave only one of them.
  EXPECT_EQ(full->Story->Places.size(), 12u);
}

}  // namespace
}  // namespace hollowmark::scenarios_repo
