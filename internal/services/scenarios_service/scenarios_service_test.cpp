// The service's rules over a small in-memory store.
#include "internal/services/scenarios_service/scenarios_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/support/fake_pipeline.h"

namespace hollowmark::scenarios_service {
namespace {

using platform::Context;
using platform::Fail;
using platform::Result;
using storytelling::Place;

constexpr char kDomain[] = "https://files.example.org/";
const platform::Error kDown("store down");

// The store's rules on a map. A change works on a copy of its row, taken by
// its lock, that replaces the row only when the change succeeds, as its
// transaction would; its statements keep the pipeline's order (FakePipeline).
// Every call counts, each statement of a change too, as it runs; the one
// numbered failOn fails. Writes stamp updated_at from a clock that only moves
// forward.
class fakeScenarios final : public scenariosRepository {
 public:
  std::map<int64_t, repos::Scenario> rows;
  int calls = 0;
  int failOn = 0;  // 0: none fails
  int roundTrips = 0;  // of changes

  Result<int64_t> AddScenario(Context&, std::string_view name, int64_t authorId) override {
    HM_RETURN_IF_ERROR(call());
    repos::Scenario s;
    s.ID = static_cast<int64_t>(rows.size()) + 1;
    s.Name = name;
    s.Author = repos::User{.ID = authorId, .Username = "u" + std::to_string(authorId)};
    s.Status = "draft";
    s.Scenario = R"({"places":[]})";
    rows[s.ID] = s;
    return s.ID;
  }
  Result<std::vector<repos::Scenario>> GetScenariosByAuthorID(Context&, int64_t authorId) override {
    return list([&](const repos::Scenario& s) { return s.Author && s.Author->ID == authorId; });
  }
  Result<std::vector<repos::Scenario>> GetScenariosByStatus(Context&, std::string_view status) override {
    return list([&](const repos::Scenario& s) { return s.Status == status; });
  }
  Result<repos::Scenario> GetScenarioByID(Context& ctx, int64_t id) override {
    HM_ASSIGN_OR_RETURN(repos::Scenario s, GetFullScenarioByID(ctx, id));
    return light(std::move(s));
  }
  Result<repos::Scenario> GetFullScenarioByID(Context&, int64_t id) override {
    HM_RETURN_IF_ERROR(call());
    auto it = rows.find(id);
    if (it == rows.end()) return Fail(repos::ErrScenarioNotFound);
    return it->second;
  }
  Result<void> ChangeScenarioByID(Context& ctx, int64_t id, const scenarioChange& change) override {
    row locked(*this, id);
    HM_RETURN_IF_ERROR(change(locked));
    HM_RETURN_IF_ERROR(locked.Record().Get(ctx));
    HM_RETURN_IF_ERROR(locked.Commit());
    rows[id] = *locked.s;
    return {};
  }

 private:
  class row final : public lockedScenario {
   public:
    row(fakeScenarios& store, int64_t id)
        : store_(&store),
          pipeline_(&store.roundTrips),
          record_(queue<repos::Scenario>([this, id]() -> Result<repos::Scenario> {
            auto it = store_->rows.find(id);
            if (it == store_->rows.end()) return Fail(repos::ErrScenarioNotFound);
            s = it->second;
            return light(*s);
          })) {}

    platform::Pending<repos::Scenario> Record() override { return record_; }
    platform::Pending<std::string> Story() override {
      return queue<std::string>([this]() -> Result<std::string> {
        if (!s) return Fail(repos::ErrScenarioNotFound);
        return s->Scenario;
      });
    }
    void UpdateScenario(std::string_view name, std::string_view description, std::string_view image) override {
      (void)write([=, this, name = std::string(name), description = std::string(description), image = std::string(image)] {
        s->Name = name;
        s->Description = description;
        s->Image = image;
        s->UpdatedAt = store_->tick();
        return true;
      });
    }
    platform::Pending<bool> UpdateScenarioStatus(std::string_view status, bool allowPublished) override {
      return write([=, this, status = std::string(status)] {
        if (!allowPublished && s->Status == "public") return false;
        s->Status = status;
        s->UpdatedAt = store_->tick();
        return true;
      });
    }
    platform::Pending<bool> DeleteScenario(bool allowPublished) override {
      return write([=, this] {
        if (!allowPublished && s->Status == "public") return false;
        s->IsDeleted = true;
        return true;
      });
    }
    void UpdateStory(std::string_view story) override {
      (void)write([this, story = std::string(story)] {
        s->Scenario = story;
        s->UpdatedAt = store_->tick();
        return true;
      });
    }
    Result<void> Commit() { return pipeline_.Commit(); }

