#include "quantization/ranking.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELQUIN_RANKING_AVX2 1
#endif

#include "core/huge_pages.h"
#include "quantization/distance_kernels.h"
#include "quantization/input_checks.h"
#include "quantization/parallel_errors.h"
#include "foundation/thread_team.h"

namespace velquin_encrypted_index {
namespace {

using quantization_internal::ParallelErrors;

enum class Measure { kSquared, kCosine };

// Candidates are re-laid in blocks of 8: for block b and component i the 8
// values of candidates 8b..8b+7 are adjacent, so one vector register holds
// one component of 8 candidates and each lane still sums its own candidate in
// dimension order.
constexpr uint64_t kLanes = 8;
constexpr uint64_t kPanelBlocks = 8;  // blocks scanned together, for independent sums
constexpr uint64_t kParallelLayFrom = 65536;  // floats re-laid before a parallel region pays
constexpr uint64_t kScanFloatsPerThread = 1 << 20;  // candidate floats a ranking thread scans
// Blocked ranking: from this many query-candidate distances in all, about
// this many distances held per block of queries, lists read in stretches of
// this many candidates.
constexpr uint64_t kBlockedScansFrom = 1 << 16;
constexpr uint64_t kBlockedDistances = 1 << 20;
constexpr uint64_t kBlockedStretch = kPanelBlocks * kLanes * 4;

// Ascending with NaN after every number: a strict weak order for any input.
inline bool DistanceBefore(float a, float b) {
  return a < b || (!std::isnan(a) && std::isnan(b));
}

struct Entry {
  float distance;
  uint64_t index;
};

// Entry order: distance, then id, then metadata text, both as byte strings.
struct EntryLess {
  const std::vector<std::string>* ids;
  const std::vector<std::string>* metadata;  // null when not held per candidate

  bool operator()(const Entry& x, const Entry& y) const {
    if (DistanceBefore(x.distance, y.distance)) return true;
    if (DistanceBefore(y.distance, x.distance)) return false;
    const int by_id = (*ids)[x.index].compare((*ids)[y.index]);
    if (by_id != 0) return by_id < 0;
    return metadata != nullptr && (*metadata)[x.index] < (*metadata)[y.index];
  }
};

// The same sums in the order of the definitions, for one candidate.
float SquaredDistance(const float* q, const float* x, uint64_t d) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < d; ++i) {
    const float diff = q[i] - x[i];
    sum = sum + diff * diff;
  }
  return sum;
}

float FusedDot(const float* a, const float* b, uint64_t d) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < d; ++i) sum = std::fma(a[i], b[i], sum);
  return sum;
}

float CosineDistance(float dot, float query_root, float item_root) {
  const float den = query_root * item_root;
  return den != 0.0f ? 1.0f - dot / den : 1.0f;
}

std::atomic<bool> portable_forced{false};

#ifdef VELQUIN_RANKING_AVX2
bool CpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has && !portable_forced.load(std::memory_order_relaxed);
}

// Distances of one query to the 8 x NB candidates of NB consecutive blocks.
// The NB sums live in named registers: an array of them is kept on the stack
// by the compiler and every step then goes through memory.
#define VELQUIN_PANEL_STEP(n, body) \
  if constexpr (NB > n) {           \
    const __m256 x = _mm256_load_ps(blocks + n * stride + i * kLanes); \
    body;                           \
  }
#define VELQUIN_PANEL_STEPS(body)                                                    \
  VELQUIN_PANEL_STEP(0, a0 = body(a0)) VELQUIN_PANEL_STEP(1, a1 = body(a1))         \
  VELQUIN_PANEL_STEP(2, a2 = body(a2)) VELQUIN_PANEL_STEP(3, a3 = body(a3))         \
  VELQUIN_PANEL_STEP(4, a4 = body(a4)) VELQUIN_PANEL_STEP(5, a5 = body(a5))         \
  VELQUIN_PANEL_STEP(6, a6 = body(a6)) VELQUIN_PANEL_STEP(7, a7 = body(a7))
