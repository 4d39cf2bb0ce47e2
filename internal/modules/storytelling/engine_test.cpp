/*
 * Checks the story engine in two ways. Hand-written cases go through `Play`, which turns a team
 * story into one short line per move, so an expected walk reads as a list. Random stories go
 * through `ExpectThePlainAlgorithm`, which puts the same story and moves to the engine directly,
 * through an index and as a walk kept move by move, and compares the answers with the slow
 * reference in `testing::plain`. The small builders at the top make authored places, and `Town` is
 * the scenario several of the tests share.
 */
#include "internal/modules/storytelling/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/storytelling/story_testing.h"

namespace hollowmark::storytelling {
namespace {

using Moves = std::vector<std::string>;

// `Keys` is set even when no keys are given, so such a door carries an empty list rather than
// nullopt; either way it asks for nothing.
Door MakeDoor(std::string code, std::string name, std::vector<std::string> keys = {}) {
  Door d{std::move(code), std::move(name), std::vector<Key>{}};
  for (auto& k : keys) d.Keys->push_back(Key{std::move(k)});
  return d;
}

// Text and image are derived from the name and code, so a test can predict them. They are built
// from `p.Name` and `p.Code` because the parameters have been moved from by then. `Doors` and
// `Keys` are always set, possibly to empty lists.
Place MakePlace(std::string code, std::string name, bool hidden,
                std::vector<Application> clues = {}, std::vector<std::string> keys = {},
                std::vector<Door> doors = {}) {
  Place p;
  p.Code = std::move(code);
  p.Name = std::move(name);
  p.Text = "Текст " + p.Name;
  p.Image = "https://files.example/" + p.Code + ".png";
  p.Hidden = hidden;
  p.Applications = std::move(clues);
  p.Keys.emplace();
  for (auto& k : keys) p.Keys->push_back(Key{std::move(k)});
  p.Doors = std::move(doors);
  return p;
}

// The story of the worked examples.
Story Town(std::string squareCode = "10") {
  // The square hands out "Фонарь", which its own door to 30 asks for. Its door to 40 asks for
  // "Лестница", which lies in the hidden cellar 30. "Карта" is in both the square and the café, to
  // show that a clue is not repeated. The park has no doors, so it cannot open 30.
  return Story{{
      MakePlace(squareCode, "Площадь", false, {{"Карта", "map.png"}}, {"Фонарь"},
                {MakeDoor("30", "Подвал", {"Фонарь"}), MakeDoor("40", "Чердак", {"Лестница"})}),
      MakePlace("20", "Кафе", false, {{"Карта", "map.png"}, {"Чек", "receipt.png"}}),
      MakePlace("30", "Подвал", true, {{"Дневник", "diary.png"}}, {"Лестница"}),
      MakePlace("40", "Чердак", true),
      MakePlace("50", "Парк", false),
  }};
}

// One line per place of a team story: code, name, [clues], {doors}.
std::string Line(const Place& p) {
  std::string s = p.Code + " " + p.Name;
  if (!p.Applications.empty()) {
    s += " [";
    for (std::size_t i = 0; i < p.Applications.size(); ++i) {
      s += (i ? "," : "") + p.Applications[i].Name;
    }
    s += "]";
  }
  // A door list that is set but empty would print as " {}", so it does not pass for a place
  // without doors.
  if (p.Doors) {
    s += " {";
    for (std::size_t i = 0; i < p.Doors->size(); ++i) {
      s += (i ? "," : "") + (*p.Doors)[i].Code + " " + (*p.Doors)[i].Name;
    }
    s += "}";
  }
  return s;
}

// What GetLastPlace must give for the story `want` of `moves`.
LastPlace LastOf(const Story& want, const Moves& moves) {
  // Must come first: `moves.back()` is undefined when there are no moves.
  if (want.Places.empty()) return {};
  // A miss is told by comparing the shown place with the not-found place for the same typed code.
  // That works for generated stories, whose names all begin with "Место ". A place authored to
  // look like the not-found one needs its flag written out, as
  // TheLastPlaceSaysWhetherTheMoveMissed does.
  return {want.Places.back(), want.Places.back() == testing::plain::buildNotFoundPlace(moves.back())};
}

// Where each pointer of `reached` is among the places of `in`; -1 for none.
std::vector<std::ptrdiff_t> Positions(const std::vector<const Place*>& reached, const Story& in) {
  std::vector<std::ptrdiff_t> out;
  // The subtraction is defined only for pointers into `in.Places`, so pass the story the pointers
  // were taken from.
  for (const Place* p : reached) out.push_back(p == nullptr ? -1 : p - in.Places.data());
  return out;
}

// Every call of the engine on `s` and `moves`, from the story and from its
// index, against the plain algorithm.
void ExpectThePlainAlgorithm(const IStory& engine, const ICleaner& cleaner, const Story& s, const Moves& moves) {
  std::vector<const Place*> reached;
  const Story want = testing::plain::GetStory(cleaner, s, moves, &reached);
  ASSERT_EQ(engine.GetStory(s, moves), want);
  // Both sides walked the same `s`, so the pointers themselves must match.
  ASSERT_EQ(engine.GetReachedPlaces(s, moves), reached);
  ASSERT_EQ(engine.GetLastPlace(s, moves), LastOf(want, moves));  // as a move needs it
  // `Index` takes its story by value, so the indexed places have other addresses than those of
  // `s`. Reached places are therefore compared below by position.
  const IndexedStory indexed = engine.Index(s);
  ASSERT_EQ(engine.GetStory(indexed, moves), want);
  ASSERT_EQ(engine.GetLastPlace(indexed, moves), LastOf(want, moves));
  ASSERT_EQ(Positions(engine.GetReachedPlaces(indexed, moves), indexed.Scenario), Positions(reached, s));

  // A walk kept move by move, and one begun from the first half of the
  // moves, answer each move as a walk of all the moves up to it does.
  const std::size_t half = moves.size() / 2;
  // `kept` starts with no moves and receives each one below. `halfway` starts with the first half,
  // rounded down: of 5 moves it walks 2 here and is given the other 3.
  std::unique_ptr<StoryWalk> kept = engine.Walk(indexed, {});
  std::unique_ptr<StoryWalk> halfway = engine.Walk(indexed, std::span(moves).first(half));
  ASSERT_TRUE(halfway->Walked(std::span(moves).first(half)));
  for (std::size_t k = 0; k < moves.size(); ++k) {
    SCOPED_TRACE(k);
    const std::span<const std::string> upTo = std::span(moves).first(k + 1);
    // The plain algorithm for short walks; the engine's from the plain story
    // (checked against it above) for long ones.
    const Moves prefix(upTo.begin(), upTo.end());
    // The small random stories have at most 16 moves and stay on the plain side. The 300-move
    // walks take the other side, where rerunning the plain algorithm for every prefix would scan
    // all the places again and again.
    const LastPlace last = moves.size() <= 32 ? LastOf(testing::plain::GetStory(cleaner, s, prefix), prefix)
                                              : engine.GetLastPlace(s, upTo);
    ASSERT_EQ(kept->Add(moves[k]), last);
    // `halfway` has already walked the moves before `half`; adding them again would make it a
    // different walk.
    if (k >= half) {
      ASSERT_EQ(halfway->Add(moves[k]), last);
    }
    ASSERT_TRUE(kept->Walked(upTo));
    ASSERT_EQ(kept->Moves(), k + 1);
  }
  if (!moves.empty()) {
    // `Walked` must refuse a list that is one move short, and below one of equal length that
    // differs only in its last move. A check of the length alone, or of the common prefix alone,
    // would fail here.
    ASSERT_FALSE(kept->Walked(std::span(moves).first(moves.size() - 1)));
    Moves other = moves;
    other.back() += "x";
    ASSERT_FALSE(kept->Walked(other));
  }
}

class StoryEngineTest : public ::testing::Test {
 protected:
  // Runs the engine, checks what a team story may never show and returns
  // one line per place.
  std::vector<std::string> Play(const Story& scenario, const Moves& moves) {
    // The checks below are EXPECTs, so a broken rule is reported and the lines are still returned
    // for the caller to compare.
    const Story team = engine_->GetStory(scenario, moves);
    EXPECT_EQ(team.Places.size(), moves.size());
    std::vector<std::string> lines;
    for (const Place& p : team.Places) {
      EXPECT_FALSE(p.Hidden) << p.Code;
      EXPECT_FALSE(p.Keys.has_value()) << p.Code;
      if (p.Doors) {
        // A team place has either no door list or one with doors in it; an empty list would tell
        // the team that doors exist.
        EXPECT_FALSE(p.Doors->empty()) << p.Code;
        for (const Door& d : *p.Doors) EXPECT_FALSE(d.Keys.has_value()) << p.Code;
      }
      lines.push_back(Line(p));
    }
    return lines;
  }

