// Post-filtering and summary merging throughput, in items per second.
//
// Peers printed beside the engine's figures:
// - PostFilter/ParseOnly: parsing the candidates' metadata texts alone, the
//   floor of any post-filter that receives JSON text;
// - PostFilter/PreparedPerItem: the filter prepared anew for every candidate
//   (its regex compiled per item), the cost the per-query preparation avoids.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filters/centroid_summary.h"
#include "filters/filter_document.h"
#include "filters/metadata_filter.h"
#include "filters/summary_builder.h"

namespace {

using nlohmann::json;
using namespace velquin_encrypted_index;

// The same n and seed give the same texts: all values come from one generator, and braces evaluate
// their elements from left to right. Adding or moving a pick therefore changes every value drawn
// after it. The two tags are drawn separately and may be equal.
std::vector<std::string> MakeMetadata(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // k is also the number of possible values, 0 to k - 1, so pick(8) must stay in step with the
  // eight colors.
  auto pick = [&](int k) { return static_cast<int>(rng() % k); };
  static const char* const colors[] = {"red", "blue", "green", "black", "white", "grey", "pink",
                                       "teal"};
  std::vector<std::string> texts;
  texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    json m = {
        {"price", pick(1000)},
        {"rating", pick(50) / 10.0},
        {"color", colors[pick(8)]},
        {"brand", "brand_" + std::to_string(pick(10))},
        {"tags", {"t" + std::to_string(pick(10)), "t" + std::to_string(pick(10))}},
        {"specs", {{"size", pick(100)}, {"in_stock", pick(2) == 1}}},
    };
    texts.push_back(m.dump());
  }
  return texts;
}

// With the usual meaning of these operators, the generator's ranges let about 90% of items pass on
// price, 3 in 8 on color, 40% on specs.size and half on brand. Changing a range in MakeMetadata
// changes how selective the filter is.
const char* const kFiveConditions = R"({"$and": [
    {"price": {"$gte": 100}},
    {"color": {"$in": ["red", "blue", "green"]}},
    {"tags": "t3"},
    {"specs.size": {"$lt": 40}},
    {"brand": {"$regex": "^brand_[0-4]$"}}]})";

constexpr size_t kCandidates = 100'000;

// Generated on the first call and shared from then on by reference. A benchmark has to make that
// first call before its loop, or the generation is timed with it.
const std::vector<std::string>& Candidates() {
  static const std::vector<std::string> texts = MakeMetadata(kCandidates, 7);
  return texts;
}

