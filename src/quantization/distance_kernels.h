// The two distance kernels under training, probing and list assignment, and
// the mapping of a DistanceMetric code to a kernel. Operands are column-major
// float matrices, one vector per column (a row-major DenseMatrix viewed in
// place). Callers include <armadillo> themselves; this header only names it.
//
// Thread safety: no shared state; each call works on its own operands.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/index_config.h"

namespace arma {
template <typename eT>
class Mat;
}  // namespace arma

namespace velquin_encrypted_index {

// r x p, element (i, j) = squared euclidean distance between column i of B and
// column j of A (A: p columns, B: r columns, the same row count), evaluated as
// ((-2 b_i . a_j) + |b_i|^2) + |a_j|^2 in single precision. Not clamped at 0.
arma::Mat<float> ComputeSquaredEuclideanDistances(const arma::Mat<float>& A,
                                                  const arma::Mat<float>& B);

// r x p, element (i, j) = 1 - cosine similarity of column i of B and column j
// of A. A zero column has similarity 0 with everything (distance exactly 1).
arma::Mat<float> ComputeCosineDistances(const arma::Mat<float>& A, const arma::Mat<float>& B);

namespace quantization_internal {

enum class KernelKind { kSquaredEuclidean, kCosine };

// Cosine for 0, squared euclidean for 1 and 2; any other code throws
// std::runtime_error "Unsupported distance metric.".
KernelKind KernelFor(velquin::DistanceMetric metric);
bool IsSupportedMetric(velquin::DistanceMetric metric);

// One kernel operand with its per-column part computed once: the column sums
// of squares (squared euclidean) or the normalised columns (cosine), so that
// an operand used against many others is prepared once, with results equal to
// the kernels above. Keeps a reference to `columns` for the squared euclidean
// kind: the matrix must outlive the object and not change while it is used.
class PreparedColumns {
 public:
  PreparedColumns(KernelKind kind, const arma::Mat<float>& columns);
  PreparedColumns(const PreparedColumns&) = delete;
  PreparedColumns& operator=(const PreparedColumns&) = delete;
  ~PreparedColumns();

  // Prepares `columns` in place of the former operand, reusing storage.
  void Reset(const arma::Mat<float>& columns);

  KernelKind kind() const { return kind_; }
  uint64_t num_columns() const;

 private:
  friend void KernelDistances(const PreparedColumns& A, const PreparedColumns& B,
                              arma::Mat<float>& out);
  KernelKind kind_;
  const arma::Mat<float>* columns_ = nullptr;  // squared euclidean: the caller's matrix
  std::unique_ptr<arma::Mat<float>> prepared_;  // norms (1 x cols) or normalised copy
};

// out = kernel(A, B) (B.num_columns() x A.num_columns()); both of one kind.
// `out` keeps its storage when it already has the size.
void KernelDistances(const PreparedColumns& A, const PreparedColumns& B, arma::Mat<float>& out);

// Index of the smallest element of a column of `count` values, scanning from
// 0 and moving only on a strictly smaller value (lowest index wins ties).
// NaN values are passed over; a column of NaNs gives 0.
uint32_t ArgMin(const float* values, uint64_t count);

}  // namespace quantization_internal
}  // namespace velquin_encrypted_index