// Hands each of the NB sums to `use(b, sum)`, one by one (an array of them
// would keep the sums in memory for the whole loop).
#define VELQUIN_PANEL_SUMS(use)                                                     \
  use(0, a0);                                                                       \
  if constexpr (NB > 1) use(1, a1);                                                 \
  if constexpr (NB > 2) use(2, a2);                                                 \
  if constexpr (NB > 3) use(3, a3);                                                 \
  if constexpr (NB > 4) use(4, a4);                                                 \
  if constexpr (NB > 5) use(5, a5);                                                 \
  if constexpr (NB > 6) use(6, a6);                                                 \
  if constexpr (NB > 7) use(7, a7);

template <int NB>
__attribute__((target("avx2,fma"))) void SquaredPanel(const float* q, const float* blocks,
                                                      uint64_t d, float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  const uint64_t stride = d * kLanes;
  for (uint64_t i = 0; i < d; ++i) {
    const __m256 qi = _mm256_broadcast_ss(q + i);
#define VELQUIN_SQUARED(acc) _mm256_add_ps(acc, _mm256_mul_ps(_mm256_sub_ps(qi, x), _mm256_sub_ps(qi, x)))
    VELQUIN_PANEL_STEPS(VELQUIN_SQUARED)
#undef VELQUIN_SQUARED
  }
#define VELQUIN_STORE(b, sum) _mm256_storeu_ps(out + (b) * kLanes, sum)
  VELQUIN_PANEL_SUMS(VELQUIN_STORE)
#undef VELQUIN_STORE
}

__attribute__((target("avx2,fma"))) inline void StoreCosine(__m256 dot, __m256 root, __m256 one,
                                                            __m256 zero, const float* item_roots,
                                                            float* out) {
  const __m256 den = _mm256_mul_ps(root, _mm256_loadu_ps(item_roots));
  const __m256 dist = _mm256_sub_ps(one, _mm256_div_ps(dot, den));
  const __m256 den_zero = _mm256_cmp_ps(den, zero, _CMP_EQ_OQ);
  _mm256_storeu_ps(out, _mm256_blendv_ps(dist, one, den_zero));
}

template <int NB>
__attribute__((target("avx2,fma"))) void CosinePanel(const float* q, const float* blocks,
                                                     uint64_t d, float query_root,
                                                     const float* item_roots, float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  const uint64_t stride = d * kLanes;
  for (uint64_t i = 0; i < d; ++i) {
    const __m256 qi = _mm256_broadcast_ss(q + i);
#define VELQUIN_DOT(acc) _mm256_fmadd_ps(qi, x, acc)
    VELQUIN_PANEL_STEPS(VELQUIN_DOT)
#undef VELQUIN_DOT
  }
  const __m256 root = _mm256_set1_ps(query_root);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
#define VELQUIN_STORE(b, sum) StoreCosine(sum, root, one, zero, item_roots + (b) * kLanes, out + (b) * kLanes)
  VELQUIN_PANEL_SUMS(VELQUIN_STORE)
#undef VELQUIN_STORE
}

#undef VELQUIN_PANEL_SUMS
#undef VELQUIN_PANEL_STEPS
#undef VELQUIN_PANEL_STEP

template <int NB>
void Panel(Measure measure, const float* q, const float* blocks, uint64_t d, float query_root,
           const float* item_roots, float* out) {
  if (measure == Measure::kSquared) {
    SquaredPanel<NB>(q, blocks, d, out);
  } else {
    CosinePanel<NB>(q, blocks, d, query_root, item_roots, out);
  }
}

// An 8 x 8 transpose in registers: r[l] holds 8 components of candidate
// l on entry and component l of the 8 candidates on return.
__attribute__((target("avx2"))) inline void Transpose8(__m256 (&r)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Squared distances of one query to the 8 candidates whose rows (of d floats)
// start at `rows`, read where they lie: the sums of SquaredPanel, lane by lane
// in dimension order.
__attribute__((target("avx2,fma"))) void SquaredRows(const float* q, const float* rows, uint64_t d,
                                                     float* out) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t c = 0;
  for (; c + kLanes <= d; c += kLanes) {
    __m256 r[8];
    for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(rows + l * d + c);
    Transpose8(r);
    for (int k = 0; k < 8; ++k) {
      const __m256 diff = _mm256_sub_ps(_mm256_broadcast_ss(q + c + k), r[k]);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    }
  }
  for (; c < d; ++c) {
    const __m256 x = _mm256_set_ps(rows[7 * d + c], rows[6 * d + c], rows[5 * d + c],
                                   rows[4 * d + c], rows[3 * d + c], rows[2 * d + c], rows[d + c],
                                   rows[c]);
    const __m256 diff = _mm256_sub_ps(_mm256_broadcast_ss(q + c), x);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
  }
  _mm256_storeu_ps(out, acc);
}