  // Declared before `engine_`, which borrows it: members are destroyed in reverse order, so the
  // engine goes first.
  cleaner::service cleaner_ = cleaner::NewCleaner();
  std::unique_ptr<IStory> engine_ = NewStory(cleaner_);
};

TEST_F(StoryEngineTest, WorkedExamples) {
  struct Case {
    std::string name;
    Story story;
    Moves moves;
    std::vector<std::string> want;
  };
  // Doors show only where no later place follows. In case 7 the move 99 finds no place, so the
  // square still counts as last and shows door 30. In case 3 going from 10 to 30 uses up the
  // square's doors and closes the sibling code 40, so the second visit shows none and 40 is not
  // found. In case 6 the refused move to 30 still yields "Лестница", and the square then adds
  // "Фонарь", so both doors show.
  const Case cases[] = {
      {"1: own key shows door 30", Town(), {"10"}, {"10 Площадь [Карта] {30 Подвал}"}},
      {"2: door 30 opens the hidden cellar", Town(), {"10", "30"},
       {"10 Площадь [Карта]", "30 Подвал [Дневник]"}},
      {"3: back at the square, 40 is closed", Town(), {"10", "30", "10", "40"},
       {"10 Площадь [Карта]", "30 Подвал [Дневник]", "10 Площадь", "40 Не найдено"}},
      {"4: the park has no door to 30", Town(), {"10", "50", "30"},
       {"10 Площадь [Карта]", "50 Парк", "30 Не найдено"}},
      {"5: a clue shows once", Town(), {"20", "10"},
       {"20 Кафе [Карта,Чек]", "10 Площадь {30 Подвал}"}},
      {"6: a closed place still hands out its key", Town(), {"30", "10"},
       {"30 Не найдено", "10 Площадь [Карта] {30 Подвал,40 Чердак}"}},
      {"7: a next move naming no place counts as last", Town(), {"10", "99"},
       {"10 Площадь [Карта] {30 Подвал}", "99 Не найдено"}},
      {"8: б10", Town("Б-10"), {"б10"}, {"Б-10 Площадь [Карта] {30 Подвал}"}},
      {"8: (Б10)", Town("Б-10"), {"(Б10)"}, {"Б-10 Площадь [Карта] {30 Подвал}"}},
      {"8: Б-10", Town("Б-10"), {"Б-10"}, {"Б-10 Площадь [Карта] {30 Подвал}"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Play(c.story, c.moves), c.want) << c.name;
  }
}

TEST_F(StoryEngineTest, CodesAndDoors) {
  // Two visible places behind the doors of a hall, a hidden one behind 2.
  const Story hall{{
      MakePlace("1", "Холл", false, {}, {}, {MakeDoor("2", "Лево"), MakeDoor("3", "Право")}),
      MakePlace("2", "Левая", false, {}, {}, {MakeDoor("4", "Люк")}),
      MakePlace("3", "Правая", false),
      MakePlace("4", "Склеп", true, {}, {}, {MakeDoor("5", "Щель")}),
      MakePlace("5", "Тайник", true),
  }};
  struct Case {
    std::string name;
    // A reference, so the cases share `hall` and `town` instead of copying them; both are declared
    // before the table and outlive it.
    const Story& story;
    Moves moves;
    std::vector<std::string> want;
  };
  const Story town = Town();
  // Places are found by normalised code, but doors and closed codes are matched byte for byte.
  // After 10, the move "(30)" finds place 30, so the door counts as taken and 40 is closed, yet
  // "(30)" is not the door's code and the hidden place stays shut. Likewise "3" is closed in the
  // hall while "(3)" still reaches the visible place. Closed codes are never reopened: in the last
  // case 3 is closed by the first trip and 2 by the attempt at 3.
  const Case cases[] = {
      {"no moves", town, {}, {}},
      {"normalised codes reach a place", town, {"(1-0)", " 10 "},
       {"10 Площадь [Карта]", "10 Площадь {30 Подвал}"}},
      {"a leading space keeps the bracket", town, {" (1-0)"}, {" (1-0) Не найдено"}},
      {"not-found repeats the move as typed", town, {"  Xy-(9) "}, {"  Xy-(9)  Не найдено"}},
      {"a hidden place typed differently stays closed", town, {"10", "(30)"},
       {"10 Площадь [Карта]", "(30) Не найдено"}},
      {"...but the door counts as taken", town, {"10", "(30)", "40"},
       {"10 Площадь [Карта]", "(30) Не найдено", "40 Не найдено"}},
      {"a door opens without its keys", town, {"10", "40"},
       {"10 Площадь [Карта]", "40 Чердак"}},
      {"a place left through a door shows no doors or clues again", town, {"10", "30", "10"},
       {"10 Площадь [Карта]", "30 Подвал [Дневник]", "10 Площадь"}},
      {"a door to a visible place closes too", hall, {"1", "2", "1", "3"},
       {"1 Холл", "2 Левая", "1 Холл", "3 Не найдено"}},
      {"a closed door typed differently is not caught", hall, {"1", "2", "1", "(3)"},
       {"1 Холл", "2 Левая", "1 Холл", "3 Правая"}},
      {"a hidden place opens behind a not-found move", hall, {"4", "5"},
       {"4 Не найдено", "5 Тайник"}},
      {"hidden behind hidden, in order", hall, {"2", "4", "5"},
       {"2 Левая", "4 Склеп", "5 Тайник"}},
      {"taking a second door closes the first", hall, {"1", "2", "1", "3", "1", "2"},
       {"1 Холл", "2 Левая", "1 Холл", "3 Не найдено", "1 Холл", "2 Не найдено"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Play(c.story, c.moves), c.want) << c.name;
  }
}

TEST_F(StoryEngineTest, LookAlikeCodesResolveToTheFirstPlace) {
  const Story s{{MakePlace("A1", "Латинская", false), MakePlace("а1", "Кириллическая", false)}};
  // The Latin and Cyrillic codes normalise alike, so even the exact Cyrillic spelling of the
  // second place resolves to the first one in story order.
  EXPECT_EQ(Play(s, {"а1", "A1", "(a-1)"}),
            (std::vector<std::string>{"A1 Латинская", "A1 Латинская", "A1 Латинская"}));
}

TEST_F(StoryEngineTest, CluesAndTexts) {
  // Both "Карта" entries of the first place show because names are recorded as given only once the
  // whole place is built. " Ключ ([Б-1]) " is recorded in its cleaned form "Ключ", which is why
  // the second place leaves out its own "Ключ".
  Story s{{
      MakePlace("1", "Один", false,
                {{"Карта", "a.png"}, {"Карта", "b.png"}, {" Ключ ([Б-1]) ", "k.png"}}),
      MakePlace("2", "Два", false, {{"Карта", "c.png"}, {"Ключ", "k2.png"}, {"Нож", "n.png"}}),
  }};
  // Removing a marker leaves the spaces on both sides of it, hence the double space in the
  // expected text; only the ends are trimmed.
  s.Places[0].Text = "  Иди в ([А-12]) подвал ([x]) ";
  const Story team = engine_->GetStory(s, Moves{"1", "2"});
  ASSERT_EQ(team.Places.size(), 2u);
  const Place& one = team.Places[0];
  EXPECT_EQ(one.Text, "Иди в  подвал");
  EXPECT_EQ(one.Image, "https://files.example/1.png");
  // A clue listed twice in one place shows twice; names are shown cleaned.
  EXPECT_EQ(one.Applications, (std::vector<Application>{
                                  {"Карта", "a.png"}, {"Карта", "b.png"}, {"Ключ", "k.png"}}));
  // Later places do not repeat clues already shown, whatever their markers.
  EXPECT_EQ(team.Places[1].Applications, (std::vector<Application>{{"Нож", "n.png"}}));
  EXPECT_EQ(team.Places[1].Text, "Текст Два");

  const Story notFound = engine_->GetStory(s, Moves{"x"});
  // Spelled out by hand instead of taken from the reference builder, so a change to the wording or
  // to a default field is noticed here.
  Place want;
  want.Code = "x";
  want.Name = "Не найдено";
  want.Text = "Такой точки не существует.";
  EXPECT_EQ(notFound.Places.at(0), want);
}

TEST_F(StoryEngineTest, TheLastPlaceSaysWhetherTheMoveMissed) {
  // A place written to look like the not-found place is still a place.
  Story s = Town();
  // With its image and keys removed below, this place is shown with exactly the fields of the
  // not-found place for "60". `Missed` must therefore come from the look-up, not from comparing
  // contents.
  s.Places.push_back(MakePlace("60", "Не найдено", false));
  s.Places.back().Text = "Такой точки не существует.";
  s.Places.back().Image.clear();
  s.Places.back().Keys.reset();
  struct Case {
    Moves moves;
    bool missed;
  };
  // {"30"} misses although the place exists, because it is hidden and no door led there; {"10",
  // "30"} comes through the square's door.
  const Case cases[] = {
      {{}, false},          {{"10"}, false},       {{"99"}, true}, {{"10", "99"}, true},
      {{"30"}, true},       {{"10", "30"}, false}, {{"60"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moves.empty() ? "no moves" : c.moves.back());
    LastPlace last = engine_->GetLastPlace(s, c.moves);
    EXPECT_EQ(last.Missed, c.missed);
    EXPECT_EQ(last.Shown, c.moves.empty() ? Place{} : engine_->GetStory(s, c.moves).Places.back());
  }
}

TEST_F(StoryEngineTest, LeavesTheAuthoredStoryUntouched) {
  const Story s = Town();
  const Story copy = s;
  engine_->GetStory(s, Moves{"10", "30", "10", "40", "20"});
  EXPECT_EQ(s, copy);
}

// The indexed engine must give exactly what the algorithm gives, move for
// move, on stories built to hit its corners.
TEST_F(StoryEngineTest, EqualsThePlainAlgorithmOnRandomStories) {
  // The remainders by 13, 7, 5 and 17 vary size, door count, duplicates and walk length
  // independently: these numbers share no factor and their product is 7735, so no set of four
  // remainders repeats within 4000 seeds. Remainder zero gives the empty story and the empty walk.
  for (std::uint64_t seed = 0; seed < 4000; ++seed) {
    testing::StoryGenerator gen(seed);
    testing::StoryShape shape;
    shape.places = seed % 13;
    shape.maxDoors = seed % 7 == 0 ? 12 : 3;  // long door lists take the hashed path
    shape.maxClues = 3;
    shape.duplicateCodes = seed % 5 == 0;
    const Story s = gen.MakeStory(shape);
    const Moves moves = gen.MakeMoves(s, seed % 17);
    SCOPED_TRACE(seed);
    ExpectThePlainAlgorithm(*engine_, cleaner_, s, moves);
    // An ASSERT in the helper leaves only the helper. Without this the loop would go on and report
    // failures for later seeds too.
    if (HasFatalFailure()) return;
  }
}

TEST_F(StoryEngineTest, EqualsThePlainAlgorithmOnLargeStories) {
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    testing::StoryGenerator gen(seed);
    // Above 16 places the generator mostly numbers its codes, so 200 distinct ones are available.
    const Story s = gen.MakeStory({.places = 200, .maxDoors = 14, .maxClues = 3});
    const Moves moves = gen.MakeMoves(s, 300);
    SCOPED_TRACE(seed);
    ExpectThePlainAlgorithm(*engine_, cleaner_, s, moves);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace hollowmark::storytelling
