// Training, list assignment, probing and ranking at index scale. Flags (before
// the Google Benchmark ones):
//   --data=<file>      float32 rows of --dim values (else clustered data is made)
//   --queries=<file>   float32 query rows (else drawn like the data)
//   --dim=128 --rows=1000000 --num_queries=10000 --lists=1024 --n_probes=16
//   --top_k=10 --max_iters=100 --batch_size=2048
//   --centroids_out=<file> --results_out=<file>   for compare_faiss.py
// Figures are reported as counters: seconds (probing and ranking: the best of
// three runs), GFLOP/s and the training's mean squared distance to the
// nearest centroid.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/candidate_set.h"
#include "foundation/dense_matrix.h"
#include "quantization/kmeans.h"
#include "quantization/list_assignment.h"
#include "quantization/probing.h"
#include "quantization/quantizer_types.h"
#include "quantization/ranking.h"

namespace {

using velquin_encrypted_index::CandidateSet;
using velquin_encrypted_index::CodeMatrix;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::ProbeResult;
using velquin_encrypted_index::QuantizerParams;
using velquin_encrypted_index::Quantizers;
using velquin_encrypted_index::QueryResults;

struct Options {
  std::string data, queries, centroids_out, results_out;
  uint64_t dim = 128, rows = 1000000, num_queries = 10000, lists = 1024, n_probes = 16,
           top_k = 10, max_iters = 100, batch_size = 2048;
};
// Filled by main before any benchmark runs. Workload::Get builds its matrices from these values on
// its first call, so a change made after that would not reload the data.
Options options;

// The row count follows from the file size and dim: 5,120 bytes hold 1,280 floats, which is 10
// rows at dim 128. The bytes are taken as they lie, so the file must be headerless and in the
// machine's own byte order.
DenseMatrix<float> ReadRows(const std::string& path, uint64_t dim) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path);
  const uint64_t bytes = static_cast<uint64_t>(in.tellg());
  std::vector<float> values(bytes / sizeof(float));
  // Opening with ios::ate left the position at the end, which is what made tellg report the size.
  // Without this seek the read would find nothing.
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return DenseMatrix<float>(std::move(values), dim);
}

// Here count is a number of floats, not of rows. The output carries no shape, so its reader must
// already know the dimension.
void WriteRows(const std::string& path, const float* data, uint64_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(float)));
}

// Gaussian clusters: centres N(0, 1), points at 0.35 around them.
DenseMatrix<float> Clustered(uint64_t rows, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const uint64_t clusters = 1024;
  // The centres have their own fixed seed, while `seed` drives only the choice of cluster and the
  // noise. Data (seed 2) and queries (seed 3) therefore lie around the same 1,024 centres, and
  // queries have real neighbours to find.
  std::mt19937 centre_rng(1);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = normal(centre_rng);
  std::uniform_int_distribution<uint64_t> pick(0, clusters - 1);
  DenseMatrix<float> out(rows, dim);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* centre = centres.data() + pick(rng) * dim;
    for (uint64_t i = 0; i < dim; ++i) out.row(r)[i] = centre[i] + 0.35f * normal(rng);
  }
  return out;
}

// State shared by the benchmarks in one process. The matrices are loaded once; quantizers and
// codes are replaced together by Train, and code that reads either must call EnsureTrained or
// Train first.
struct Workload {
  DenseMatrix<float> data;
  DenseMatrix<float> queries;
  Quantizers quantizers;
  CodeMatrix codes;
  double train_seconds = 0;

  static Workload& Get() {
    // Built on the first call rather than at program start, because Make reads the options and
    // these hold only defaults until main has parsed the flags.
    static Workload w = Make();
    return w;
  }

  static Workload Make() {
    Workload w;
    w.data = options.data.empty() ? Clustered(options.rows, options.dim, 2) : ReadRows(options.data, options.dim);
    w.queries = options.queries.empty() ? Clustered(options.num_queries, options.dim, 3)
                                        : ReadRows(options.queries, options.dim);
    return w;
  }

  // Trained once, by the training benchmark or on first need.
  void EnsureTrained() {
    // An empty coarse list doubles as the "not trained yet" mark, so a run filtered down to a
    // later benchmark still gets its quantizers.
    if (!quantizers.coarse.empty()) return;
    Train();
  }
  void Train() {
    const QuantizerParams params{1, options.lists, options.max_iters, options.batch_size};
    const auto start = std::chrono::steady_clock::now();
    quantizers.coarse = velquin_encrypted_index::TrainQuantizers(data, params, velquin::SquaredEuclidean);
    // The clock stops before the assignment below, so train_seconds covers TrainQuantizers alone.
    train_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The codes must come from the quantizers just trained: Gather and MeanSquaredDistance use
    // each one as an index into the current centroids.
    codes = velquin_encrypted_index::QuantizeEmbeddings(data, quantizers, velquin::SquaredEuclidean);
    if (!options.centroids_out.empty()) {
      const auto& c = quantizers.coarse[0].centroids;
      WriteRows(options.centroids_out, c.data.data(), c.data.size());
    }
  }
};