void BM_PostFilter(benchmark::State& state) {
  const json filter = ParseFilters(kFiveConditions);
  Candidates();  // generated outside the timing
  size_t kept = 0;
  for (auto _ : state) {
    // The filter object is built from the texts inside the loop, so its construction is part of
    // the figure; BM_EvaluateOnly builds it once beforehand and times the evaluation alone.
    const MetadataFilter post(Candidates());
    kept = post.FilterMetadataIndices(filter, true).size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_PostFilter)->Name("PostFilter/100k/five_conditions")->Unit(benchmark::kMillisecond);

void BM_EvaluateOnly(benchmark::State& state) {
  const json filter = ParseFilters(kFiveConditions);
  const MetadataFilter post(Candidates());
  for (auto _ : state) benchmark::DoNotOptimize(post.FilterMetadataIndices(filter, true));
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_EvaluateOnly)->Name("PostFilter/100k/evaluate_only")->Unit(benchmark::kMillisecond);

// The space is reserved up front so that vector growth adds no copying, but freeing the parsed
// values at the end of each iteration is timed too.
void BM_ParseOnly(benchmark::State& state) {
  Candidates();
  for (auto _ : state) {
    std::vector<json> parsed;
    parsed.reserve(kCandidates);
    for (const std::string& text : Candidates()) parsed.push_back(json::parse(text));
    benchmark::DoNotOptimize(parsed.data());
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_ParseOnly)->Name("PostFilter/100k/peer_parse_only")->Unit(benchmark::kMillisecond);

void BM_PreparedPerItem(benchmark::State& state) {
  const json filter = ParseFilters(kFiveConditions);
  const MetadataFilter post(Candidates());
  std::vector<json> parsed;
  // Parsed before the loop, so this figure compares with BM_EvaluateOnly and not with
  // BM_PostFilter.
  for (const std::string& text : Candidates()) parsed.push_back(json::parse(text));
  for (auto _ : state) {
    size_t kept = 0;
    // The static call receives the raw filter for each item, so nothing prepared for one item can
    // serve the next.
    for (const json& m : parsed) kept += MetadataFilter::EvaluateFilter(filter, m);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_PreparedPerItem)
    ->Name("PostFilter/100k/peer_prepared_per_item_evaluate_only")
    ->Unit(benchmark::kMillisecond);

// Spread over 1024 lists, 10,000 items come to just under ten per list.
constexpr size_t kUpdateItems = 10'000;
constexpr uint32_t kLists = 1024;

// The two vectors run in parallel: item i has metadata[i] and belongs to lists[i].
struct Update {
  std::vector<json> metadata;
  std::vector<uint32_t> lists;
};

// MakeMetadata runs a generator of its own, so the list numbers depend only on the seed and the
// item's position, not on how many values a text draws.
Update MakeUpdate(uint32_t seed) {
  Update u;
  std::mt19937 rng(seed);
  for (const std::string& text : MakeMetadata(kUpdateItems, seed)) {
    u.metadata.push_back(json::parse(text));
    u.lists.push_back(rng() % kLists);
  }
  return u;
}

// Summaries of one batch folded into the stored buffers of its paths.
void Merge(const Update& u, std::map<std::string, std::vector<uint8_t>>& store) {
  // The set gathers each path once, in sorted order; fields, buffers and merged then share that
  // order, which is what lets merged[j] go back under fields[j].
  std::set<std::string> paths;
  MetadataSummary summary;
  for (size_t i = 0; i < u.metadata.size(); ++i) {
    RetrieveKeysAndMetadataCentroidMap(u.metadata[i], paths, u.lists[i], summary, "");
  }
  const std::vector<std::string> fields(paths.begin(), paths.end());
  std::vector<std::vector<uint8_t>> buffers;
  // store[f] creates an empty buffer for a path not stored yet, so a first merge passes empty
  // buffers.
  for (const std::string& f : fields) buffers.push_back(store[f]);
  const auto merged = MergeCentroidMetadataMaps(fields, buffers, summary);
  for (size_t j = 0; j < fields.size(); ++j) store[fields[j]] = merged[j];
}

void BM_MergeIntoEmpty(benchmark::State& state) {
  const Update u = MakeUpdate(11);
  for (auto _ : state) {
    // A new store per iteration keeps each merge starting from nothing.
    std::map<std::string, std::vector<uint8_t>> store;
    Merge(u, store);
    benchmark::DoNotOptimize(store.size());
  }
  state.SetItemsProcessed(state.iterations() * kUpdateItems);
}
BENCHMARK(BM_MergeIntoEmpty)->Name("MergeSummaries/10k_items/1024_lists/empty_store")
    ->Unit(benchmark::kMillisecond);

void BM_MergeIntoStored(benchmark::State& state) {
  const Update first = MakeUpdate(11), next = MakeUpdate(12);
  std::map<std::string, std::vector<uint8_t>> seeded;
  Merge(first, seeded);
  for (auto _ : state) {
    state.PauseTiming();
    // Merge writes its results back into the store, so each iteration needs a fresh copy of the
    // seeded one. Otherwise the second would merge update 12 into buffers that already hold it.
    // The copy is made while the timer is paused.
    auto store = seeded;
    state.ResumeTiming();
    Merge(next, store);
    benchmark::DoNotOptimize(store.size());
  }
  state.SetItemsProcessed(state.iterations() * kUpdateItems);
}
BENCHMARK(BM_MergeIntoStored)->Name("MergeSummaries/10k_items/1024_lists/stored_buffers")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