// Re-lays the full block of 8 candidates starting at `rows` (rows of d floats):
// component c of candidate l goes to out[c * 8 + l], eight components at a
// time through Transpose8; the values move unchanged.
__attribute__((target("avx2"))) void LayFullBlock(const float* rows, uint64_t d, float* out) {
  uint64_t c = 0;
  for (; c + kLanes <= d; c += kLanes) {
    __m256 r[8];
    for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(rows + l * d + c);
    Transpose8(r);
    for (int k = 0; k < 8; ++k) _mm256_store_ps(out + (c + k) * kLanes, r[k]);
  }
  for (; c < d; ++c) {
    for (uint64_t l = 0; l < kLanes; ++l) out[c * kLanes + l] = rows[l * d + c];
  }
}

using PanelFn = void (*)(Measure, const float*, const float*, uint64_t, float, const float*,
                         float*);
constexpr PanelFn kPanels[kPanelBlocks + 1] = {nullptr,   &Panel<1>, &Panel<2>,
                                               &Panel<3>, &Panel<4>, &Panel<5>,
                                               &Panel<6>, &Panel<7>, &Panel<8>};
#endif

// 32-byte aligned float storage for the re-laid candidates.
struct AlignedFloats {
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, Free> data;

  explicit AlignedFloats(uint64_t count) {
    const uint64_t bytes = std::max<uint64_t>(32, (count * sizeof(float) + 31) / 32 * 32);
    data.reset(static_cast<float*>(std::aligned_alloc(32, bytes)));
    if (!data) throw std::bad_alloc();
    AdviseHugePages(data.get(), bytes);
  }
};

// Computes query-candidate distances, either on the caller's rows or, where
// the CPU allows, on a copy re-laid for eight candidates per register.
class CandidateScanner {
 public:
  // `few_scans`: each candidate is scanned about once, so that squared
  // distances are cheaper read in place than from a re-laid copy.
  CandidateScanner(FloatRows items, Measure measure, bool few_scans)
      : items_(items), measure_(measure), d_(items.cols) {
    const uint64_t n = items.rows;
    if (measure_ == Measure::kCosine) item_roots_.assign((n + kLanes - 1) / kLanes * kLanes, 0.0f);
#ifdef VELQUIN_RANKING_AVX2
    if (CpuHasAvx2Fma()) {
      in_place_ = few_scans && measure_ == Measure::kSquared;
      if (in_place_) return;  // nothing to prepare
      laid_ = std::make_unique<AlignedFloats>((n + kLanes - 1) / kLanes * d_ * kLanes);
    }
#endif
    ParallelErrors errors;
    const uint64_t blocks = (n + kLanes - 1) / kLanes;
    const int team = velquin::TeamSize(blocks * d_, kParallelLayFrom);
    velquin::TeamJoin join;
#pragma omp parallel num_threads(team) if (team > 1)
    {
#pragma omp for schedule(dynamic, 64) nowait
      for (uint64_t b = 0; b < blocks; ++b) {
        errors.Run([&] { Prepare(b); });
      }
      join.Arrive();
    }
    errors.RethrowFirst();
  }

  // Whether Distances() may be used: the candidates are re-laid.
  bool laid() const { return laid_ != nullptr; }

  // The distances of candidates [lo, hi) to query q into out[0 .. hi - lo),
  // the very values Scan hands over, from the re-laid copy (REQUIRES: laid()).
  void Distances(const float* q, float query_root, uint64_t lo, uint64_t hi, float* out) const {
#ifdef VELQUIN_RANKING_AVX2
    Scan(q, query_root, lo, hi, [&](float distance, uint64_t i) { out[i - lo] = distance; });
#endif
  }

