// What the call figures cost a call: the lookup and atomic adds of Observe,
// alone and from many threads at once, beside the two clock reads of Timed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/platform/metrics/metrics.h"

namespace {

using hollowmark::platform::metrics::Calls;

std::vector<std::string> Methods() {
  std::vector<std::string> out;
  for (int i = 0; i < 47; ++i) out.push_back("/ferrule.hollowmark_server.HollowmarkServer/Method" + std::to_string(i));
  return out;
}

void BM_Observe(benchmark::State& state) {
  static Calls calls;
  static const std::vector<std::string> methods = Methods();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    calls.Observe(methods[i++ % methods.size()], 0, std::chrono::microseconds(150));
  }
}
BENCHMARK(BM_Observe)->ThreadRange(1, 8)->UseRealTime();

void BM_TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(BM_TwoClockReads);

}  // namespace

BENCHMARK_MAIN();