    std::optional<repos::Scenario> s;  // the row once locked

   private:
    template <typename T>
    platform::Pending<T> queue(std::function<Result<T>()> op) {
      return pipeline_.Queue<T>(std::move(op), [this] { return store_->call(); });
    }
    // A write of the locked row; whether it changed the row. None without a row.
    platform::Pending<bool> write(std::function<bool()> change) {
      return queue<bool>([this, change = std::move(change)]() -> Result<bool> { return s && change(); });
    }

    fakeScenarios* store_;
    hollowmark::testing::FakePipeline pipeline_;
    platform::Pending<repos::Scenario> record_;
  };

  // What the light reads give: the record without its story.
  static repos::Scenario light(repos::Scenario s) {
    s.Scenario.clear();
    return s;
  }
  platform::Time tick() { return platform::Time{} + std::chrono::microseconds(++ticks_); }
  Result<void> call() {
    if (++calls == failOn) return Fail(kDown);
    return {};
  }
  Result<std::vector<repos::Scenario>> list(const std::function<bool(const repos::Scenario&)>& keep) {
    HM_RETURN_IF_ERROR(call());
    std::vector<repos::Scenario> out;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {  // newest first
      if (!it->second.IsDeleted && keep(it->second)) out.push_back(light(it->second));
    }
    return out;
  }

  int64_t ticks_ = 0;
};

// A stand-in for the message size: the bytes of the texts the answer carries.
size_t TextBytes(const Scenario& s) {
  size_t n = s.Name.size() + s.Description.value_or("").size() + s.Image.value_or("").size();
  if (s.Story) {
    for (const auto& p : s.Story->Places) n += p.Code.size() + p.Name.size() + p.Text.size() + p.Image.size();
  }
  return n;
}

Place P(std::string code, std::string image = "") {
  Place p;
  p.Code = std::move(code);
  p.Name = "n";
  p.Image = std::move(image);
  p.Doors.emplace();
  p.Keys.emplace();
  return p;
}

// What a change may touch, as one comparable text.
std::string Snapshot(const repos::Scenario& s) {
  return s.Name + "|" + s.Description.value_or("-") + "|" + s.Image.value_or("-") + "|" + s.Status + "|" +
         (s.IsDeleted ? "deleted" : "kept") + "|" + s.Scenario;
}

std::string Text(const Result<void>& r) { return r ? std::string() : r.error().Message(); }

constexpr int64_t kOwner = 1, kOther = 2, kAdmin = 3;

// Every edit the service offers, as the handlers call it.
enum class Op { kPublish, kDraft, kDelete, kFields, kAddPlace, kUpdatePlace, kDeletePlace };

Result<void> Edit(ScenarioService& service, Context& ctx, Op op, int64_t id, int64_t actor, bool admin) {
  switch (op) {
    case Op::kPublish: return service.UpdateScenarioStatusByID(ctx, id, "public", actor, admin);
    case Op::kDraft: return service.UpdateScenarioStatusByID(ctx, id, "draft", actor, admin);
    case Op::kDelete: return service.DeleteScenarioByID(ctx, id, actor, admin);
    case Op::kFields: return service.UpdateScenarioByID(ctx, id, "new", "d", "i.png", actor, admin, TextBytes);
    case Op::kAddPlace: return service.AddScenarioPlace(ctx, id, P("B"), actor, admin, TextBytes);
    case Op::kUpdatePlace: return service.UpdateScenarioPlace(ctx, id, "A", P("Z"), actor, admin, TextBytes);
    case Op::kDeletePlace: return service.DeleteScenarioPlace(ctx, id, "A", actor, admin);
  }
  return Fail("unknown op");
}

class ScenarioServiceTest : public ::testing::Test {
 protected:
  // A scenario of kOwner holding one place "A".
  int64_t NewScenario() {
    int64_t id = *service_.AddScenario(ctx_, "s", kOwner);
    EXPECT_TRUE(service_.AddScenarioPlace(ctx_, id, P("A"), kOwner, false, TextBytes));
    return id;
  }
  std::vector<std::string> Codes(int64_t id) {
    auto s = service_.GetFullScenarioByID(ctx_, id);
    EXPECT_TRUE(s) << s.error().Message();
    std::vector<std::string> out;
    if (s) {
      for (const auto& p : s->Story->Places) out.push_back(p.Code);
    }
    return out;
  }

