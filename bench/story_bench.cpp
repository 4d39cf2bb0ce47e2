// The story engine on a large scenario: a 2,000-place story and a team with
// 1,000 (and 2,000) moves, beside the decoding of that story's document and
// the plain, unindexed algorithm.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/storytelling/document.h"
#include "internal/modules/storytelling/engine.h"
#include "internal/modules/storytelling/story_testing.h"

namespace {

using namespace hollowmark;
using storytelling::Story;

constexpr std::size_t kPlaces = 2000;

// The input shared by the benchmarks below. Story and moves come from one generator with a fixed
// seed, and the moves are drawn for that story, so the story has to be made first.
struct Fixture {
  Fixture() {
    storytelling::testing::StoryGenerator gen(2024);
    story = gen.MakeStory({.places = kPlaces, .maxDoors = 3, .maxClues = 2, .textLength = 400});
    document = storytelling::EncodeStory(story);
    moves = gen.MakeMoves(story, 4000);
  }
  // Copies the first n moves. n must not exceed moves.size(), as the iterator arithmetic is
  // unchecked; the largest Arg below is 4000, the number asked of MakeMoves.
  std::vector<std::string> Moves(std::size_t n) const {
    return {moves.begin(), moves.begin() + static_cast<std::ptrdiff_t>(n)};
  }

  cleaner::service cleaner = cleaner::NewCleaner();
  // Initialised from `cleaner`, so it must stay declared after it: members are built in
  // declaration order.
  std::unique_ptr<storytelling::IStory> engine = storytelling::NewStory(cleaner);
  Story story;
  std::string document;
  std::vector<std::string> moves;
};

// Built on the first call and kept until exit. The benchmarks call it ahead of their loops, which
// keeps the generation out of the timings.
const Fixture& Get() {
  static const Fixture f;
  return f;
}

void BM_GetStory(benchmark::State& state) {
  const Fixture& f = Get();
  const auto moves = f.Moves(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Story team = f.engine->GetStory(f.story, moves);
    benchmark::DoNotOptimize(team);
  }
  // Counts moves, not calls: 10 iterations at Arg(1000) are 10,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetStory)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMicrosecond);

// A move's walk, as a team makes it all game: the last place of 150 moves on
// a 200-place story, from the story (0) and from its index, as the game
// service keeps it (1).
void BM_GetLastPlace(benchmark::State& state) {
  static const auto fixture = [] {
    storytelling::testing::StoryGenerator gen(2025);
    Story story = gen.MakeStory({.places = 200, .maxDoors = 3, .maxClues = 2});
    auto moves = gen.MakeMoves(story, 150);
    return std::pair{std::move(story), std::move(moves)};
  }();
  const Fixture& f = Get();
  const auto& [story, moves] = fixture;
  const storytelling::IndexedStory indexed = f.engine->Index(story);
  for (auto _ : state) {
    auto last = state.range(0) ? f.engine->GetLastPlace(indexed, moves) : f.engine->GetLastPlace(story, moves);
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_GetLastPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A move after N moves (on the fixture's story), walked from its index (0)
// or from the walk kept since the team's last move (1), with the check the
// game service makes first: are these the moves walked?
void BM_NextMove(benchmark::State& state) {
  const Fixture& f = Get();
  const auto moves = f.Moves(static_cast<std::size_t>(state.range(0)));
  const bool kept = state.range(1) != 0;
  const storytelling::IndexedStory indexed = f.engine->Index(f.story);
  std::unique_ptr<storytelling::StoryWalk> walk;
  std::vector<std::string> walked;
  for (auto _ : state) {
    if (walked.empty() || walked.size() == moves.size() + 50) {  // back to N moves, now and then
      state.PauseTiming();
      walked = moves;
      if (kept) walk = f.engine->Walk(indexed, walked);
      state.ResumeTiming();
    }
    const std::string& code = f.moves[walked.size() % f.moves.size()];
    storytelling::LastPlace last;
    if (kept) {
      if (!walk->Walked(walked)) state.SkipWithError("not the moves walked");
      last = walk->Add(code);
      walked.push_back(code);
    } else {
      walked.push_back(code);
      last = f.engine->GetLastPlace(indexed, walked);
    }
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_NextMove)->Args({150, 0})->Args({150, 1})->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

void BM_DecodeStory(benchmark::State& state) {
  const Fixture& f = Get();
  for (auto _ : state) {
    auto story = storytelling::DecodeStory(f.document);
    benchmark::DoNotOptimize(story);
  }
  // Gives the rate in bytes of the encoded document, which DecodeStory reads once per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.document.size()));
}
BENCHMARK(BM_DecodeStory)->Unit(benchmark::kMicrosecond);

void BM_EncodeStory(benchmark::State& state) {
  const Fixture& f = Get();
  for (auto _ : state) {
    std::string doc = storytelling::EncodeStory(f.story);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_EncodeStory)->Unit(benchmark::kMicrosecond);

void BM_PlainGetStory(benchmark::State& state) {
  const Fixture& f = Get();
  const auto moves = f.Moves(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Story team = storytelling::testing::plain::GetStory(f.cleaner, f.story, moves);
    benchmark::DoNotOptimize(team);
  }
}
// The iteration count is fixed at 2 instead of being chosen by the library. Compare with
// BM_GetStory/1000, minding the units: milliseconds here, microseconds there.
BENCHMARK(BM_PlainGetStory)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
