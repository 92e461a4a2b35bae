#include "quantization/distance_kernels.h"
#include "foundation/thread_team.h"

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <numeric>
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
    largest_norm_ = prepared_->is_empty() ? 0.0f : prepared_->max();
  } else {
    // Armadillo leaves a zero column as it is and measures a column whose
    // plain norm would under- or overflow by its largest component first.
    *prepared_ = arma::normalise(columns, 2, 0);
  }
}

uint64_t PreparedColumns::num_columns() const { return columns_->n_cols; }

namespace {

// Ascending distance with NaN last, the lower index first among equals: a
// strict weak order whatever the values.
template <typename Distance>
struct Nearer {
  Distance distances;
  bool operator()(uint32_t x, uint32_t y) const {
    const auto a = distances[x];
    const auto b = distances[y];
    if (a < b) return true;
    if (b < a) return false;
    const bool a_nan = std::isnan(a);
    const bool b_nan = std::isnan(b);
    if (a_nan != b_nan) return b_nan;
    return x < y;
  }
};

// The kernel's value for column j of `a` and column i of `b` (operands as
// prepared) in double precision, summed in one fixed order.
double ExactDistance(KernelKind kind, const arma::fmat& a, uint64_t j, const arma::fmat& b,
                     uint64_t i) {
  const float* x = a.colptr(j);
  const float* y = b.colptr(i);
  double sum = 0.0;
  if (kind == KernelKind::kSquaredEuclidean) {
    for (arma::uword r = 0; r < a.n_rows; ++r) {
      const double difference = static_cast<double>(x[r]) - static_cast<double>(y[r]);
      sum += difference * difference;
    }
    return sum;
  }
  for (arma::uword r = 0; r < a.n_rows; ++r) sum += static_cast<double>(x[r]) * y[r];
  return 1.0 - sum;
}

}  // namespace

void NearestColumns(const PreparedColumns& from, uint64_t j, const PreparedColumns& to,
                    const float* distances, uint64_t take, std::vector<uint32_t>& scratch,
                    uint32_t* out) {
  const uint64_t k = to.num_columns();
  scratch.resize(k);
  std::iota(scratch.begin(), scratch.end(), uint32_t{0});
  const Nearer<const float*> nearer{distances};
  std::partial_sort(scratch.begin(), scratch.begin() + take, scratch.end(), nearer);
  const float last = distances[scratch[take - 1]];
  if (!std::isnan(last)) {
    const bool euclidean = from.kind_ == KernelKind::kSquaredEuclidean;
    const arma::fmat& a = euclidean ? *from.columns_ : *from.prepared_;
    const arma::fmat& b = euclidean ? *to.columns_ : *to.prepared_;
    // Twice the most a float kernel value can be off its exact value: the
    // dot product's d roundings, the norms' and the two additions, each
    // bounded by the unit roundoff times the squared norms (1 for cosine).
    const double unit = std::ldexp(1.0, -24);
    const double norms = euclidean ? static_cast<double>((*from.prepared_)(j)) + to.largest_norm_
                                   : 2.0;
    const double bound = (4.5 * static_cast<double>(a.n_rows) + 9.0) * unit * norms;
    // Nearer than the last place by more than the bound: in the exact
    // ranking's first places too; farther by more: not taken by it.
    uint64_t sure = 0;
    while (sure < take && distances[scratch[sure]] < last - bound) ++sure;
    auto undecided_end = scratch.begin() + take;
    undecided_end = std::partition(undecided_end, scratch.end(), [&](uint32_t c) {
      return distances[c] <= last + bound;
    });
    if (undecided_end != scratch.begin() + take) {
      std::vector<double> exact(k);
      for (auto c = scratch.begin() + sure; c != undecided_end; ++c) {
        exact[*c] = ExactDistance(from.kind_, a, j, b, *c);
      }
      std::partial_sort(scratch.begin() + sure, scratch.begin() + take, undecided_end,
                        Nearer<const double*>{exact.data()});
    }
  }
  std::copy(scratch.begin(), scratch.begin() + take, out);
}

void KernelDistances(const PreparedColumns& A, const PreparedColumns& B, arma::fmat& out) {
  if (A.kind_ != B.kind_) {
    throw std::logic_error("Kernel operands were prepared for different metrics");
  }
  // The product's BLAS threads follow the calling thread's count: one thread
  // for every few milliseconds of multiply-adds, so that the product of one
  // query and the centroids wakes no thread (nor leaves any spinning).
  constexpr uint64_t kMultiplyAddsPerThread = uint64_t{1} << 22;
  const bool squared = A.kind_ == KernelKind::kSquaredEuclidean;
  const arma::fmat& a_columns = squared ? *A.columns_ : *A.prepared_;
  const arma::fmat& b_columns = squared ? *B.columns_ : *B.prepared_;
  const velquin::ThreadCountScope blas_threads(velquin::TeamSize(
      static_cast<uint64_t>(a_columns.n_rows) * a_columns.n_cols * b_columns.n_cols,
      kMultiplyAddsPerThread));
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
