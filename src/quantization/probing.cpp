#include "quantization/probing.h"

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "quantization/distance_kernels.h"
#include "quantization/input_checks.h"
#include "quantization/parallel_errors.h"
#include "foundation/thread_team.h"

namespace velquin_encrypted_index {
namespace {

using quantization_internal::KernelDistances;
using quantization_internal::KernelKind;
using quantization_internal::NearestColumns;
using quantization_internal::ParallelErrors;
using quantization_internal::PreparedColumns;

// Distance values per block of queries: q x k can reach gigabytes for a
// large batch against many centroids.
constexpr uint64_t kBlockDistanceBudget = uint64_t{1} << 23;

// Splits q queries into near-equal blocks of at most the budget's share, so
// that no block is left with a lone query when a larger one would do.
template <typename Fn>
void ForEachQueryBlock(uint64_t q, uint64_t centroids, Fn&& fn) {
  const uint64_t per_block = std::max<uint64_t>(1, kBlockDistanceBudget / std::max<uint64_t>(1, centroids));
  const uint64_t blocks = (q + per_block - 1) / per_block;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t start = q * b / blocks;
    const uint64_t end = q * (b + 1) / blocks;
    fn(start, end - start);
  }
}

constexpr uint64_t kParallelSortFrom = 16384;  // distances sorted per batch block

// For each query of the batch, the `take` centroids of `centroids` nearest to
// it, nearest first, written to out[j * take ...].
void NearestPerQuery(const DenseMatrix<float>& queries, const PreparedColumns& centroids,
                     uint64_t k, uint64_t take, KernelKind kind, uint32_t* out) {
  const uint64_t d = queries.cols;
  arma::fmat distances;
  ParallelErrors errors;
  ForEachQueryBlock(queries.rows, k, [&](uint64_t start, uint64_t count) {
    const arma::fmat block(const_cast<float*>(queries.row(start)), d, count, false, true);
    const PreparedColumns prepared_block(kind, block);
    KernelDistances(prepared_block, centroids, distances);  // k x count
    // Sorting a few queries' distances costs less than waking the threads.
    const int team = velquin::TeamSize(count * k, kParallelSortFrom);
    velquin::TeamJoin join;
#pragma omp parallel num_threads(team) if (team > 1)
    {
      std::vector<uint32_t> order;
#pragma omp for schedule(dynamic, 16) nowait
      for (uint64_t i = 0; i < count; ++i) {
        errors.Run([&] {
          NearestColumns(prepared_block, i, centroids, distances.colptr(i), take, order,
                         out + (start + i) * take);
        });
      }
      join.Arrive();
    }
    errors.RethrowFirst();
  });
}

}  // namespace

ProbeResult ProbeCentroids(const DenseMatrix<float>& queries, const Quantizers& quantizers,
                           uint64_t n_probes, velquin::DistanceMetric metric,
                           float greedy_factor) {
  const KernelKind kind = quantization_internal::KernelFor(metric);
  if (queries.rows == 0) throw std::invalid_argument("No query embeddings provided.");
  quantization_internal::RequireConsistentShape(queries, "Queries");
  if (queries.cols == 0) throw std::invalid_argument("Vector dimension must be at least 1.");
  if (quantizers.coarse.empty()) {
    throw std::invalid_argument("Quantizer has no coarse codebook.");
  }
  const QuantizerMatrix& codebook = quantizers.coarse[0];
  const uint64_t d = queries.cols;
  const uint64_t q = queries.rows;
  const uint64_t k = quantization_internal::CheckedCentroidCount(codebook, d);

  uint64_t a = n_probes;
  // w = a x factor truncated; bounded by k before the cast, which is all f keeps.
  const float widened = static_cast<float>(a) * greedy_factor;
  uint64_t w = 0;
  if (widened > 0.0f) {
    w = widened >= static_cast<float>(k) ? k : static_cast<uint64_t>(widened);
  }
  uint64_t f = a >= k ? k : std::min(a + w, k);
  if (a >= k) a = k;  // and no widening: f = k = a

  ProbeResult result;
  result.num_queries = q;
  if (a == 0) {
    result.positions = DenseMatrix<uint32_t>(q, 0);
    return result;
  }

  const arma::fmat centroids(const_cast<float*>(codebook.centroids.data.data()), d, k, false,
                             true);
  std::vector<uint32_t> picks(q * a);
  {
    const PreparedColumns prepared(kind, centroids);
    NearestPerQuery(queries, prepared, k, a, kind, picks.data());
  }

  std::vector<uint8_t> picked(k, 0);
  for (uint32_t c : picks) picked[c] = 1;
  std::vector<uint32_t> slot(k, 0);
  for (uint64_t c = 0; c < k; ++c) {
    if (picked[c]) {
      slot[c] = static_cast<uint32_t>(result.centroid_ids.size());
      result.centroid_ids.push_back(static_cast<uint32_t>(c));
    }
  }
  const uint64_t union_size = result.centroid_ids.size();
  f = std::min(f, union_size);

  if (f <= a) {
    // Widening to f = a would pick each query's own a nearest again.
    result.positions = DenseMatrix<uint32_t>(q, a);
    for (uint64_t i = 0; i < q * a; ++i) result.positions.data[i] = slot[picks[i]];
    return result;
  }

  picks = {};
  const arma::uvec members(std::vector<arma::uword>(result.centroid_ids.begin(),
                                                    result.centroid_ids.end()));
  const arma::fmat union_centroids = centroids.cols(members);
  const PreparedColumns prepared_union(kind, union_centroids);
  result.positions = DenseMatrix<uint32_t>(q, f);
  NearestPerQuery(queries, prepared_union, union_size, f, kind, result.positions.data.data());
  return result;
}

}  // namespace velquin_encrypted_index
