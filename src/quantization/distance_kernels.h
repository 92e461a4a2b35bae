// The two distance kernels under training, probing and list assignment, and
// the mapping of a DistanceMetric code to a kernel. Operands are column-major
// float matrices, one vector per column (a row-major DenseMatrix viewed in
// place). Callers include <armadillo> themselves; this header only names it.
//
// Thread safety: no shared state; each call works on its own operands.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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
  friend void NearestColumns(const PreparedColumns& from, uint64_t j, const PreparedColumns& to,
                             const float* distances, uint64_t take,
                             std::vector<uint32_t>& scratch, uint32_t* out);
  KernelKind kind_;
  const arma::Mat<float>* columns_ = nullptr;  // squared euclidean: the caller's matrix
  std::unique_ptr<arma::Mat<float>> prepared_;  // norms (1 x cols) or normalised copy
  float largest_norm_ = 0.0f;                   // squared euclidean: the largest of the norms
};

// out = kernel(A, B) (B.num_columns() x A.num_columns()); both of one kind.
// `out` keeps its storage when it already has the size.
void KernelDistances(const PreparedColumns& A, const PreparedColumns& B, arma::Mat<float>& out);

// The `take` (1..k) columns of `to` nearest to column j of `from`, nearest
// first, into out[0, take): ascending distance, NaN last, the lower index
// first among equals. `distances` is column j of KernelDistances(from, to).
// The kernel's single-precision products round differently with the shape of
// the block a column was computed in, so the columns within their rounding
// bound of the last place taken are ranked again in double precision: a
// vector gets the same nearest columns whichever batch it was computed in,
// and a query of an item's own vector probes the list it was assigned to.
// `scratch` is the caller's, reused across calls.
void NearestColumns(const PreparedColumns& from, uint64_t j, const PreparedColumns& to,
                    const float* distances, uint64_t take, std::vector<uint32_t>& scratch,
                    uint32_t* out);

// Index of the smallest element of a column of `count` values, scanning from
// 0 and moving only on a strictly smaller value (lowest index wins ties).
// NaN values are passed over; a column of NaNs gives 0.
uint32_t ArgMin(const float* values, uint64_t count);

}  // namespace quantization_internal
}  // namespace velquin_encrypted_index
