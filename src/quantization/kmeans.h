// Training of the quantizer's codebooks: mini-batch k-means with k-means++
// seeding, run for each sub-vector on its own. Not reproducible: the
// generators are seeded from the operating system's random source per call.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"
#include "quantization/float_rows.h"
#include "quantization/quantizer_types.h"

namespace velquin_encrypted_index {

// One codebook per sub-vector, each of params.num_centroids centroids of
// vectors.cols / params.num_subvectors values. Runs exactly params.max_iters
// mini-batch steps (0: the seeded centroids).
//
// Vectors holding a NaN or an infinity are left out, with a WARNING through
// the library logger; when no vector is left, std::invalid_argument.
//
// Throws, before any work: std::runtime_error "Unsupported distance metric.";
// std::invalid_argument "Vector dimension must be divisible by the number of
// subvectors."; std::invalid_argument for no sub-vectors, no vectors, vectors
// of dimension 0, no centroids, more centroids than an int32 holds, or a
// matrix whose data does not match its shape. Writes a warning to stderr when
// the seeding sample is smaller than the number of centroids.
std::vector<QuantizerMatrix> TrainQuantizers(const DenseMatrix<float>& vectors,
                                             const QuantizerParams& params,
                                             velquin::DistanceMetric metric);
// The same on vectors read where they lie (stored payloads, say): the same
// codebooks as from a matrix of the same values.
std::vector<QuantizerMatrix> TrainQuantizers(const FloatRows& vectors,
                                             const QuantizerParams& params,
                                             velquin::DistanceMetric metric);

namespace quantization_internal {

// Vectors per mini-batch and the size of the k-means++ sample for n vectors,
// k centroids and a requested batch size (0 = 1024).
struct TrainingSizes {
  uint64_t batch;
  uint64_t init_sample;
};
TrainingSizes TrainingSizesFor(uint64_t n, uint64_t k, uint64_t batch_size);

// The mini-batch steps of TrainQuantizers alone, from the given seeded
// codebooks (one per sub-vector) instead of k-means++, drawing the batches
// from `rows` of `vectors` with `shuffle_engine`. TrainQuantizers runs the
// same steps; tests check them against a reference with a known engine.
std::vector<QuantizerMatrix> RefineCodebooks(const DenseMatrix<float>& vectors,
                                             std::vector<uint64_t> rows,
                                             const std::vector<QuantizerMatrix>& seeds,
                                             uint64_t batch_size, uint64_t max_iters,
                                             velquin::DistanceMetric metric,
                                             std::mt19937& shuffle_engine);
std::vector<QuantizerMatrix> RefineCodebooks(const FloatRows& vectors,
                                             std::vector<uint64_t> rows,
                                             const std::vector<QuantizerMatrix>& seeds,
                                             uint64_t batch_size, uint64_t max_iters,
                                             velquin::DistanceMetric metric,
                                             std::mt19937& shuffle_engine);

}  // namespace quantization_internal

}  // namespace velquin_encrypted_index