  fakeScenarios store_;
  ScenarioService service_ = NewScenarioService(store_, kDomain);
  Context ctx_;
};

TEST_F(ScenarioServiceTest, OwnershipAndPublicationTable) {
  const std::string kOk, kNotOwner = ErrScenarioNotOwner.Message(), kPublished = ErrScenarioPublished.Message(),
                         kNotFound = repos::ErrScenarioNotFound.Message();
  enum Start { kDraft, kPublic, kDeleted, kOrphan };  // kOrphan: a draft whose author row is gone
  struct Case {
    const char* name;
    Start start;
    Op op;
    int64_t actor;
    std::string want;
    const char* status_after;  // checked when the call succeeds
  };
  const Case cases[] = {
      {"owner publishes a draft", kDraft, Op::kPublish, kOwner, kOk, "public"},
      {"owner publishes again", kPublic, Op::kPublish, kOwner, kOk, "public"},
      {"admin publishes again", kPublic, Op::kPublish, kAdmin, kOk, "public"},
      {"owner withdraws", kPublic, Op::kDraft, kOwner, kPublished, ""},
      {"admin withdraws", kPublic, Op::kDraft, kAdmin, kOk, "draft"},
      {"owner drafts a draft", kDraft, Op::kDraft, kOwner, kOk, "draft"},
      {"owner deletes a draft", kDraft, Op::kDelete, kOwner, kOk, "draft"},
      {"owner deletes a public one", kPublic, Op::kDelete, kOwner, kPublished, ""},
      {"admin deletes a public one", kPublic, Op::kDelete, kAdmin, kOk, "public"},
      {"owner edits fields of a public one", kPublic, Op::kFields, kOwner, kOk, "public"},
      {"owner adds a place to a public one", kPublic, Op::kAddPlace, kOwner, kOk, "public"},
      {"owner replaces a place", kDraft, Op::kUpdatePlace, kOwner, kOk, "draft"},
      {"owner removes a place", kDraft, Op::kDeletePlace, kOwner, kOk, "draft"},
      {"admin edits another's", kDraft, Op::kFields, kAdmin, kOk, "draft"},
      {"another author publishes", kDraft, Op::kPublish, kOther, kNotOwner, ""},
      {"another author withdraws: owner before publication", kPublic, Op::kDraft, kOther, kNotOwner, ""},
      {"another author deletes", kDraft, Op::kDelete, kOther, kNotOwner, ""},
      {"another author edits fields", kPublic, Op::kFields, kOther, kNotOwner, ""},
      {"another author adds a place", kDraft, Op::kAddPlace, kOther, kNotOwner, ""},
      {"another author replaces a place", kDraft, Op::kUpdatePlace, kOther, kNotOwner, ""},
      {"another author removes a place", kDraft, Op::kDeletePlace, kOther, kNotOwner, ""},
      {"former author of an orphan edits", kOrphan, Op::kFields, kOwner, kNotOwner, ""},
      {"admin edits an orphan", kOrphan, Op::kAddPlace, kAdmin, kOk, "draft"},
      {"owner publishes a deleted one", kDeleted, Op::kPublish, kOwner, kNotFound, ""},
      {"admin withdraws a deleted one", kDeleted, Op::kDraft, kAdmin, kNotFound, ""},
      {"owner deletes a deleted one", kDeleted, Op::kDelete, kOwner, kNotFound, ""},
      {"admin edits fields of a deleted one", kDeleted, Op::kFields, kAdmin, kNotFound, ""},
      {"owner adds a place to a deleted one", kDeleted, Op::kAddPlace, kOwner, kNotFound, ""},
      {"another author edits a deleted one: not found before owner", kDeleted, Op::kDeletePlace, kOther,
       kNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = NewScenario();
    repos::Scenario& row = store_.rows[id];
    if (c.start == kPublic) row.Status = "public";
    if (c.start == kDeleted) row.IsDeleted = true;
    if (c.start == kOrphan) row.Author.reset();
    const std::string before = Snapshot(row);

    EXPECT_EQ(Text(Edit(service_, ctx_, c.op, id, c.actor, c.actor == kAdmin)), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(Snapshot(store_.rows[id]), before);  // a refusal writes nothing
      continue;
    }
    EXPECT_EQ(store_.rows[id].Status, c.status_after);
    EXPECT_EQ(store_.rows[id].IsDeleted, c.op == Op::kDelete);
  }
  // A deleted scenario still reads by key.
  int64_t id = NewScenario();
  ASSERT_TRUE(service_.DeleteScenarioByID(ctx_, id, kOwner, false));
  EXPECT_TRUE(service_.GetScenarioByID(ctx_, id));
  EXPECT_TRUE(service_.GetFullScenarioByID(ctx_, id));
  EXPECT_EQ(Text(service_.AddScenarioPlace(ctx_, 999, P("A"), kOwner, true, TextBytes)), kNotFound);
}

TEST_F(ScenarioServiceTest, StoreFailureReachesTheCallerAndWritesNothing) {
  const Op ops[] = {Op::kPublish, Op::kDraft,       Op::kDelete,     Op::kFields,
                    Op::kAddPlace, Op::kUpdatePlace, Op::kDeletePlace};
  for (Op op : ops) {
    // The first call takes the lock; then an edit that can grow the answer,
    // or a place edit, reads the story; the last is the write under the lock.
    const bool readsStory =
        op == Op::kFields || op == Op::kAddPlace || op == Op::kUpdatePlace || op == Op::kDeletePlace;
    for (int nth = 1; nth <= (readsStory ? 3 : 2); ++nth) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << ", failing call " << nth);
      int64_t id = NewScenario();
      const std::string before = Snapshot(store_.rows[id]);
      store_.failOn = store_.calls + nth;
      EXPECT_EQ(Text(Edit(service_, ctx_, op, id, kAdmin, true)), kDown.Message());
      EXPECT_EQ(Snapshot(store_.rows[id]), before);
      store_.failOn = 0;
    }
  }
  store_.failOn = store_.calls + 1;
  auto list = service_.GetScenariosCatalog(ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), kDown.Message());
}

