/*
 * Checks the mapping between domain records and API messages by building one side by hand, running
 * one mapper and comparing fields on the other. The outbound tests expect values exactly as
 * stored, with list order kept and absent optional values left unset. The inbound tests expect
 * names and texts to be formatted, and times to be cut to microseconds and held inside the range a
 * Timestamp allows. The inputs are chosen so that a mapper which sorts, trims or formats in the
 * wrong direction fails.
 */
#include "internal/app/mappers.h"

#include <limits>

#include <gtest/gtest.h>

namespace hollowmark::app {
namespace {

using namespace std::chrono_literals;
using storytelling::Application;
using storytelling::Door;
using storytelling::Key;
using storytelling::Place;

// The micros always count forward from the second, also before 1970: At(-1, 999999) is one
// microsecond before the epoch.
platform::Time At(int64_t unix_seconds, int64_t micros = 0) {
  return platform::Time(std::chrono::seconds(unix_seconds) + std::chrono::microseconds(micros));
}

// The author is filled with more than the API shows: the id and username come through, the
// creation time does not.
TEST(MapScenarioTest, FieldsPresenceAndTheStoreOnlyAuthor) {
  scenarios_service::Scenario s;
  s.ID = (int64_t{1} << 32) + 5;  // only the low 32 bits reach the API
  s.Name = "Тайна";
  s.Description = "";
  s.Image = "http://files/cover.png";
  s.Author = repos::User{.ID = 7, .Username = "ann", .CreatedAt = At(1700000000)};
  s.Status = "public";
  s.UpdatedAt = At(1700000001, 250000);
  s.CreatedAt = At(-1, 999999);
  s.PublishedAt = At(1700000002);

  pb::Scenario m;
  mapScenario(s, &m);
  EXPECT_EQ(m.id(), 5);
  EXPECT_EQ(m.name(), "Тайна");
  EXPECT_TRUE(m.has_description());  // an empty text is still a text
  EXPECT_EQ(m.description(), "");
  EXPECT_EQ(m.image(), "http://files/cover.png");
  EXPECT_FALSE(m.has_story());  // the light record has none
  EXPECT_EQ(m.status(), "public");
  ASSERT_TRUE(m.has_author());
  EXPECT_EQ(m.author().id(), 7);
  EXPECT_EQ(m.author().username(), "ann");
  EXPECT_EQ(m.author().email(), "");
  EXPECT_EQ(m.author().roles_size(), 0);
  EXPECT_FALSE(m.author().is_active());
  // This is the first second of year 1, the zero time, although the record's author was created at
  // 1700000000.
  EXPECT_EQ(m.author().created_at().seconds(), -62135596800);
  EXPECT_EQ(m.author().created_at().nanos(), 0);
  EXPECT_EQ(m.updated_at().seconds(), 1700000001);
  EXPECT_EQ(m.updated_at().nanos(), 250000000);
  // The stored time is -1 microsecond. Seconds must round down so that nanos stay non-negative: -1
  // s plus 999999000 ns, not 0 s minus 1000 ns.
  EXPECT_EQ(m.created_at().seconds(), -1);
  EXPECT_EQ(m.created_at().nanos(), 999999000);
  EXPECT_EQ(m.published_at().seconds(), 1700000002);

  scenarios_service::Scenario bare;
  bare.ID = 0xFFFFFFFF;
  bare.Story.emplace();  // a story without places is still a story
  pb::Scenario b;
  mapScenario(bare, &b);
  // The low 32 bits are all ones, which reads as -1 in a signed 32-bit id.
  EXPECT_EQ(b.id(), -1);
  EXPECT_FALSE(b.has_description());
  EXPECT_FALSE(b.has_image());
  EXPECT_FALSE(b.has_author());
  // Only the publication time is optional. The other two times are present even when nobody set
  // them.
  EXPECT_FALSE(b.has_published_at());
  EXPECT_TRUE(b.has_updated_at());
  EXPECT_TRUE(b.has_created_at());
  ASSERT_TRUE(b.has_story());
  EXPECT_EQ(b.story().places_size(), 0);
}

TEST(MapScenarioTest, ListsKeepTheirOrder) {
  // The ids 3, 1, 2 are in neither rising nor falling order, so sorting either way would be
  // noticed.
  std::vector<scenarios_service::Scenario> list(3);
  list[0].ID = 3;
  list[1].ID = 1;
  list[2].ID = 2;
  pb::GetMyScenariosRsp rsp;
  mapScenarios(list, rsp.mutable_scenarios());
  ASSERT_EQ(rsp.scenarios_size(), 3);
  EXPECT_EQ(rsp.scenarios(0).id(), 3);
  EXPECT_EQ(rsp.scenarios(1).id(), 1);
  EXPECT_EQ(rsp.scenarios(2).id(), 2);
}

TEST(MapPlaceTest, CopiesAsStoredInOrder) {
  // The padded code, the leading hyphens and the [[B]] in the text would all show a change if the
  // inbound formatting were applied here too.
  Place p{.Code = " A ",
          .Name = "--имя",
          .Text = "текст [[B]]",
          .Image = "http://files/a.png",
          .Hidden = true,
          .Applications = {{"first", "1.png"}, {"second", ""}},
          .Doors = std::vector<Door>{{"B", "в дом", std::vector<Key>{{"k1"}, {"k2"}}}, {"C", "", std::nullopt}},
          .Keys = std::vector<Key>{{"z"}, {"y"}}};
  pb::Story story;
  storytelling::Story s{{p, Place{.Code = "B"}}};
  mapStory(s, &story);
  ASSERT_EQ(story.places_size(), 2);
  const pb::Place& m = story.places(0);
  EXPECT_EQ(m.code(), " A ");
  EXPECT_EQ(m.name(), "--имя");
  EXPECT_EQ(m.text(), "текст [[B]]");
  EXPECT_EQ(m.image(), "http://files/a.png");
  EXPECT_TRUE(m.hidden());
  ASSERT_EQ(m.applications_size(), 2);
  EXPECT_EQ(m.applications(1).name(), "second");
  EXPECT_EQ(m.applications(0).image(), "1.png");
  ASSERT_EQ(m.doors_size(), 2);
  EXPECT_EQ(m.doors(0).code(), "B");
  EXPECT_EQ(m.doors(0).name(), "в дом");
  ASSERT_EQ(m.doors(0).keys_size(), 2);
  EXPECT_EQ(m.doors(0).keys(1).name(), "k2");
  // The second door holds no key list at all (nullopt), which a repeated field can only show as
  // size 0.
  EXPECT_EQ(m.doors(1).keys_size(), 0);
  ASSERT_EQ(m.keys_size(), 2);
  EXPECT_EQ(m.keys(0).name(), "z");
  // No lists at all (null in the document) map to empty ones.
  EXPECT_EQ(story.places(1).code(), "B");
  EXPECT_EQ(story.places(1).doors_size(), 0);
  EXPECT_EQ(story.places(1).keys_size(), 0);
}

TEST(ConvertPlaceTest, FormatsNamesAndTextsKeepsCodesAndImages) {
  pb::Place m;
  m.set_code(" A1 ");
  m.set_name("  --Привет ");
  m.set_text("Первый\n--Да");
  m.set_image("http://files/a.png");
  m.set_hidden(true);
  auto* a = m.add_applications();
  a->set_name(" --улика ");
  a->set_image(" u.png ");
  auto* d = m.add_doors();
  d->set_code(" B ");
  d->set_name(" --дверь ");
  d->add_keys()->set_name(" ключ ");
  m.add_doors()->set_code("C");
  m.add_keys()->set_name(" --k ");

  // Outer spaces go and a leading "--" becomes a dash in names, while the codes and the image "
  // u.png " keep their spaces.
  Place p = convertPlace(m);
  EXPECT_EQ(p.Code, " A1 ");
  EXPECT_EQ(p.Name, "—Привет");
  // In a text, a later line that opens with "--" also gets an indent; the names above get the dash
  // alone.
  EXPECT_EQ(p.Text, "Первый\n    —Да");
  EXPECT_EQ(p.Image, "http://files/a.png");
  EXPECT_TRUE(p.Hidden);
  EXPECT_EQ(p.Applications, (std::vector<Application>{{"—улика", " u.png "}}));
  // A door without keys still has a (empty) list, so the document says [].
  EXPECT_EQ(p.Doors, (std::vector<Door>{{" B ", "—дверь", std::vector<Key>{{"ключ"}}},
                                        {"C", "", std::vector<Key>{}}}));
  EXPECT_EQ(p.Keys, (std::vector<Key>{{"—k"}}));

  Place empty = convertPlace(pb::Place());
  EXPECT_TRUE(empty.Applications.empty());
  // Doors and Keys are optional lists, so comparing with an empty vector fails on nullopt, where a
  // size check through the API message could not tell the two apart.
  EXPECT_EQ(empty.Doors, std::vector<Door>{});
  EXPECT_EQ(empty.Keys, std::vector<Key>{});
}

TEST(ConvertTimeTest, InRangeExactOutOfRangeHeldAtTheEnds) {
  // The ends are 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
  constexpr int64_t kMin = -62135596800, kMax = 253402300799;
  struct Case {
    int64_t seconds;
    int32_t nanos;
    platform::Time want;
  };
  // Nanos are cut, not rounded: 123456789 gives 123456 micros. Seconds out of range replace the
  // whole value with an end, nanos included, while bad nanos are held on their own and keep the
  // second. The int64 extremes would overflow if they were turned into microseconds before being
  // limited.
  const Case cases[] = {
      {1700000000, 123456789, At(1700000000, 123456)},
      {kMin, 0, platform::kZeroTime},
      {-1, 999999999, At(-1, 999999)},
      {kMax, 999999999, At(kMax, 999999)},
      {kMax + 1, 0, At(kMax, 999999)},
      {std::numeric_limits<int64_t>::max(), 0, At(kMax, 999999)},
      {kMin - 1, 999999999, platform::kZeroTime},
      {std::numeric_limits<int64_t>::min(), 0, platform::kZeroTime},
      {5, -1, At(5)},
      {5, std::numeric_limits<int32_t>::max(), At(5, 999999)},
  };
  for (const Case& c : cases) {
    google::protobuf::Timestamp t;
    t.set_seconds(c.seconds);
    t.set_nanos(c.nanos);
    EXPECT_EQ(convertTime(t), c.want) << c.seconds << "s " << c.nanos << "ns";
  }
  // The way back multiplies by 1000, so the last three digits of the nanos are zero.
  google::protobuf::Timestamp back;
  mapTime(At(1700000000, 123456), &back);
  EXPECT_EQ(back.seconds(), 1700000000);
  EXPECT_EQ(back.nanos(), 123456000);
}

}  // namespace
}  // namespace hollowmark::app
