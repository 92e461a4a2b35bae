// Shape checks that every quantizer operation runs before any arithmetic, so
// that a record whose fields disagree is refused instead of read out of range.
#pragma once

#include <cstdint>

#include "foundation/dense_matrix.h"
#include "quantization/quantizer_types.h"

namespace velquin_encrypted_index::quantization_internal {

// Throws std::invalid_argument "<what> data size does not match its
// dimensions" unless rows x cols equals the data length.
template <typename T>
void RequireConsistentShape(const DenseMatrix<T>& matrix, const char* what);
// The same for values held elsewhere: rows x cols must equal `size`.
void RequireConsistentShape(uint64_t rows, uint64_t cols, uint64_t size, const char* what);

// The centroid count of `codebook` (its num_centroids read as unsigned 32
// bits) after checking that count x cols equals its data length and, when it
// has centroids, that cols equals `dimension`. Throws std::invalid_argument.
uint32_t CheckedCentroidCount(const QuantizerMatrix& codebook, uint64_t dimension);

}  // namespace velquin_encrypted_index::quantization_internal