// An edit reads the row, and the story when it needs it, with the lock in one
// round trip and writes with the commit; a status change or a deletion first
// asks whether its write changed the row.
TEST_F(ScenarioServiceTest, ReadsGoWithTheLockAndWritesWithTheCommit) {
  const std::pair<Op, int> cases[] = {{Op::kFields, 2},      {Op::kAddPlace, 2}, {Op::kUpdatePlace, 2},
                                      {Op::kDeletePlace, 2}, {Op::kPublish, 3},  {Op::kDraft, 3},
                                      {Op::kDelete, 3}};
  for (const auto& [op, roundTrips] : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op));
    int64_t id = NewScenario();
    store_.roundTrips = 0;
    ASSERT_EQ(Text(Edit(service_, ctx_, op, id, kOwner, false)), "");
    EXPECT_EQ(store_.roundTrips, roundTrips);
  }
}

TEST_F(ScenarioServiceTest, PlaceEdits) {
  int64_t id = NewScenario();
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("B"), kOwner, false, TextBytes));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"B", "A"}));  // a new place comes first

  // Duplicates are refused and change nothing; look-alikes and case differ.
  std::string before = store_.rows[id].Scenario;
  EXPECT_EQ(Text(service_.AddScenarioPlace(ctx_, id, P("A"), kOwner, false, TextBytes)), "Такой код точки уже существует");
  EXPECT_EQ(store_.rows[id].Scenario, before);
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("\xD0\x90"), kOwner, false, TextBytes));  // Cyrillic А
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("a"), kOwner, false, TextBytes));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"a", "\xD0\x90", "B", "A"}));

  // An empty code is dropped; replacing by one removes the place; two empty
  // codes count as a repeated code.
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P(""), kOwner, false, TextBytes));
  EXPECT_EQ(Codes(id).size(), 4u);
  ASSERT_TRUE(service_.UpdateScenarioPlace(ctx_, id, "B", P(""), kOwner, false, TextBytes));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"a", "\xD0\x90", "A"}));
  ASSERT_TRUE(service_.UpdateScenarioPlace(ctx_, id, "A", P("Z"), kOwner, false, TextBytes));  // renames in place
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"a", "\xD0\x90", "Z"}));

  // An unknown code changes no place but the story is still written.
  before = store_.rows[id].Scenario;
  auto stamp = store_.rows[id].UpdatedAt;
  ASSERT_TRUE(service_.DeleteScenarioPlace(ctx_, id, "nope", kOwner, false));
  EXPECT_EQ(store_.rows[id].Scenario, before);
  EXPECT_GT(store_.rows[id].UpdatedAt, stamp);
  ASSERT_TRUE(service_.DeleteScenarioPlace(ctx_, id, "a", kOwner, false));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"\xD0\x90", "Z"}));
}

