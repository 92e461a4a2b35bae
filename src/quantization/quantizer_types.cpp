/*
 * Hands out one query's slice of a result batch as views that borrow its storage, and holds the
 * shape checks that probing and ranking run before indexing raw matrix data.
 */
#include "quantization/quantizer_types.h"

#include <stdexcept>
#include <string>

#include "quantization/input_checks.h"

namespace velquin_encrypted_index {

QueryResultView QueryResults::GetQuery(uint64_t j) const {
  if (j >= num_queries || j >= counts.size() || j >= metadata.size() || j >= ids.rows ||
      j >= distances.rows) {
    throw std::out_of_range("Query index is out of bounds");
  }
  const uint64_t k = ids.cols;
  // The spans and the metadata reference stay valid only while this object lives and its arrays
  // are not reallocated.
  return QueryResultView{std::span<const std::string>(ids.row(j), k),
                         std::span<const float>(distances.row(j), distances.cols), metadata[j],
                         counts[j]};
}

namespace quantization_internal {

void RequireConsistentShape(uint64_t rows, uint64_t cols, uint64_t size, const char* what) {
  // Without the division test, 2^63 rows of 2 columns would wrap to 0 and match empty data.
  const bool overflows = cols != 0 && rows > UINT64_MAX / cols;
  if (overflows || rows * cols != size) {
    throw std::invalid_argument(std::string(what) + " data size does not match its dimensions");
  }
}

template <typename T>
void RequireConsistentShape(const DenseMatrix<T>& matrix, const char* what) {
  RequireConsistentShape(matrix.rows, matrix.cols, matrix.data.size(), what);
}

// The template body is visible only here, so each element type used elsewhere needs an
// instantiation.
template void RequireConsistentShape(const DenseMatrix<float>&, const char*);
template void RequireConsistentShape(const DenseMatrix<uint32_t>&, const char*);

uint32_t CheckedCentroidCount(const QuantizerMatrix& codebook, uint64_t dimension) {
  // A count of -1 reads as 4294967295, which 12 floats in 4 columns (3 rows) then reject.
  const uint32_t count = static_cast<uint32_t>(codebook.num_centroids);
  const uint64_t cols = codebook.centroids.cols;
  if (cols != 0 && count > codebook.centroids.data.size() / cols) {
    throw std::invalid_argument("Codebook centroid count does not match its data size");
  }
  if (uint64_t{count} * cols != codebook.centroids.data.size()) {
    throw std::invalid_argument("Codebook centroid count does not match its data size");
  }
  // An empty codebook passes at any width and yields 0.
  if (count != 0 && cols != dimension) {
    throw std::invalid_argument("Codebook dimension does not match the vector dimension");
  }
  return count;
}

}  // namespace quantization_internal
}  // namespace velquin_encrypted_index