  // Hands offer(distance, candidate) every candidate of [lo, hi), in order.
  template <typename Offer>
  void Scan(const float* q, float query_root, uint64_t lo, uint64_t hi, Offer&& offer) const {
    if (lo >= hi) return;
#ifdef VELQUIN_RANKING_AVX2
    if (laid_) {
      float distances[kPanelBlocks * kLanes];
      const uint64_t last_block = (hi - 1) / kLanes;
      for (uint64_t first = lo / kLanes; first <= last_block; first += kPanelBlocks) {
        const uint64_t count = std::min(kPanelBlocks, last_block + 1 - first);
        const float* roots = measure_ == Measure::kCosine ? item_roots_.data() + first * kLanes : nullptr;
        kPanels[count](measure_, q, laid_->data.get() + first * d_ * kLanes, d_, query_root, roots,
                       distances);
        const uint64_t begin = std::max(lo, first * kLanes);
        const uint64_t end = std::min(hi, (first + count) * kLanes);
        for (uint64_t i = begin; i < end; ++i) offer(distances[i - first * kLanes], i);
      }
      return;
    }
    if (in_place_) {
      float distances[kLanes];
      for (; lo + kLanes <= hi; lo += kLanes) {
        SquaredRows(q, items_.row(lo), d_, distances);
        for (uint64_t l = 0; l < kLanes; ++l) offer(distances[l], lo + l);
      }
    }
#endif
    for (uint64_t i = lo; i < hi; ++i) {
      const float* x = items_.row(i);
      const float distance = measure_ == Measure::kSquared
                                 ? SquaredDistance(q, x, d_)
                                 : CosineDistance(FusedDot(q, x, d_), query_root, item_roots_[i]);
      offer(distance, i);
    }
  }

 private:
  void Prepare(uint64_t block) {
    const uint64_t n = items_.rows;
    const uint64_t end = std::min(n, (block + 1) * kLanes);
    for (uint64_t i = block * kLanes; i < end; ++i) {
      if (measure_ == Measure::kCosine) {
        const float* x = items_.row(i);
        item_roots_[i] = std::sqrt(FusedDot(x, x, d_));
      }
    }
    if (!laid_) return;
    float* out = laid_->data.get() + block * d_ * kLanes;
#ifdef VELQUIN_RANKING_AVX2
    if (end - block * kLanes == kLanes) {
      LayFullBlock(items_.row(block * kLanes), d_, out);
      return;
    }
#endif
    for (uint64_t c = 0; c < d_; ++c) {
      for (uint64_t l = 0; l < kLanes; ++l) {
        const uint64_t i = block * kLanes + l;
        out[c * kLanes + l] = i < end ? items_.data[i * d_ + c] : 0.0f;
      }
    }
  }

  FloatRows items_;
  Measure measure_;
  uint64_t d_;
  std::unique_ptr<AlignedFloats> laid_;
  bool in_place_ = false;
  std::vector<float> item_roots_;  // cosine: sqrt of each candidate's fused sum of squares
};

void RequireFittingGroups(const CandidateSet& candidates, const ProbeResult& probe,
                          uint64_t num_queries) {
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  const uint64_t n = candidates.item_ids.size();
  for (uint64_t g = 0; g < offsets.size(); ++g) {
    if (offsets[g] > n || (g > 0 && offsets[g] < offsets[g - 1])) {
      throw std::invalid_argument("Candidate group offsets are not ascending within the candidates");
    }
  }
  quantization_internal::RequireConsistentShape(probe.positions, "Probe positions");
  if (probe.positions.rows < num_queries) {
    throw std::invalid_argument("Probe positions have fewer rows than queries");
  }
  const uint64_t groups = offsets.empty() ? 0 : offsets.size() - 1;
  const uint64_t cells = num_queries * probe.positions.cols;
  for (uint64_t c = 0; c < cells; ++c) {
    if (probe.positions.data[c] >= groups) {
      throw std::invalid_argument("Probe position names no candidate group");
    }
  }
}

}  // namespace

QueryResults RankCandidates(const CandidateSet& candidates, const DenseMatrix<float>& item_vectors,
                            const ProbeResult& probe, const DenseMatrix<float>& queries,
                            uint64_t top_k, velquin::DistanceMetric metric,
                            const std::vector<int32_t>& include) {
  return RankCandidates(candidates, RowsOf(item_vectors), probe, queries, top_k, metric, include);
}

