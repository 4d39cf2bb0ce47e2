// The JSON writer on a catalog answer: 50 scenarios with their authors and
// times, as GET /api/catalog returns them.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>

#include "internal/platform/protojson/protojson.h"
#include "main.pb.h"

namespace {

namespace pb = ferrule::hollowmark_server;
using hollowmark::platform::protojson::AppendMarshal;

pb::GetScenariosCatalogRsp Catalog() {
  pb::GetScenariosCatalogRsp rsp;
  for (int n = 1; n <= 50; ++n) {
    pb::Scenario* s = rsp.add_scenarios();
    s->set_id(n);
    s->set_name("Сценарий " + std::to_string(n));
    s->set_description("Описание сценария номер " + std::to_string(n));
    s->set_image("http://files.test/" + std::to_string(n) + ".png");
    s->set_status("public");
    s->mutable_author()->set_id(1);
    s->mutable_author()->set_username("bench");
    s->mutable_author()->mutable_created_at()->set_seconds(-62135596800);
    for (auto* t : {s->mutable_updated_at(), s->mutable_created_at(), s->mutable_published_at()}) {
      t->set_seconds(1766000000 + n);
      t->set_nanos(547384000);
    }
  }
  return rsp;
}

void Write(benchmark::State& state, const google::protobuf::Message& m) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!AppendMarshal(m, out)) state.SkipWithError("not written");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_CatalogAnswer(benchmark::State& state) { Write(state, Catalog()); }
BENCHMARK(BM_CatalogAnswer);

// Boost.JSON's serializer on the same answer, its tree already built: a bound
// below what writing through Boost.JSON would cost, which must also build the
// tree from the message for every answer.
void BM_CatalogAnswerBoostJsonSerializeOnly(benchmark::State& state) {
  std::string ours;
  if (!AppendMarshal(Catalog(), ours)) state.SkipWithError("not written");
  const boost::json::value tree = boost::json::parse(ours);
  std::string out;
  for (auto _ : state) {
    out = boost::json::serialize(tree);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != ours) state.SkipWithError("other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CatalogAnswerBoostJsonSerializeOnly);

}  // namespace

BENCHMARK_MAIN();