// An edit that would make the full answer pass the limit is refused and
// writes nothing; one that keeps it within is accepted, and removing places
// always is.
TEST_F(ScenarioServiceTest, EditsKeepTheFullAnswerWithinTheLimit) {
  constexpr size_t kFits = kMaxAnswerSize - kAnswerReserve;
  const std::string kTooLarge = ErrScenarioTooLarge.Message();
  int64_t id = NewScenario();  // texts: name "s", place "A" named "n"
  size_t measured = 0;
  // The answer is measured as it will be read back, in this scenario's own
  // terms; the rest of the room is taken by a pretended base.
  size_t base = 0;
  answerSize sizeOf = [&](const Scenario& full) {
    EXPECT_EQ(full.ID, id);
    EXPECT_TRUE(full.Story) << "measured without the story";
    measured = base + TextBytes(full);
    return measured;
  };
  const size_t now = TextBytes(*service_.GetFullScenarioByID(ctx_, id));
  base = kFits - now - 20;
  auto big = [](std::string code, size_t text) {
    Place p = P(std::move(code));
    p.Text = std::string(text, 'x');
    return p;
  };

  // B "n" and 18 bytes of text: exactly at the limit.
  ASSERT_EQ(Text(service_.AddScenarioPlace(ctx_, id, big("B", 18), kOwner, false, sizeOf)), "");
  EXPECT_EQ(measured, kFits);
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"B", "A"}));

  struct Case {
    const char* name;
    std::function<Result<void>()> edit;
  };
  const Case refused[] = {
      {"add one byte more", [&] { return service_.AddScenarioPlace(ctx_, id, big("C", 0), kOwner, false, sizeOf); }},
      {"grow a place by one byte",
       [&] { return service_.UpdateScenarioPlace(ctx_, id, "B", big("B", 19), kOwner, false, sizeOf); }},
      {"a longer name", [&] { return service_.UpdateScenarioByID(ctx_, id, "ss", "", "", kOwner, false, sizeOf); }},
      {"an admin too", [&] { return service_.AddScenarioPlace(ctx_, id, big("C", 0), kAdmin, true, sizeOf); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string before = Snapshot(store_.rows[id]);
    EXPECT_EQ(Text(c.edit()), kTooLarge);
    EXPECT_GT(measured, kFits);
    EXPECT_EQ(Snapshot(store_.rows[id]), before);
  }

  // The empty code is dropped before measuring: the answer will not carry it.
  EXPECT_EQ(Text(service_.AddScenarioPlace(ctx_, id, big("", 100), kOwner, false, sizeOf)), "");
  // Shrinking and removing are allowed; the room freed can be used again.
  ASSERT_TRUE(service_.UpdateScenarioPlace(ctx_, id, "B", big("B", 8), kOwner, false, sizeOf));
  ASSERT_TRUE(service_.UpdateScenarioByID(ctx_, id, "s", "d", "", kOwner, false, sizeOf));
  EXPECT_EQ(Text(service_.AddScenarioPlace(ctx_, id, big("D", 20), kOwner, false, sizeOf)), kTooLarge);
  ASSERT_TRUE(service_.DeleteScenarioPlace(ctx_, id, "A", kOwner, false));
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, big("D", 1), kOwner, false, sizeOf));
  EXPECT_EQ(Codes(id), (std::vector<std::string>{"D", "B"}));
}

