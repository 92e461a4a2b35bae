#include "quantization/list_assignment.h"

#include <algorithm>
#include <armadillo>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "foundation/logger.h"
#include "quantization/distance_kernels.h"
#include "quantization/finite_values.h"
#include "quantization/input_checks.h"
#include "quantization/parallel_errors.h"
#include "foundation/thread_team.h"

namespace velquin_encrypted_index {
namespace {

using quantization_internal::KernelDistances;
using quantization_internal::KernelKind;
using quantization_internal::NearestColumns;
using quantization_internal::PreparedColumns;

constexpr uint64_t kBlockVectors = 1000;
constexpr uint64_t kNearestStepsPerThread = 16384;

void AssignSubvector(const FloatRows& vectors, const QuantizerMatrix& codebook,
                     uint32_t k, uint64_t s, uint64_t m, KernelKind kind, CodeMatrix& codes) {
  const uint64_t n = vectors.rows;
  const uint64_t d = vectors.cols;
  const uint64_t width = d / m;
  const arma::fmat centroids(const_cast<float*>(codebook.centroids.data.data()), width, k,
                             /*copy_aux_mem=*/false, /*strict=*/true);
  const PreparedColumns prepared_centroids(kind, centroids);
  arma::fmat gathered;
  arma::fmat distances;
  for (uint64_t start = 0; start < n; start += kBlockVectors) {
    const uint64_t count = std::min(n, start + kBlockVectors) - start;
    std::optional<arma::fmat> view;
    const arma::fmat* block = &gathered;
    if (m == 1) {
      // The block's vectors are already one contiguous d x count matrix.
      view.emplace(const_cast<float*>(vectors.row(start)), d, count, false, true);
      block = &*view;
    } else {
      gathered.set_size(width, count);
      for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(gathered.colptr(i), vectors.row(start + i) + s * width,
                    width * sizeof(float));
      }
    }
    const PreparedColumns prepared_block(kind, *block);
    KernelDistances(prepared_block, prepared_centroids, distances);  // k x count
    // Picking the nearest of k costs about k steps per vector.
    const int team = velquin::TeamSize(count * k, kNearestStepsPerThread);
    velquin::TeamJoin join;
#pragma omp parallel num_threads(team) if (team > 1)
    {
      std::vector<uint32_t> scratch;
#pragma omp for schedule(dynamic, 16) nowait
      for (uint64_t i = 0; i < count; ++i) {
        uint32_t& code = codes.data[(start + i) * m + s];
        // A vector that is not all finite has no nearest centroid: a fixed one.
        code = 0;
        if (AllFinite(vectors.row(start + i) + s * width, width)) {
          NearestColumns(prepared_block, i, prepared_centroids, distances.colptr(i), 1, scratch,
                         &code);
        }
      }
      join.Arrive();
    }
  }
}

}  // namespace

CodeMatrix QuantizeEmbeddings(const FloatRows& vectors, const Quantizers& quantizers,
                              velquin::DistanceMetric metric) {
  if (!quantization_internal::IsSupportedMetric(metric)) {
    velquin::CurrentLogger()->error("Unsupported distance metric.");
    throw std::runtime_error("Unsupported distance metric.");
  }
  const KernelKind kind = quantization_internal::KernelFor(metric);
  const uint64_t m = quantizers.coarse.size();
  const uint64_t d = vectors.cols;
  const uint64_t width = m == 0 ? 0 : d / m;
  if (width * m != d) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  quantization_internal::RequireConsistentShape(vectors.rows, vectors.cols, vectors.size,
                                                "Vectors");
  if (d == 0) throw std::invalid_argument("Vector dimension must be at least 1.");
  std::vector<uint32_t> counts(m);
  for (uint64_t s = 0; s < m; ++s) {
    counts[s] = quantization_internal::CheckedCentroidCount(quantizers.coarse[s], width);
    if (counts[s] == 0) throw std::invalid_argument("Codebook has no centroids.");
  }

  CodeMatrix codes(vectors.rows, m);
  quantization_internal::ParallelErrors errors;
  // With one codebook no region is opened, so BLAS inside gets every core.
  const int team = velquin::TeamSize(m, 1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (uint64_t s = 0; s < m; ++s) {
    errors.Run([&] { AssignSubvector(vectors, quantizers.coarse[s], counts[s], s, m, kind, codes); });
  }
  errors.RethrowFirst();
  return codes;
}

CodeMatrix QuantizeEmbeddings(const DenseMatrix<float>& vectors, const Quantizers& quantizers,
                              velquin::DistanceMetric metric) {
  return QuantizeEmbeddings(RowsOf(vectors), quantizers, metric);
}

}  // namespace velquin_encrypted_index
