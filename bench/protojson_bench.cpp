// The JSON writer on a catalog answer: 50 scenarios with their authors and
// times, as GET /api/catalog returns them.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>

#include "internal/platform/protojson/protojson.h"
#include "internal/platform/time/time.h"
#include "main.pb.h"

namespace {

namespace pb = ferrule::hollowmark_server;
using hollowmark::platform::protojson::AppendMarshal;

// Builds an equal message on every call, so the benchmarks below work on the same data and their
// outputs can be compared byte for byte.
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
      // The three times of one scenario are equal, and they differ between scenarios: scenario 50
      // gets 1766000050 seconds in each of them.
      t->set_seconds(1766000000 + n);
      t->set_nanos(547384000);
    }
  }
  return rsp;
}

void Write(benchmark::State& state, const google::protobuf::Message& m) {
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the string's capacity, so later passes are timed without growing the
    // buffer again.
    out.clear();
    if (!AppendMarshal(m, out)) state.SkipWithError("not written");
    benchmark::DoNotOptimize(out.data());
  }
  // The size is that of the last pass alone; multiplying it by the iterations is right because
  // every pass writes the same message.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_CatalogAnswer(benchmark::State& state) { Write(state, Catalog()); }
BENCHMARK(BM_CatalogAnswer);

// The same answer through Boost.JSON, as the measure of why the writer is
// ours: a tree built from the generated accessors in one arena (quicker than
// any walk over reflection could build it), then serialized.
namespace json = boost::json;

json::value TimeValue(const google::protobuf::Timestamp& t, const json::storage_ptr& sp) {
  return json::value(*hollowmark::platform::FormatRfc3339({t.seconds(), t.nanos()}), sp);
}

// Boost.JSON serializes an object in insertion order, so the keys must be set in the order the
// other writer uses, or the byte comparison in the benchmark fails. Unset plain fields are written
// too: the author from Catalog has no email and no roles, which gives an empty string and an empty
// array.
json::value UserValue(const pb::User& u, const json::storage_ptr& sp) {
  json::object o(sp);
  o["id"] = u.id();
  o["username"] = u.username();
  o["email"] = u.email();
  json::array& roles = o["roles"].emplace_array();
  for (const auto& r : u.roles()) roles.emplace_back(r);
  o["isActive"] = u.is_active();
  o["createdAt"] = u.has_created_at() ? TimeValue(u.created_at(), sp) : json::value(nullptr);
  return o;
}

json::value CatalogValue(const pb::GetScenariosCatalogRsp& rsp, const json::storage_ptr& sp) {
  json::object root(sp);
  root["error"] = rsp.error();
  json::array& list = root["scenarios"].emplace_array();
  for (const pb::Scenario& s : rsp.scenarios()) {
    json::object o(sp);
    o["id"] = s.id();
    o["name"] = s.name();
    if (s.has_description()) o["description"] = s.description();
    if (s.has_image()) o["image"] = s.image();
    o["story"] = nullptr;  // unset in the catalog
    o["status"] = s.status();
    o["author"] = s.has_author() ? UserValue(s.author(), sp) : json::value(nullptr);
    o["updatedAt"] = TimeValue(s.updated_at(), sp);
    o["createdAt"] = TimeValue(s.created_at(), sp);
    o["publishedAt"] = TimeValue(s.published_at(), sp);
    // The object and the list use the same storage, so this move hands over the memory; with
    // different storages Boost.JSON would copy the object instead.
    list.emplace_back(std::move(o));
  }
  return root;
}

void BM_CatalogAnswerBoostJson(benchmark::State& state) {
  const pb::GetScenariosCatalogRsp rsp = Catalog();
  std::string ours, out;
  if (!AppendMarshal(rsp, ours)) state.SkipWithError("not written");
  for (auto _ : state) {
    // Each pass gets an arena of its own, so memory does not pile up over the run. The storage
    // pointer made from its address does not own it, so the arena must outlive the tree, which is
    // a temporary destroyed at the end of the next statement.
    json::monotonic_resource arena;
    out = json::serialize(CatalogValue(rsp, &arena));
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after the loop to keep the comparison out of the timing; it looks at the output of the
  // last pass.
  if (out != ours) state.SkipWithError("other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CatalogAnswerBoostJson);

// Its serializer alone, the tree already built.
void BM_CatalogAnswerBoostJsonSerializeOnly(benchmark::State& state) {
  std::string ours;
  if (!AppendMarshal(Catalog(), ours)) state.SkipWithError("not written");
  // Parsing keeps the order of the keys, so serializing this tree can give back the same bytes,
  // which the check after the loop requires.
  const json::value tree = json::parse(ours);
  std::string out;
  for (auto _ : state) {
    out = json::serialize(tree);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != ours) state.SkipWithError("other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CatalogAnswerBoostJsonSerializeOnly);

}  // namespace

BENCHMARK_MAIN();