TEST_F(ScenarioServiceTest, BrokenStoryFailsPlaceEditsOnly) {
  int64_t id = NewScenario();
  store_.rows[id].Scenario = "{";
  EXPECT_FALSE(service_.GetFullScenarioByID(ctx_, id));
  EXPECT_FALSE(service_.AddScenarioPlace(ctx_, id, P("B"), kOwner, false, TextBytes));
  EXPECT_EQ(store_.rows[id].Scenario, "{");
  EXPECT_TRUE(service_.UpdateScenarioByID(ctx_, id, "n", "", "", kOwner, false, TextBytes));
  EXPECT_TRUE(service_.UpdateScenarioStatusByID(ctx_, id, "public", kOwner, false));
  EXPECT_TRUE(service_.GetScenarioByID(ctx_, id));
}

TEST_F(ScenarioServiceTest, ImagePrefixes) {
  int64_t id = *service_.AddScenario(ctx_, "s", kOwner);
  EXPECT_EQ(*service_.GetScenarioByID(ctx_, id)->Image, std::string(kDomain) + "question.png");
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("A", std::string(kDomain) + "a.png"), kOwner, false, TextBytes));
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("B", "b.png"), kOwner, false, TextBytes));
  ASSERT_TRUE(service_.AddScenarioPlace(ctx_, id, P("C"), kOwner, false, TextBytes));
  // Stored bare, handed out with the prefix; an empty image stays empty.
  const std::string& stored = store_.rows[id].Scenario;
  EXPECT_NE(stored.find("\"image\":\"a.png\""), std::string::npos) << stored;
  auto full = service_.GetFullScenarioByID(ctx_, id);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Story->Places[0].Image, "");
  EXPECT_EQ(full->Story->Places[1].Image, std::string(kDomain) + "b.png");
  EXPECT_EQ(full->Story->Places[2].Image, std::string(kDomain) + "a.png");
  // A place edit writes back what it read, so prefixes never pile up.
  ASSERT_TRUE(service_.DeleteScenarioPlace(ctx_, id, "C", kOwner, false));
  EXPECT_NE(store_.rows[id].Scenario.find("\"image\":\"a.png\""), std::string::npos) << store_.rows[id].Scenario;
  // The cover image is stored as sent, prefix and all.
  ASSERT_TRUE(service_.UpdateScenarioByID(ctx_, id, "s", "", std::string(kDomain) + "c.png", kOwner, false, TextBytes));
  const std::string twice = std::string(kDomain) + kDomain + "c.png";
  EXPECT_EQ(*service_.GetScenarioByID(ctx_, id)->Image, twice);

  // Both lists hand out addresses too, without stories.
  ASSERT_TRUE(service_.UpdateScenarioStatusByID(ctx_, id, "public", kOwner, false));
  auto mine = service_.GetScenariosByAuthorID(ctx_, kOwner);
  auto catalog = service_.GetScenariosCatalog(ctx_);
  ASSERT_TRUE(mine && catalog);
  ASSERT_EQ(mine->size(), 1u);
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ(*(*mine)[0].Image, twice);
  EXPECT_EQ(*(*catalog)[0].Image, twice);
  EXPECT_FALSE((*catalog)[0].Story);

  ScenarioService bare = NewScenarioService(store_, "");
  EXPECT_EQ(*bare.GetScenarioByID(ctx_, *bare.AddScenario(ctx_, "t", kOwner))->Image, "question.png");
}

}  // namespace
}  // namespace hollowmark::scenarios_service