// Takes each row's centroid from the stored codes instead of searching again, so it needs a
// finished Train and at least one row. A row that differs from its centroid by 3 and 4 in two
// dimensions adds 25 to the total.
double MeanSquaredDistance(const Workload& w) {
  const auto& c = w.quantizers.coarse[0].centroids;
  double total = 0;
#pragma omp parallel for reduction(+ : total)
  // Each thread sums into its own copy of total and the copies are added at the end. The order of
  // additions can vary with the thread count, so the last digits may too.
  for (uint64_t r = 0; r < w.data.rows; ++r) {
    const float* x = w.data.row(r);
    const float* centroid = c.row(w.codes.data[r]);
    double sum = 0;
    for (uint64_t i = 0; i < w.data.cols; ++i) sum += double(x[i] - centroid[i]) * (x[i] - centroid[i]);
    total += sum;
  }
  return total / double(w.data.rows);
}

void BM_TrainQuantizers(benchmark::State& state) {
  Workload& w = Workload::Get();
  for (auto _ : state) {
    w.Train();
    state.SetIterationTime(w.train_seconds);
  }
  const QuantizerParams params{1, options.lists, options.max_iters, options.batch_size};
  // An estimate of the work, not a measurement: max_iters batches plus one sample, each row
  // compared with every centroid at 2 operations per dimension. With the default flags the batch
  // is 2,048 and the sample 3 * 2,048 = 6,144 rows, which gives 2 * 128 * 1,024 * (204,800 +
  // 6,144), about 55.3e9 operations.
  const double batch = std::min<double>(w.data.rows, double(params.batch_size));
  const double sample = std::min<double>(3 * std::max<double>(batch, double(params.num_centroids)), double(w.data.rows));
  const double flops = 2.0 * double(w.data.cols) * double(params.num_centroids) *
                       (double(params.max_iters) * batch + sample);
  state.counters["seconds"] = w.train_seconds;
  state.counters["GFLOP/s"] = flops / w.train_seconds / 1e9;
  state.counters["mse"] = MeanSquaredDistance(w);
}

void BM_QuantizeEmbeddings(benchmark::State& state) {
  Workload& w = Workload::Get();
  w.EnsureTrained();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CodeMatrix codes = velquin_encrypted_index::QuantizeEmbeddings(w.data, w.quantizers, velquin::SquaredEuclidean);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Nothing else reads these codes, so this keeps the compiler from treating the result as
    // unused.
    benchmark::DoNotOptimize(codes.data.data());
    state.SetIterationTime(seconds);
  }
  state.counters["seconds"] = seconds;
  state.counters["GFLOP/s"] = 2.0 * double(w.data.rows) * double(w.data.cols) * double(options.lists) / seconds / 1e9;
}

// The candidate groups retrieval would return for a probe: every item of each
// probed list, list after list.
struct Candidates {
  CandidateSet set;
  DenseMatrix<float> vectors;
};

// Group i holds the members of probe.centroid_ids[i], and token_indices[i] to token_indices[i + 1]
// bounds its rows. Two probed lists with 3 and 2 members give the offsets 0, 3, 5.
Candidates Gather(const Workload& w, const ProbeResult& probe) {
  std::vector<std::vector<uint64_t>> members(options.lists);
  // Inverts the codes into rows per list. Each code indexes `members` directly, so it must be
  // below options.lists.
  for (uint64_t r = 0; r < w.codes.data.size(); ++r) members[w.codes.data[r]].push_back(r);
  Candidates c;
  uint64_t total = 0;
  // The total is needed first because the matrix is sized once and then filled row by row.
  for (uint32_t list : probe.centroid_ids) total += members[list].size();
  c.vectors = DenseMatrix<float>(total, w.data.cols);
  c.set.item_ids.reserve(total);
  c.set.metadata.assign(total, std::string());
  c.set.token_indices.push_back(0);
  uint64_t at = 0;
  for (uint32_t list : probe.centroid_ids) {
    for (uint64_t r : members[list]) {
      // The id is the row number in decimal, so the ids written to results_out point straight back
      // into the data file.
      c.set.item_ids.push_back(std::to_string(r));
      std::memcpy(c.vectors.row(at++), w.data.row(r), w.data.cols * sizeof(float));
    }
    // Pushed for an empty list as well: the repeated offset makes a group of length zero and keeps
    // later groups at their positions.
    c.set.token_indices.push_back(at);
  }
  return c;
}