QueryResults RankCandidates(const CandidateSet& candidates, FloatRows item_vectors,
                            const ProbeResult& probe, const DenseMatrix<float>& queries,
                            uint64_t top_k, velquin::DistanceMetric metric,
                            const std::vector<int32_t>& include) {
  const uint64_t num_queries = probe.num_queries;
  const uint64_t n = candidates.item_ids.size();
  if (n == 0 || num_queries == 0 || queries.rows == 0) return QueryResults(num_queries, 0);
  const uint64_t k = std::min(top_k, n);
  if (!quantization_internal::IsSupportedMetric(metric)) {
    throw std::runtime_error("Unsupported distance metric.");
  }
  const bool want_metadata = std::find(include.begin(), include.end(), 1) != include.end();
  if (n != item_vectors.rows) {
    throw std::invalid_argument("Matching IDs and embeddings have different sizes");
  }
  if (queries.cols != item_vectors.cols) {
    throw std::invalid_argument("Query embedding dimension does not match item embedding");
  }
  quantization_internal::RequireConsistentShape(item_vectors.rows, item_vectors.cols,
                                                item_vectors.size, "Item vectors");
  quantization_internal::RequireConsistentShape(queries, "Queries");
  if (queries.rows < num_queries) {
    throw std::invalid_argument("Fewer query rows than queries to rank");
  }
  if (n > UINT32_MAX) throw std::invalid_argument("Too many candidates to rank");
  const bool metadata_per_candidate = candidates.metadata.size() == n;
  if (want_metadata && !metadata_per_candidate) {
    throw std::invalid_argument("Candidate metadata does not match the candidate ids");
  }
  RequireFittingGroups(candidates, probe, num_queries);

  QueryResults results(num_queries, k);
  if (want_metadata) {
    for (auto& texts : results.metadata) texts.assign(k, std::string());
  }
  if (k == 0) return results;

  const Measure measure = metric == velquin::Cosine ? Measure::kCosine : Measure::kSquared;
  const uint64_t probes = probe.positions.cols;
  const std::vector<uint64_t>& offsets = candidates.token_indices;
  uint64_t scans = 0;  // query-candidate distances in all
  for (uint64_t j = 0; j < num_queries; ++j) {
    const uint32_t* row = probe.positions.row(j);
    for (uint64_t t = 0; t < probes; ++t) scans += offsets[row[t] + 1] - offsets[row[t]];
  }
  const CandidateScanner scanner(item_vectors, measure, scans <= 2 * n);
  const EntryLess less{&candidates.item_ids, metadata_per_candidate ? &candidates.metadata : nullptr};
  const uint64_t d = queries.cols;

  // Queries that start at the same group run side by side, so the threads
  // share the groups they read in cache; each query's result is its own.
  std::vector<uint64_t> order(num_queries);
  std::iota(order.begin(), order.end(), uint64_t{0});
  if (probes > 0) {
    std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
      return probe.positions.row(x)[0] < probe.positions.row(y)[0];
    });
  }

  // Query j's selection over its candidates in scan order, each distance got
  // from distance(i, position in the scan); writes row j of the results.
  auto rank_one = [&](uint64_t j, std::vector<Entry>& heap, auto&& distance) {
    heap.clear();
    heap.reserve(k);
    const uint32_t* row = probe.positions.row(j);
    uint64_t position = 0;
    for (uint64_t t = 0; t < probes; ++t) {
      const uint32_t g = row[t];
      distance(j, offsets[g], offsets[g + 1], position, [&](float value, uint64_t i) {
        if (heap.size() < k) {
          heap.push_back(Entry{value, i});
          std::push_heap(heap.begin(), heap.end(), less);
        } else if (DistanceBefore(value, heap.front().distance)) {
          std::pop_heap(heap.begin(), heap.end(), less);
          heap.back() = Entry{value, i};
          std::push_heap(heap.begin(), heap.end(), less);
        }
      });
      position += offsets[g + 1] - offsets[g];
    }
    std::sort_heap(heap.begin(), heap.end(), less);
    for (uint64_t s = 0; s < heap.size(); ++s) {
      const Entry& entry = heap[s];
      float value = entry.distance;
      if (metric == velquin::Euclidean) value = std::sqrt(value);
      results.distances.data[j * k + s] = value;
      results.ids.data[j * k + s] = candidates.item_ids[entry.index];
      if (want_metadata) results.metadata[j][s] = candidates.metadata[entry.index];
    }
    results.counts[j] = static_cast<uint32_t>(heap.size());
  };
  auto root_of = [&](const float* q) {
    return measure == Measure::kCosine ? std::sqrt(FusedDot(q, q, d)) : 0.0f;
  };

  ParallelErrors errors;
  if (scanner.laid() && scans >= kBlockedScansFrom) {
    // Many queries read each group: a block of queries (neighbours in the
    // order above) takes the distances list by list, each stretch of a list
    // read once from memory for every query of the block that probes it, and
    // then each query selects over its own distances in its own scan order.
    const uint64_t per_query = std::max<uint64_t>(1, scans / num_queries);
    const uint64_t block = std::clamp<uint64_t>(kBlockedDistances / per_query, 4, 512);
    const int64_t blocks = static_cast<int64_t>((num_queries + block - 1) / block);
    const int team = velquin::TeamSize(static_cast<uint64_t>(blocks), 1);
    velquin::TeamJoin join;
#pragma omp parallel num_threads(team) if (team > 1)
    {
      std::vector<Entry> heap;
      std::vector<float> distances;
      std::vector<uint64_t> starts;
      std::vector<std::vector<std::pair<uint64_t, uint64_t>>> readers(offsets.size());
#pragma omp for schedule(dynamic, 1) nowait
      for (int64_t b = 0; b < blocks; ++b) {
        errors.Run([&] {
          const uint64_t first = static_cast<uint64_t>(b) * block;
          const uint64_t last = std::min(num_queries, first + block);
          // Where each query's distances start, and who reads each group.
          starts.assign(last - first + 1, 0);
          for (auto& list : readers) list.clear();
          uint64_t total = 0;
          for (uint64_t x = first; x < last; ++x) {
            starts[x - first] = total;
            const uint32_t* row = probe.positions.row(order[x]);
            for (uint64_t t = 0; t < probes; ++t) {
              readers[row[t]].emplace_back(order[x], total);
              total += offsets[row[t] + 1] - offsets[row[t]];
            }
          }
          starts[last - first] = total;
          distances.resize(total);
          for (uint64_t g = 0; g + 1 < offsets.size(); ++g) {
            if (readers[g].empty() || offsets[g] == offsets[g + 1]) continue;
            // Stretches of a few panels, so that the candidates stay in
            // cache while every reader of the group takes them.
            for (uint64_t lo = offsets[g]; lo < offsets[g + 1]; lo += kBlockedStretch) {
              const uint64_t hi = std::min(offsets[g + 1], lo + kBlockedStretch);
              for (const auto& [j, at] : readers[g]) {
                const float* q = queries.row(j);
                scanner.Distances(q, root_of(q), lo, hi, distances.data() + at + (lo - offsets[g]));
              }
            }
          }
          for (uint64_t x = first; x < last; ++x) {
            const float* held = distances.data() + starts[x - first];
            rank_one(order[x], heap, [&](uint64_t, uint64_t lo, uint64_t hi, uint64_t position,
                                         auto&& offer) {
              for (uint64_t i = lo; i < hi; ++i) offer(held[position + (i - lo)], i);
            });
          }
        });
      }
      join.Arrive();
    }
    errors.RethrowFirst();
    return results;
  }

  // One query's scan, or a few short ones, run on the calling thread: a
  // parallel region would only wake threads that have little to do.
  const int team = static_cast<int>(std::min<uint64_t>(
      velquin::TeamSize(scans * std::max<uint64_t>(d, 1), kScanFloatsPerThread), num_queries));
  velquin::TeamJoin join;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::vector<Entry> heap;
#pragma omp for schedule(dynamic, 1) nowait
    for (uint64_t next = 0; next < num_queries; ++next) {
      const uint64_t j = order[next];
      errors.Run([&] {
        const float* q = queries.row(j);
        const float query_root = root_of(q);
        rank_one(j, heap, [&](uint64_t, uint64_t lo, uint64_t hi, uint64_t, auto&& offer) {
          scanner.Scan(q, query_root, lo, hi, offer);
        });
      });
    }
    join.Arrive();
  }
  errors.RethrowFirst();
  return results;
}

namespace quantization_internal {

void ForcePortableRanking(bool force) { portable_forced.store(force, std::memory_order_relaxed); }

bool RankingUsesAvx2() {
#ifdef VELQUIN_RANKING_AVX2
  return CpuHasAvx2Fma();
#else
  return false;
#endif
}

}  // namespace quantization_internal

}  // namespace velquin_encrypted_index
