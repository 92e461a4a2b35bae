// Probing: which lists each query of a batch searches. Every query takes its
// n_probes nearest centroids; greedy search widens each query to its nearest
// among the centroids that any query of the batch picked (up to twice as
// many), so a batch of one query probes the same lists greedy or not.
#pragma once

#include <cstdint>

#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"
#include "quantization/quantizer_types.h"

namespace velquin_encrypted_index {

// Probes coarse[0] of `quantizers` (its num_centroids, read as unsigned 32
// bits, centroids of queries.cols values). greedy_factor is 1.0 for greedy
// search, else 0.0. Queries are handled in blocks, so a large batch against
// many centroids keeps its distance matrix bounded.
//
// Throws, before any work: std::runtime_error "Unsupported distance metric.";
// std::invalid_argument "No query embeddings provided."; std::invalid_argument
// for queries of dimension 0, no coarse codebook, or a query matrix or
// codebook whose sizes disagree.
ProbeResult ProbeCentroids(const DenseMatrix<float>& queries, const Quantizers& quantizers,
                           uint64_t n_probes, velquin::DistanceMetric metric, float greedy_factor);

}  // namespace velquin_encrypted_index