// Counts a group once for every query that probes it, since ranking compares it each time. With
// offsets 0, 3, 5 and positions 0, 1, 0 the result is 3 + 2 + 3 = 8, although only 5 rows were
// gathered.
uint64_t ScannedCandidates(const Candidates& c, const ProbeResult& probe) {
  uint64_t scanned = 0;
  for (uint32_t g : probe.positions.data) scanned += c.set.token_indices[g + 1] - c.set.token_indices[g];
  return scanned;
}

void BM_ProbeAndRank(benchmark::State& state) {
  Workload& w = Workload::Get();
  w.EnsureTrained();
  double best_probe = 0, best_rank = 0;
  uint64_t scanned = 0;
  QueryResults results;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const ProbeResult probe =
        velquin_encrypted_index::ProbeCentroids(w.queries, w.quantizers, options.n_probes, velquin::SquaredEuclidean, 0.0f);
    const double probe_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Gathering stays out of the reported seconds because the two clock readings leave it out; the
    // pause also keeps it out of the library's CPU time.
    state.PauseTiming();
    const Candidates c = Gather(w, probe);
    scanned = ScannedCandidates(c, probe);
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    results = velquin_encrypted_index::RankCandidates(c.set, c.vectors, probe, w.queries, options.top_k,
                                                      velquin::SquaredEuclidean, {0});
    const double rank = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(probe_time + rank);
    // The machine may be shared: the best run is the one least disturbed.
    if (best_probe == 0 || probe_time + rank < best_probe + best_rank) {
      // Both times are taken from the same run, so they add up to a total that really occurred.
      // After runs of 0.2 + 0.5 and 0.1 + 0.7 seconds the first is kept, even though the second
      // probed faster.
      best_probe = probe_time;
      best_rank = rank;
    }
  }
  const double probe_seconds = best_probe, rank_seconds = best_rank;
  // Probing is counted at 2 operations per dimension for each query and centroid, ranking at 3 for
  // each scanned candidate, so the two rates rest on different counts. The default flags give 2 *
  // 10,000 * 1,024 * 128, about 2.6e9, for probing.
  const double probe_flops = 2.0 * double(w.queries.rows) * double(options.lists) * double(w.queries.cols);
  const double rank_flops = 3.0 * double(scanned) * double(w.queries.cols);  // sub, mul, add
  state.counters["seconds"] = probe_seconds + rank_seconds;
  state.counters["probe_seconds"] = probe_seconds;
  state.counters["rank_seconds"] = rank_seconds;
  state.counters["probe_GFLOP/s"] = probe_flops / probe_seconds / 1e9;
  state.counters["rank_GFLOP/s"] = rank_flops / rank_seconds / 1e9;
  state.counters["scanned_per_query"] = double(scanned) / double(w.queries.rows);
  // Writes the results of the last run, which need not be the one whose times were kept.
  if (!options.results_out.empty()) {
    std::ofstream out(options.results_out);
    for (uint64_t j = 0; j < results.num_queries; ++j) {
      const auto view = results.GetQuery(j);
      for (uint32_t s = 0; s < view.count; ++s) out << view.ids[s] << (s + 1 < view.count ? " " : "");
      // A query without results still gets its empty line, so line j belongs to query j.
      out << "\n";
    }
  }
}

// Benchmarks run in the order they are registered, so training comes first and the other two reuse
// its quantizers.
BENCHMARK(BM_TrainQuantizers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantizeEmbeddings)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeAndRank)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Matches only the whole name followed by '=': "--dim=64" gives "64", while "--dimension=64" is
// left alone. After a matching prefix arg[len] is at worst the terminating zero. `value` is
// untouched when the result is false.
bool TakeFlag(const char* arg, const char* name, std::string& value) {
  const size_t len = std::strlen(name);
  if (std::strncmp(arg, name, len) != 0 || arg[len] != '=') return false;
  value = arg + len + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The library expects the program name in front, as in argv itself.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (TakeFlag(argv[i], "--data", options.data) || TakeFlag(argv[i], "--queries", options.queries) ||
        TakeFlag(argv[i], "--centroids_out", options.centroids_out) ||
        TakeFlag(argv[i], "--results_out", options.results_out)) {
      continue;
    }
    struct {
      const char* name;
      uint64_t* value;
    } numbers[] = {{"--dim", &options.dim},         {"--rows", &options.rows},
                   {"--num_queries", &options.num_queries}, {"--lists", &options.lists},
                   {"--n_probes", &options.n_probes}, {"--top_k", &options.top_k},
                   {"--max_iters", &options.max_iters}, {"--batch_size", &options.batch_size}};
    bool taken = false;
    for (const auto& n : numbers) {
      if (TakeFlag(argv[i], n.name, v)) {
        *n.value = std::stoull(v);
        taken = true;
      }
    }
    // Whatever is not one of the flags above is handed on to Google Benchmark, such as its filter
    // option.
    if (!taken) rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
