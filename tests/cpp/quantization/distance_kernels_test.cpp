#include "quantization/distance_kernels.h"

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <random>
#include <stdexcept>

namespace velquin_encrypted_index {
namespace {

// Integer components: every product and sum of squares is exact in float,
// while the last two additions of the squared euclidean kernel do round
// (results above 2^24), so the fixture tells evaluation orders apart.
// A: 3 columns, B: 5 columns, 2 rows.
const arma::fmat kA = {{2896.0f, -2895.0f, 17.0f}, {3.0f, 2893.0f, -2891.0f}};
const arma::fmat kB = {{-2893.0f, 2891.0f, 1.0f, -2.0f, 2895.0f},
                       {-7.0f, -2889.0f, 2890.0f, 2894.0f, 1.0f}};

TEST(DistanceKernelsTest, SquaredEuclideanFollowsEvaluationOrder) {
  const arma::fmat D = ComputeSquaredEuclideanDistances(kA, kB);
  ASSERT_EQ(D.n_rows, 5u);  // rows follow the second argument
  ASSERT_EQ(D.n_cols, 3u);
  int differs_from_other_order = 0;
  for (arma::uword i = 0; i < 5; ++i) {
    for (arma::uword j = 0; j < 3; ++j) {
      const double dot = double(kB(0, i)) * kA(0, j) + double(kB(1, i)) * kA(1, j);
      const float p = static_cast<float>(dot);
      const float nb = kB(0, i) * kB(0, i) + kB(1, i) * kB(1, i);
      const float na = kA(0, j) * kA(0, j) + kA(1, j) * kA(1, j);
      const float expected = ((-2.0f * p) + nb) + na;
      EXPECT_EQ(D(i, j), expected) << "element (" << i << ", " << j << ")";
      if (expected != (na + nb) - 2.0f * p) ++differs_from_other_order;
    }
  }
  EXPECT_GT(differs_from_other_order, 0) << "the fixture no longer distinguishes orders";
}

TEST(DistanceKernelsTest, CosineMatchesScalarReference) {
  const arma::fmat D = ComputeCosineDistances(kA, kB);
  ASSERT_EQ(D.n_rows, 5u);
  ASSERT_EQ(D.n_cols, 3u);
  for (arma::uword i = 0; i < 5; ++i) {
    for (arma::uword j = 0; j < 3; ++j) {
      const double dot = double(kB(0, i)) * kA(0, j) + double(kB(1, i)) * kA(1, j);
      const double expected = 1.0 - dot / (std::hypot(double(kA(0, j)), double(kA(1, j))) *
                                           std::hypot(double(kB(0, i)), double(kB(1, i))));
      EXPECT_NEAR(D(i, j), expected, 1e-6) << "element (" << i << ", " << j << ")";
    }
  }
}

TEST(DistanceKernelsTest, CosineWithZeroColumnsIsExactlyOne) {
  const arma::fmat A = {{0.0f, 1.0f}, {0.0f, 2.0f}};     // columns: zero, (1, 2)
  const arma::fmat B = {{0.0f, -3.0f, 5.0f}, {0.0f, 4.0f, 0.5f}};  // zero first
  const arma::fmat D = ComputeCosineDistances(A, B);
  ASSERT_EQ(D.n_rows, 3u);
  ASSERT_EQ(D.n_cols, 2u);
  for (arma::uword i = 0; i < 3; ++i) EXPECT_EQ(D(i, 0), 1.0f) << i;  // zero in A
  EXPECT_EQ(D(0, 1), 1.0f);                                            // zero in B
  const arma::fmat swapped = ComputeCosineDistances(B, A);
  EXPECT_EQ(swapped(0, 0), 1.0f);
  EXPECT_EQ(swapped(1, 0), 1.0f);
  EXPECT_EQ(swapped(0, 1), 1.0f);
}

TEST(DistanceKernelsTest, CosineWithHugeComponentsStaysFinite) {
  // Squares of 1e20 overflow float; the normalisation must not.
  const arma::fmat A = {{3e20f, 1e20f}, {4e20f, 1e20f}};
  const arma::fmat B = {{4e20f, 1e20f}, {3e20f, -1e20f}};
  const arma::fmat D = ComputeCosineDistances(A, B);
  EXPECT_NEAR(D(0, 0), 1.0 - 24.0 / 25.0, 1e-6);
  EXPECT_NEAR(D(1, 1), 1.0, 1e-6);
  EXPECT_NEAR(D(0, 1), 1.0 - 7.0 / (5.0 * std::sqrt(2.0)), 1e-6);
  EXPECT_TRUE(D.is_finite());
}

TEST(DistanceKernelsTest, TinyNegativeSquaredDistancesAreKept) {
  // Vectors against themselves: the product and the norms round apart, and the
  // kernel reports what the formula gives, sign included.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  arma::fmat X(24, 400);
  X.imbue([&] { return value(rng); });
  const arma::fmat D = ComputeSquaredEuclideanDistances(X, X);
  const arma::fmat P = X.t() * X;
  const arma::frowvec norms = arma::sum(arma::square(X), 0);
  int negative = 0;
  for (arma::uword i = 0; i < X.n_cols; ++i) {
    const float expected = ((-2.0f * P(i, i)) + norms[i]) + norms[i];
    EXPECT_EQ(D(i, i), expected) << i;
    if (D(i, i) < 0.0f) ++negative;
  }
  EXPECT_GT(negative, 0) << "no diagonal element rounded below zero";
}

TEST(DistanceKernelsTest, MetricCodesMapToKernels) {
  using quantization_internal::KernelFor;
  using quantization_internal::KernelKind;
  EXPECT_EQ(KernelFor(velquin::Cosine), KernelKind::kCosine);
  EXPECT_EQ(KernelFor(velquin::Euclidean), KernelKind::kSquaredEuclidean);
  EXPECT_EQ(KernelFor(velquin::SquaredEuclidean), KernelKind::kSquaredEuclidean);
  for (int32_t code : {-1, 3, 5}) {
    try {
      KernelFor(static_cast<velquin::DistanceMetric>(code));
      FAIL() << "code " << code << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported distance metric.");
    }
  }
}

}  // namespace
}  // namespace velquin_encrypted_index
