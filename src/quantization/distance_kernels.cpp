#include "quantization/distance_kernels.h"

#include <armadillo>
#include <cmath>
#include <stdexcept>

namespace velquin_encrypted_index {
namespace quantization_internal {

bool IsSupportedMetric(velquin::DistanceMetric metric) {
  return metric == velquin::Cosine || metric == velquin::Euclidean ||
         metric == velquin::SquaredEuclidean;
}

KernelKind KernelFor(velquin::DistanceMetric metric) {
  switch (metric) {
    case velquin::Cosine:
      return KernelKind::kCosine;
    case velquin::Euclidean:
    case velquin::SquaredEuclidean:
      return KernelKind::kSquaredEuclidean;
  }
  throw std::runtime_error("Unsupported distance metric.");
}

PreparedColumns::PreparedColumns(KernelKind kind, const arma::fmat& columns)
    : kind_(kind), prepared_(std::make_unique<arma::fmat>()) {
  Reset(columns);
}

PreparedColumns::~PreparedColumns() = default;

void PreparedColumns::Reset(const arma::fmat& columns) {
  columns_ = &columns;
  if (kind_ == KernelKind::kSquaredEuclidean) {
    *prepared_ = arma::sum(arma::square(columns), 0);
  } else {
    // Armadillo leaves a zero column as it is and measures a column whose
    // plain norm would under- or overflow by its largest component first.
    *prepared_ = arma::normalise(columns, 2, 0);
  }
}

uint64_t PreparedColumns::num_columns() const { return columns_->n_cols; }

void KernelDistances(const PreparedColumns& A, const PreparedColumns& B, arma::fmat& out) {
  if (A.kind_ != B.kind_) {
    throw std::logic_error("Kernel operands were prepared for different metrics");
  }
  if (A.kind_ == KernelKind::kSquaredEuclidean) {
    const arma::fmat& a = *A.columns_;
    const arma::fmat& b = *B.columns_;
    out = b.t() * a;
    out *= -2.0f;
    // Row i gains |b_i|^2, then column j gains |a_j|^2: that order, in float.
    const float* nb = B.prepared_->memptr();
    const float* na = A.prepared_->memptr();
    const arma::uword rows = out.n_rows;
    const arma::uword cols = out.n_cols;
    for (arma::uword j = 0; j < cols; ++j) {
      float* column = out.colptr(j);
      const float a_norm = na[j];
      for (arma::uword i = 0; i < rows; ++i) {
        column[i] = (column[i] + nb[i]) + a_norm;
      }
    }
  } else {
    out = B.prepared_->t() * *A.prepared_;
    out = 1.0f - out;
  }
}

uint32_t ArgMin(const float* values, uint64_t count) {
  uint64_t best = 0;
  // A NaN compares false with everything, so it must never be the best held:
  // the first number replaces it. A column of NaNs keeps 0.
  for (uint64_t c = 1; c < count; ++c) {
    if (values[c] < values[best] || (std::isnan(values[best]) && !std::isnan(values[c]))) {
      best = c;
    }
  }
  return static_cast<uint32_t>(best);
}

}  // namespace quantization_internal

using quantization_internal::KernelDistances;
using quantization_internal::KernelKind;
using quantization_internal::PreparedColumns;

arma::fmat ComputeSquaredEuclideanDistances(const arma::fmat& A, const arma::fmat& B) {
  arma::fmat out;
  KernelDistances(PreparedColumns(KernelKind::kSquaredEuclidean, A),
                  PreparedColumns(KernelKind::kSquaredEuclidean, B), out);
  return out;
}

arma::fmat ComputeCosineDistances(const arma::fmat& A, const arma::fmat& B) {
  arma::fmat out;
  KernelDistances(PreparedColumns(KernelKind::kCosine, A), PreparedColumns(KernelKind::kCosine, B),
                  out);
  return out;
}

}  // namespace velquin_encrypted_index
