#include "quantization/kmeans.h"

#include <algorithm>
#include <armadillo>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/logger.h"
#include "quantization/distance_kernels.h"
#include "quantization/finite_values.h"
#include "quantization/input_checks.h"
#include "quantization/parallel_errors.h"
#include "foundation/thread_team.h"

namespace velquin_encrypted_index {
namespace {

using quantization_internal::ArgMin;
using quantization_internal::CheckedCentroidCount;
using quantization_internal::KernelDistances;
using quantization_internal::KernelKind;
using quantization_internal::ParallelErrors;
using quantization_internal::PreparedColumns;

// Components [offset, offset + width) of the listed rows, one per column of `out`.
void GatherSubvectors(const FloatRows& vectors, const uint64_t* rows, uint64_t count,
                      uint64_t offset, uint64_t width, arma::fmat& out) {
  out.set_size(width, count);
  const float* base = vectors.data + offset;
  for (uint64_t i = 0; i < count; ++i) {
    std::memcpy(out.colptr(i), base + rows[i] * vectors.cols, width * sizeof(float));
  }
}

std::mt19937 EngineFromUrandom() {
  std::random_device device("/dev/urandom");
  return std::mt19937(device());
}

// k-means++ on a sample of the training rows' sub-vectors; weights are
// updated against the newest centroid only.
arma::fmat InitCentroidsKMeansPlusPlus(const FloatRows& vectors,
                                       const std::vector<uint64_t>& rows, uint64_t offset,
                                       uint64_t width, uint64_t k, uint64_t init_sample,
                                       KernelKind kind) {
  const uint64_t n = rows.size();
  std::vector<uint64_t> sample_rows;
  if (init_sample < n) {
    const arma::uvec picked = arma::randperm<arma::uvec>(n, init_sample);
    sample_rows.reserve(init_sample);
    for (const arma::uword p : picked) sample_rows.push_back(rows[p]);
  } else {
    sample_rows = rows;
  }
  arma::fmat sample;
  GatherSubvectors(vectors, sample_rows.data(), sample_rows.size(), offset, width, sample);
  sample_rows = {};
  const uint64_t count = sample.n_cols;
  const PreparedColumns prepared_sample(kind, sample);

  arma::fmat centroids(width, k, arma::fill::zeros);
  std::vector<float> weight(count, std::numeric_limits<float>::max());
  std::vector<float> cumulative(count);

  std::mt19937 engine = EngineFromUrandom();
  const uint64_t first = std::uniform_int_distribution<uint64_t>(0, count - 1)(engine);
  centroids.col(0) = sample.col(first);

  arma::fmat newest(width, 1);
  PreparedColumns prepared_newest(kind, newest);
  arma::fmat distances;
  for (uint64_t c = 1; c < k; ++c) {
    newest = centroids.col(c - 1);
    prepared_newest.Reset(newest);
    KernelDistances(prepared_sample, prepared_newest, distances);  // 1 x count
    const float* dist = distances.memptr();
    // A chosen sample's distance may come out a hair below 0; clamping the
    // summed weight keeps its interval empty so rounding cannot pick it again.
    float running = 0.0f;
    for (uint64_t i = 0; i < count; ++i) {
      if (dist[i] < weight[i]) weight[i] = dist[i];
      running += std::max(weight[i], 0.0f);
      cumulative[i] = running;
    }
    // 24 random bits: u is exactly representable and stays below 1.
    const float u = static_cast<float>(engine() >> 8) * 0x1p-24f;
    const float target = running * u;
    uint64_t idx = static_cast<uint64_t>(
        std::lower_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
    if (idx >= count) idx = count - 1;
    centroids.col(c) = sample.col(idx);
  }
  return centroids;
}

// The per-sub-vector state of one training; released when training returns.
struct SubvectorState {
  arma::fmat centroids;            // width x k
  std::vector<uint64_t> counters;  // vectors assigned to each centroid so far
  arma::fmat batch;                // width x batch
  arma::fmat distances;            // k x batch
  std::vector<uint32_t> assignment;
  std::unique_ptr<PreparedColumns> prepared_batch;
  std::unique_ptr<PreparedColumns> prepared_centroids;
};

void MiniBatchUpdate(const FloatRows& vectors, const uint64_t* batch_rows,
                     uint64_t batch, uint64_t offset, uint64_t width, KernelKind kind,
                     SubvectorState& state) {
  GatherSubvectors(vectors, batch_rows, batch, offset, width, state.batch);
  if (!state.prepared_batch) {
    state.prepared_batch = std::make_unique<PreparedColumns>(kind, state.batch);
    state.prepared_centroids = std::make_unique<PreparedColumns>(kind, state.centroids);
  } else {
    state.prepared_batch->Reset(state.batch);
    state.prepared_centroids->Reset(state.centroids);
  }
  // Every assignment of the step is against the centroids as the step found them.
  KernelDistances(*state.prepared_batch, *state.prepared_centroids, state.distances);
  const uint64_t k = state.centroids.n_cols;
  state.assignment.resize(batch);
  // Only the scan runs in its own region; the product above keeps every core
  // for BLAS when there is one sub-vector.
  const int team = velquin::TeamSize(batch * k, 1u << 16);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (uint64_t i = 0; i < batch; ++i) {
    state.assignment[i] = ArgMin(state.distances.colptr(i), k);
  }
  for (uint64_t i = 0; i < batch; ++i) {
    const uint32_t c = state.assignment[i];
    const uint64_t seen = ++state.counters[c];
    const float eta = 1.0f / (static_cast<float>(seen) + 1.0f);
    const float keep = 1.0f - eta;
    float* centroid = state.centroids.colptr(c);
    const float* x = state.batch.colptr(i);
    for (uint64_t j = 0; j < width; ++j) {
      centroid[j] = keep * centroid[j] + eta * x[j];
    }
  }
}

// The rows training may use: those whose values are all finite. One NaN or
// infinity would keep its maximal seeding weight and be chosen for every
// centroid, and would turn the centroid it joins into NaN.
std::vector<uint64_t> FiniteTrainingRows(const FloatRows& vectors) {
  std::vector<uint64_t> rows;
  rows.reserve(vectors.rows);
  for (uint64_t r = 0; r < vectors.rows; ++r) {
    if (AllFinite(vectors.row(r), vectors.cols)) rows.push_back(r);
  }
  const uint64_t left_out = vectors.rows - rows.size();
  if (left_out > 0) {
    velquin::CurrentLogger()->warning("Training leaves out " + std::to_string(left_out) + " of " +
                                      std::to_string(vectors.rows) +
                                      " vectors: they hold NaN or infinite values.");
  }
  if (rows.empty()) throw std::invalid_argument("No training vector holds finite values only.");
  return rows;
}

// `max_iters` mini-batch steps for every sub-vector, each step's batch the
// first `batch` entries of `order` after a partial shuffle.
void RunMiniBatchSteps(const FloatRows& vectors, std::vector<uint64_t> order,
                       uint64_t batch, uint64_t max_iters, uint64_t width, KernelKind kind,
                       std::mt19937& shuffle_engine, std::vector<SubvectorState>& states) {
  const uint64_t n = order.size();
  const uint64_t m = states.size();
  const int team = velquin::TeamSize(m, 1);
  ParallelErrors errors;
  // A partial Fisher-Yates over a permutation kept between steps: the first
  // `batch` entries are a uniform ordered sample each time, at O(batch) cost.
  for (uint64_t iter = 0; iter < max_iters; ++iter) {
    for (uint64_t i = 0; i < batch && i + 1 < n; ++i) {
      const uint64_t j = std::uniform_int_distribution<uint64_t>(0, n - 1 - i)(shuffle_engine);
      if (j != 0) std::swap(order[i], order[i + j]);
    }
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (uint64_t s = 0; s < m; ++s) {
      errors.Run([&] { MiniBatchUpdate(vectors, order.data(), batch, s * width, width, kind, states[s]); });
    }
    errors.RethrowFirst();
  }
}

std::vector<QuantizerMatrix> TakeCodebooks(std::vector<SubvectorState>& states, uint64_t width) {
  std::vector<QuantizerMatrix> codebooks(states.size());
  for (uint64_t s = 0; s < states.size(); ++s) {
    arma::fmat& c = states[s].centroids;
    // Column-major width x k is, read row-major, k rows of width values.
    codebooks[s].num_centroids = static_cast<int32_t>(c.n_cols);
    codebooks[s].centroids =
        DenseMatrix<float>(std::vector<float>(c.memptr(), c.memptr() + c.n_elem), width);
    states[s] = SubvectorState();
  }
  return codebooks;
}

}  // namespace

namespace quantization_internal {

TrainingSizes TrainingSizesFor(uint64_t n, uint64_t k, uint64_t batch_size) {
  const uint64_t batch = std::min<uint64_t>(n, batch_size == 0 ? 1024 : batch_size);
  // k fits in an int32 here, so 3 x max(batch, k) cannot overflow.
  return TrainingSizes{batch, std::min<uint64_t>(3 * std::max(batch, k), n)};
}

std::vector<QuantizerMatrix> RefineCodebooks(const FloatRows& vectors,
                                             std::vector<uint64_t> rows,
                                             const std::vector<QuantizerMatrix>& seeds,
                                             uint64_t batch_size, uint64_t max_iters,
                                             velquin::DistanceMetric metric,
                                             std::mt19937& shuffle_engine) {
  const KernelKind kind = KernelFor(metric);
  RequireConsistentShape(vectors.rows, vectors.cols, vectors.size, "Training vectors");
  const uint64_t m = seeds.size();
  if (m == 0 || vectors.cols % m != 0 || rows.empty()) {
    throw std::invalid_argument("Seeds and training rows do not fit the vectors.");
  }
  const uint64_t width = vectors.cols / m;
  std::vector<SubvectorState> states(m);
  for (uint64_t s = 0; s < m; ++s) {
    const uint32_t k = CheckedCentroidCount(seeds[s], width);
    if (k == 0) throw std::invalid_argument("Codebook has no centroids.");
    states[s].centroids = arma::fmat(seeds[s].centroids.data.data(), width, k);
    states[s].counters.assign(k, 0);
  }
  for (const uint64_t r : rows) {
    if (r >= vectors.rows) throw std::invalid_argument("Training row out of range.");
  }
  const uint64_t k = states[0].centroids.n_cols;
  const uint64_t batch = TrainingSizesFor(rows.size(), k, batch_size).batch;
  RunMiniBatchSteps(vectors, std::move(rows), batch, max_iters, width, kind, shuffle_engine,
                    states);
  return TakeCodebooks(states, width);
}

}  // namespace quantization_internal

std::vector<QuantizerMatrix> TrainQuantizers(const FloatRows& vectors,
                                             const QuantizerParams& params,
                                             velquin::DistanceMetric metric) {
  const KernelKind kind = quantization_internal::KernelFor(metric);
  const uint64_t m = params.num_subvectors;
  const uint64_t d = vectors.cols;
  if (m == 0 ? d != 0 : d % m != 0) {
    throw std::invalid_argument("Vector dimension must be divisible by the number of subvectors.");
  }
  quantization_internal::RequireConsistentShape(vectors.rows, vectors.cols, vectors.size,
                                                "Training vectors");
  if (m == 0) throw std::invalid_argument("Number of subvectors must be at least 1.");
  if (d == 0) throw std::invalid_argument("Vector dimension must be at least 1.");
  const uint64_t n = vectors.rows;
  if (n == 0) throw std::invalid_argument("No training vectors provided.");
  const uint64_t k = params.num_centroids;
  if (k == 0) throw std::invalid_argument("Number of centroids must be at least 1.");
  if (k > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("Number of centroids must not exceed 2147483647.");
  }

  std::vector<uint64_t> rows = FiniteTrainingRows(vectors);
  const quantization_internal::TrainingSizes sizes =
      quantization_internal::TrainingSizesFor(rows.size(), k, params.batch_size);
  const uint64_t batch = sizes.batch;
  const uint64_t init_sample = sizes.init_sample;
  const uint64_t width = d / m;
  std::mt19937 shuffle_engine = EngineFromUrandom();

  if (init_sample < k) {
    std::cerr << ("Warning: Initialization sample size (" + std::to_string(init_sample) +
                  ") is smaller than the number of clusters (" + std::to_string(k) +
                  "). KMeans++ may fail to select enough unique centroids.\n")
              << std::flush;
  }

  std::vector<SubvectorState> states(m);
  ParallelErrors errors;
  // With one sub-vector no region is opened, so BLAS inside gets every core.
  const int team = velquin::TeamSize(m, 1);
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
  for (uint64_t s = 0; s < m; ++s) {
    errors.Run([&] {
      states[s].centroids =
          InitCentroidsKMeansPlusPlus(vectors, rows, s * width, width, k, init_sample, kind);
      states[s].counters.assign(k, 0);
    });
  }
  errors.RethrowFirst();

  RunMiniBatchSteps(vectors, std::move(rows), batch, params.max_iters, width, kind,
                    shuffle_engine, states);
  return TakeCodebooks(states, width);
}

std::vector<QuantizerMatrix> TrainQuantizers(const DenseMatrix<float>& vectors,
                                             const QuantizerParams& params,
                                             velquin::DistanceMetric metric) {
  return TrainQuantizers(RowsOf(vectors), params, metric);
}

namespace quantization_internal {

std::vector<QuantizerMatrix> RefineCodebooks(const DenseMatrix<float>& vectors,
                                             std::vector<uint64_t> rows,
                                             const std::vector<QuantizerMatrix>& seeds,
                                             uint64_t batch_size, uint64_t max_iters,
                                             velquin::DistanceMetric metric,
                                             std::mt19937& shuffle_engine) {
  return RefineCodebooks(RowsOf(vectors), std::move(rows), seeds, batch_size, max_iters, metric,
                         shuffle_engine);
}

}  // namespace quantization_internal

}  // namespace velquin_encrypted_index
