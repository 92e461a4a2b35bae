// List assignment: the nearest centroid of every codebook for every vector.
// With the index's single codebook the result is each vector's list id.
#pragma once

#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"
#include "quantization/float_rows.h"
#include "quantization/quantizer_types.h"

namespace velquin_encrypted_index {

// n x m codes, m = quantizers.coarse.size(); codes(i, s) is the centroid of
// codebook s nearest to sub-vector s of vector i, the lowest index winning
// ties; a NaN distance never wins. A vector with a NaN or an infinity (one
// stored by an older build) goes to centroid 0. Distances are computed in
// blocks of 1,000 vectors.
//
// Throws, before any work: std::runtime_error "Unsupported distance metric."
// (logged at ERROR through CurrentLogger() first); std::invalid_argument
// "Vector dimension must be divisible by the number of subvectors."; and
// std::invalid_argument for vectors of dimension 0, no codebook, a codebook
// without centroids, or a matrix or codebook whose sizes disagree.
CodeMatrix QuantizeEmbeddings(const DenseMatrix<float>& vectors, const Quantizers& quantizers,
                              velquin::DistanceMetric metric);
// The same on vectors read where they lie (stored payloads, say).
CodeMatrix QuantizeEmbeddings(const FloatRows& vectors, const Quantizers& quantizers,
                              velquin::DistanceMetric metric);

}  // namespace velquin_encrypted_index
