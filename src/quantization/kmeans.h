// Training of the quantizer's codebooks: mini-batch k-means with k-means++
// seeding, run for each sub-vector on its own. Not reproducible: the
// generators are seeded from the operating system's random source per call.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"
#include "quantization/quantizer_types.h"

namespace velquin_encrypted_index {

// One codebook per sub-vector, each of params.num_centroids centroids of
// vectors.cols / params.num_subvectors values. Runs exactly params.max_iters
// mini-batch steps (0: the seeded centroids).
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

namespace quantization_internal {

// Vectors per mini-batch and the size of the k-means++ sample for n vectors,
// k centroids and a requested batch size (0 = 1024).
struct TrainingSizes {
  uint64_t batch;
  uint64_t init_sample;
};
TrainingSizes TrainingSizesFor(uint64_t n, uint64_t k, uint64_t batch_size);

}  // namespace quantization_internal

}  // namespace velquin_encrypted_index
