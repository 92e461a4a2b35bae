// The core's read and write paths on the memory store, each beside its floor:
// the digests and cipher work that the path cannot avoid (key-tree walks and
// AES-256-GCM of every row), timed alone on the same rows and threads. The
// "x_floor" column is the path's time over that floor.
//   core_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/encrypted_index_core.h"
#include "core/key_tree.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace {

namespace vei = velquin_encrypted_index;

// Payload bytes per item. The index parameters, the generated batches and the write floor's rows
// all take their width from it, so a change here keeps them in step.
constexpr uint64_t kPayload = 512;  // 128 float32 values
constexpr uint64_t kCandidates = 100000;

// The key is fixed, so each run encrypts under the same one: byte i is i * 7, which ends at 217
// for i = 31 and so stays within a byte.
vei::IndexParams Params(const std::string& name, std::optional<uint64_t> cache) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
  const velquin::DBConfig memory(velquin::MEMORY);
  vei::IndexParams params(name, key, memory, memory, memory, velquin::DBConfig(), 0, false, cache);
  // Items gives each item token 0, so a vocabulary of one puts them all in a single list, the one
  // the read benchmarks ask for with {0}.
  params.vocab_size = 1;
  params.payload_size = kPayload;
  return params;
}

// Ids run from item-offset to item-(offset + n - 1), so calls whose ranges do not overlap yield
// distinct items. A payload row repeats the low byte of its index: row 257 is filled with 1.
vei::IngestBatch Items(uint64_t n, uint64_t offset) {
  vei::IngestBatch batch;
  batch.input_tokens.assign(n, 0);
  batch.payloads = vei::DenseMatrix<uint8_t>(n, kPayload);
  for (uint64_t i = 0; i < n; ++i) {
    batch.ids.push_back("item-" + std::to_string(offset + i));
    std::fill_n(batch.payloads.row(i), kPayload, static_cast<uint8_t>(i));
  }
  return batch;
}

// The fastest run counts, since other load on the machine can only add time. repeats must be at
// least 1, or the 1e30 start value comes back.
template <typename Fn>
double BestSeconds(Fn&& fn, int repeats = 3) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// One untrained index of kCandidates items, shared by the read benchmarks.
vei::EncryptedIndexCore& ReadIndex() {
  // Built on the first call and kept for the process, so runs with different thread counts read
  // the same index and pay for the ingest once.
  static std::unique_ptr<vei::EncryptedIndexCore> core = [] {
    velquin::DefaultLogger().Reset(velquin::ERROR, false);
    auto made = vei::EncryptedIndexCore::CreateIndex(Params("bench-read", std::nullopt),
                                                     &velquin::DefaultLogger());
    auto batch = Items(kCandidates, 0);
    made->AddItems(batch);
    return made;
  }();
  return *core;
}

// The unavoidable work of retrieving every item of the list: the read-side
// walk of all its entries and the opening of every sealed row.
double RetrievalFloorSeconds(vei::EncryptedIndexCore& core) {
  // The lambda below reads counter_map and salts_and_seeds straight from the core, so both are
  // loaded first, outside the timing.
  core.LoadCounterMap();
  core.EnsureSaltsAndSeeds();
  // The rows are fetched once, before the clock starts, which keeps store access out of the floor.
  const auto sealed = core.data_store->BatchGetVariable(
      vei::HashIdsToKeys(Items(kCandidates, 0).ids, core.data_key));
  return BestSeconds([&] {
    benchmark::DoNotOptimize(
        vei::GenerateQueryTokens({0}, core.salts_and_seeds, core.counter_map, core.tree_depth));
    benchmark::DoNotOptimize(vei::BatchDecryptVariable(sealed, core.data_key));
  });
}

void BM_RetrieveTokenItems(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  vei::EncryptedIndexCore& core = ReadIndex();
  // Measured after the thread count is set, so the floor and the path run on equally many threads.
  const double floor = RetrievalFloorSeconds(core);
  for (auto _ : state) {
    const vei::CandidateSet set = core.RetrieveTokenItems({0});
    if (set.item_ids.size() != kCandidates) state.SkipWithError("lost candidates");
  }
  state.counters["candidates/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kCandidates), benchmark::Counter::kIsRate);
  state.counters["floor_ms"] = floor * 1e3;
  // A rate is value / seconds and kInvert turns it over, giving seconds / (iterations * floor).
  // Ten iterations in 0.5 s with a floor of 0.02 s give 0.5 / 0.2 = 2.5.
  state.counters["x_floor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * floor, benchmark::Counter::kIsRate |
                                                           benchmark::Counter::kInvert);
}

// The same list served from the token cache: no store access, no cipher.
void BM_RetrieveCachedList(benchmark::State& state) {
  static std::unique_ptr<vei::EncryptedIndexCore> core = [] {
    auto made = vei::EncryptedIndexCore::CreateIndex(Params("bench-cached", 1),
                                                     &velquin::DefaultLogger());
    auto batch = Items(kCandidates, 0);
    made->AddItems(batch);
    // This untimed retrieval fills the cache, whose capacity of 1 is enough for the only list.
    made->RetrieveTokenItems({0});
    return made;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(core->RetrieveTokenItems({0}));
  state.counters["candidates/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kCandidates), benchmark::Counter::kIsRate);
}

// Upserts of 10,000 new items, beside the walks and sealing they need.
void BM_AddItems(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  constexpr uint64_t kBatch = 10000;
  auto core = vei::EncryptedIndexCore::CreateIndex(Params("bench-write", std::nullopt),
                                                   &velquin::DefaultLogger());
  core->EnsureSaltsAndSeeds();
  const vei::IngestBatch sample = Items(kBatch, 0);
  // Zero-filled rows, 24 bytes wider than the payload (536 bytes), stand in for the rows to be
  // sealed.
  std::vector<std::vector<uint8_t>> rows(kBatch, std::vector<uint8_t>(kPayload + 24));
  const std::vector<uint32_t> counters(kBatch, 0);
  const auto hash_ids = vei::HashIdsToKeys(sample.ids, core->data_key);
  const double floor = BestSeconds([&] {
    benchmark::DoNotOptimize(vei::GenerateIndexEntries(sample.input_tokens, hash_ids,
                                                       core->salts_and_seeds, 32, counters));
    benchmark::DoNotOptimize(vei::BatchEncryptVariable(rows, core->data_key));
  });
  // Each iteration moves on by kBatch: the second adds item-10000 to item-19999. Without the
  // offset, later iterations would upsert ids that already exist.
  uint64_t offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vei::IngestBatch batch = Items(kBatch, offset);
    offset += kBatch;
    state.ResumeTiming();
    core->AddItems(batch);
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                 benchmark::Counter::kIsRate);
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_floor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * floor, benchmark::Counter::kIsRate |
                                                           benchmark::Counter::kInvert);
}

// Doubles the thread count while it is below the maximum, then adds the maximum itself: 12 gives
// 1, 2, 4, 8, 12, and 8 gives 1, 2, 4, 8 without a repeat. Wall time is used because the main
// thread's CPU time would miss the work of the other OpenMP threads.
void ThreadArgs(benchmark::internal::Benchmark* b) {
  const int all = omp_get_max_threads();
  for (int threads = 1; threads < all; threads *= 2) b->Arg(threads);
  b->Arg(all)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RetrieveTokenItems)->Apply(ThreadArgs);
BENCHMARK(BM_RetrieveCachedList)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddItems)->Apply(ThreadArgs);

}  // namespace

BENCHMARK_MAIN();
