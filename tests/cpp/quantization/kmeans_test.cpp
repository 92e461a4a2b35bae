/*
 * Checks k-means codebook training in two ways. TrainQuantizers draws fresh random seeds at each
 * call, so the tests on it assert a small set of possible results, membership of seeded centroids
 * in the input, coverage within a wide tolerance, or the text of warnings and refusals. Where
 * exact floats matter, RefineCodebooks gets chosen starting centroids and an engine with a known
 * seed, and its output must equal that of ReferenceSteps, a plain loop here that makes the same
 * draws. Fixture data comes from literals or engines with fixed seeds, so it does not change
 * between runs.
 */
#include "quantization/kmeans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/log_capture.h"
#include "quantization/test_support.h"

namespace velquin_encrypted_index {
namespace {

using testing_support::ExpectThrowWithMessage;
using testing_support::Rows;

// Copies the row out so that rows can be compared with == and kept in a std::set. The index is not
// checked, so r must be below m.rows.
std::vector<float> Row(const DenseMatrix<float>& m, uint64_t r) {
  return std::vector<float>(m.row(r), m.row(r) + m.cols);
}

// Compares floats exactly, which suits centroids that were copied from the input and not yet
// averaged. A row holding NaN matches nothing, not even itself, because NaN compares unequal to
// NaN.
bool IsInputRow(const DenseMatrix<float>& inputs, const std::vector<float>& v) {
  for (uint64_t r = 0; r < inputs.rows; ++r) {
    if (Row(inputs, r) == v) return true;
  }
  return false;
}

// The argument order differs from that of QuantizerParams: m is last here, with a default of 1,
// but first in the braces. Params(2, 0, 0, 2) therefore means two centroids, no iterations, the
// default batch size and two subvectors.
QuantizerParams Params(uint64_t k, uint64_t max_iters, uint64_t batch_size = 0,
                       uint64_t m = 1) {
  return QuantizerParams{m, k, max_iters, batch_size};
}

// With this rate a centroid is the plain mean of its seed and the vectors assigned to it so far:
// after two vectors it is (c0 + x1 + x2) / 3. That is why the order within the batch does not
// matter here.
TEST(TrainQuantizersTest, LearningRateIsOneOverCounterPlusOne) {
  // One centroid seeded at 0 or 4, then one step over both points: with eta =
  // 1/(counter + 1) it ends at c0/3 + 4/3 (4/3 or 8/3) whatever the order;
  // with eta = 1/counter it would end at 2.
  const DenseMatrix<float> points = Rows({{0.0f}, {4.0f}});
  // A batch of 2 over two points makes the single step use both of them, which leaves the seed as
  // the only random influence on the result.
  const std::vector<QuantizerMatrix> books =
      TrainQuantizers(points, Params(1, 1, 2), velquin::SquaredEuclidean);
  ASSERT_EQ(books.size(), 1u);
  ASSERT_EQ(books[0].num_centroids, 1);
  ASSERT_EQ(books[0].centroids.rows, 1u);
  const float c = books[0].centroids.data[0];
  // Seed 0 with order 4, 0 goes 0 -> 2 -> 4/3, and with order 0, 4 it goes 0 -> 0 -> 4/3. Seed 4
  // ends at 8/3 in the same way. The tolerance is far below the distance of 2/3 to the wrong
  // answer, 2.
  const bool one_third = std::fabs(c - 4.0f / 3.0f) < 1e-5f || std::fabs(c - 8.0f / 3.0f) < 1e-5f;
  EXPECT_TRUE(one_third) << "centroid at " << c;
}

TEST(TrainQuantizersTest, UpdateIsRoundedAsWeightedSumInFloat) {
  // The same step as above on values where (1 - eta) c + eta x and the
  // algebraically equal c + eta (x - c) round apart, for every seed and order.
  const float p = 0.9f, q = 3.7f;
  // One update in either form. The two are equal in real arithmetic, so only the rounding of float
  // operations can tell them apart, and the results have to be compared exactly, without a
  // tolerance.
  auto step = [](float c, float x, float eta, bool weighted) {
    return weighted ? (1.0f - eta) * c + eta * x : c + eta * (x - c);
  };
  // The rates are 1/2 and then 1/3, since the counter is raised to 1 for the first vector and to 2
  // for the second before the rate is taken.
  auto two_steps = [&](float c0, float a, float b, bool weighted) {
    return step(step(c0, a, 1.0f / (1.0f + 1.0f), weighted), b, 1.0f / (2.0f + 1.0f), weighted);
  };
  // Two possible seeds times two possible orders give four results per form, and training may land
  // on any of the four.
  std::vector<float> allowed, other_form;
  for (float c0 : {p, q}) {
    for (bool p_first : {true, false}) {
      allowed.push_back(two_steps(c0, p_first ? p : q, p_first ? q : p, true));
      other_form.push_back(two_steps(c0, p_first ? p : q, p_first ? q : p, false));
    }
  }
  // Guards the fixture: if a result of the other form were also in the allowed set, the test could
  // pass with the wrong formula. Anyone who changes p or q has to keep the two sets apart.
  for (float v : other_form) {
    ASSERT_EQ(std::count(allowed.begin(), allowed.end(), v), 0) << "the fixture no longer tells forms apart";
  }
  // Seed and order are drawn anew at each call, so repeated runs give more of the four
  // combinations a chance to occur.
  for (int run = 0; run < 4; ++run) {
    const auto books = TrainQuantizers(Rows({{p}, {q}}), Params(1, 1, 2), velquin::SquaredEuclidean);
    const float c = books[0].centroids.data[0];
    EXPECT_NE(std::count(allowed.begin(), allowed.end(), c), 0) << "centroid at " << c;
  }
}

// With no iterations the codebook is the seeding result itself, so exact comparison with input
// rows is valid. The second coordinate, -i, makes all ten rows distinct, so equal centroids can
// only come from choosing one row twice.
TEST(TrainQuantizersTest, ZeroIterationsReturnDistinctSeededPoints) {
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({float(i * i), float(-i), 0.5f});
  const DenseMatrix<float> points = Rows(rows);
  for (velquin::DistanceMetric metric : {velquin::Euclidean, velquin::SquaredEuclidean}) {
    const auto books = TrainQuantizers(points, Params(4, 0), metric);
    ASSERT_EQ(books.size(), 1u);
    const DenseMatrix<float>& c = books[0].centroids;
    ASSERT_EQ(c.rows, 4u);
    ASSERT_EQ(c.cols, 3u);
    std::set<std::vector<float>> distinct;
    for (uint64_t r = 0; r < c.rows; ++r) {
      EXPECT_TRUE(IsInputRow(points, Row(c, r))) << "centroid " << r << " is no input point";
      distinct.insert(Row(c, r));
    }
    EXPECT_EQ(distinct.size(), 4u) << "a chosen point was picked again";
  }
}

// Thirty of the 40 rows lie at the first position and ten at the second. Picking rows uniformly
// would often take the same position twice, so the second seed has to favour points away from the
// first.
TEST(TrainQuantizersTest, TwoDistinctPositionsAreBothFound) {
  struct Case {
    velquin::DistanceMetric metric;
    std::vector<float> first, second;  // cosine needs two directions
  };
  const Case cases[] = {
      {velquin::SquaredEuclidean, {0.0f, 0.0f}, {10.0f, 10.0f}},
      {velquin::Euclidean, {-3.0f, 1.0f}, {5.0f, 2.0f}},
      {velquin::Cosine, {1.0f, 0.0f}, {0.0f, 2.0f}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.metric);
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(i % 4 == 0 ? tc.second : tc.first);
    for (uint64_t iters : {0u, 3u}) {
      // Runs with zero iterations to see the seeds alone, then with three to see that averaging
      // equal points leaves the centroids where they were. In the cosine case the second point has
      // length 2 and is expected back as such, so centroids keep the length of the input.
      const auto books = TrainQuantizers(Rows(rows), Params(2, iters, 8), tc.metric);
      const DenseMatrix<float>& c = books[0].centroids;
      ASSERT_EQ(c.rows, 2u);
      // Updates by equal points may leave a rounding error of an ulp or two.
      auto near = [&](uint64_t r, const std::vector<float>& p) {
        return std::fabs(c.row(r)[0] - p[0]) < 1e-5f && std::fabs(c.row(r)[1] - p[1]) < 1e-5f;
      };
      // Which position is seeded first is random, so both orders are accepted.
      EXPECT_TRUE((near(0, tc.first) && near(1, tc.second)) ||
                  (near(0, tc.second) && near(1, tc.first)))
          << "iterations " << iters;
    }
  }
}

// Once the first seed is taken, the remaining points are all at distance zero from it, so distance
// gives no basis for choosing the second. Training must still fill both centroids with finite,
// correct values.
TEST(TrainQuantizersTest, OneDistinctPositionFillsEveryCentroid) {
  const std::vector<std::vector<float>> rows(12, std::vector<float>{2.5f, -1.0f});
  for (uint64_t iters : {0u, 2u}) {
    const auto books = TrainQuantizers(Rows(rows), Params(2, iters, 4), velquin::SquaredEuclidean);
    const DenseMatrix<float>& c = books[0].centroids;
    ASSERT_EQ(c.rows, 2u);
    for (uint64_t r = 0; r < 2; ++r) {
      // Seeding copies the point; updates by the same point may round by an ulp.
      EXPECT_NEAR(c.row(r)[0], rows[0][0], iters == 0 ? 0.0f : 1e-5f) << "centroid " << r;
      EXPECT_NEAR(c.row(r)[1], rows[0][1], iters == 0 ? 0.0f : 1e-5f) << "centroid " << r;
    }
  }
}

// The fixed engine below only makes the data; it has no influence on the training engines.
TEST(TrainQuantizersTest, RunsOnTheSameDataDiffer) {
  // The engines are seeded from the system's random source at every call.
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<std::vector<float>> rows(300);
  for (auto& row : rows) row = {value(rng), value(rng), value(rng)};
  const DenseMatrix<float> points = Rows(rows);
  const auto first = TrainQuantizers(points, Params(8, 3, 32), velquin::Euclidean);
  bool differs = false;
  // Compares up to three further trainings with the first and stops at the first difference, so
  // the test fails only if four independent draws end in identical floats.
  for (int run = 0; run < 3 && !differs; ++run) {
    differs = TrainQuantizers(points, Params(8, 3, 32), velquin::Euclidean)[0].centroids.data !=
              first[0].centroids.data;
  }
  EXPECT_TRUE(differs) << "four trainings gave the same codebook";
}

// Columns 0-1 hold values up to 14 and columns 2-3 values from 30 up, so a codebook trained on the
// wrong columns would match no row. Zero iterations keep the centroids equal to input pieces.
TEST(TrainQuantizersTest, SubvectorsGetCodebooksOfTheirOwn) {
  const DenseMatrix<float> points =
      Rows({{1, 2, 30, 40}, {5, 6, 70, 80}, {9, 10, 110, 120}, {13, 14, 150, 160}});
  const auto books = TrainQuantizers(points, Params(2, 0, 0, 2), velquin::SquaredEuclidean);
  ASSERT_EQ(books.size(), 2u);
  for (uint64_t s = 0; s < 2; ++s) {
    ASSERT_EQ(books[s].centroids.rows, 2u);
    ASSERT_EQ(books[s].centroids.cols, 2u);
    for (uint64_t r = 0; r < 2; ++r) {
      bool found = false;
      for (uint64_t i = 0; i < points.rows; ++i) {
        // Subvector s starts at column 2 * s, so for s = 1 this compares columns 2 and 3 of the
        // row with a centroid that is only two wide.
        found |= std::equal(points.row(i) + 2 * s, points.row(i) + 2 * s + 2,
                            books[s].centroids.row(r));
      }
      EXPECT_TRUE(found) << "codebook " << s << " centroid " << r;
    }
  }
}

// The centres are 100 apart with noise of deviation 1, so seeds weighted by distance land in
// different groups almost surely. Twenty batches of 64 then give each centroid about 320 vectors
// to average, which leaves an expected error far below the accepted 1.0.
TEST(TrainQuantizersTest, SeparatedClustersEachGetACentroid) {
  const float centres[4][2] = {{0, 0}, {100, 0}, {0, 100}, {100, 100}};
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 400; ++i) {
    rows.push_back({centres[i % 4][0] + noise(rng), centres[i % 4][1] + noise(rng)});
  }
  const auto books = TrainQuantizers(Rows(rows), Params(4, 20, 64), velquin::Euclidean);
  const DenseMatrix<float>& c = books[0].centroids;
  for (const auto& centre : centres) {
    bool covered = false;
    for (uint64_t r = 0; r < c.rows; ++r) {
      covered |= std::hypot(c.row(r)[0] - centre[0], c.row(r)[1] - centre[1]) < 1.0;
    }
    EXPECT_TRUE(covered) << "no centroid near (" << centre[0] << ", " << centre[1] << ")";
  }
}

// Expected values follow two rules: the batch is the requested size, or 1024 for zero, capped at
// n; the seeding sample is three times the larger of batch and k, also capped at n. For k = 4096
// and batch 2048 that is 3 x 4096 = 12288.
TEST(TrainQuantizersTest, BatchAndSampleSizes) {
  struct Case {
    uint64_t n, k, batch_size, batch, init_sample;
  };
  const Case cases[] = {
      {5000, 16, 0, 1024, 3072},      // 0 means 1024
      {5000, 2000, 0, 1024, 5000},    // 3 x k beyond n
      {1500, 16, 2048, 1500, 1500},   // every step takes all vectors
      {100000, 64, 2048, 2048, 6144},
      {100000, 4096, 2048, 2048, 12288},
      {5, 8, 0, 5, 5},
  };
  for (const Case& tc : cases) {
    const auto sizes = quantization_internal::TrainingSizesFor(tc.n, tc.k, tc.batch_size);
    EXPECT_EQ(sizes.batch, tc.batch) << tc.n << " " << tc.k << " " << tc.batch_size;
    EXPECT_EQ(sizes.init_sample, tc.init_sample) << tc.n << " " << tc.k << " " << tc.batch_size;
  }
}

// Five vectors cannot give eight distinct centroids. That is a warning and not a refusal: the
// codebook still has the requested size, with 8 x 2 = 16 floats.
TEST(TrainQuantizersTest, MoreCentroidsThanSampleWarnsAndDuplicates) {
  const DenseMatrix<float> points = Rows({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
  // Only one stderr capture can be active at a time, so each one is ended with GetCapturedStderr
  // before the next begins.
  testing::internal::CaptureStderr();
  const auto books = TrainQuantizers(points, Params(8, 2), velquin::SquaredEuclidean);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Warning: Initialization sample size (5) is smaller than the number of clusters (8). "
            "KMeans++ may fail to select enough unique centroids.\n");
  ASSERT_EQ(books[0].num_centroids, 8);
  EXPECT_EQ(books[0].centroids.rows, 8u);
  EXPECT_EQ(books[0].centroids.data.size(), 16u);

  // A sample as large as k is no reason to warn.
  testing::internal::CaptureStderr();
  TrainQuantizers(points, Params(5, 1), velquin::SquaredEuclidean);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Most inputs here are wrong in more than one way, or differ from a neighbour in one respect, so
// the message shows which check comes first.
TEST(TrainQuantizersTest, RefusalsComeInOrderBeforeAnyWork) {
  using velquin::SquaredEuclidean;
  const auto bad_metric = static_cast<velquin::DistanceMetric>(3);
  const DenseMatrix<float> seven = Rows({{1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1}});
  const DenseMatrix<float> four = Rows({{1, 2, 3, 4}, {4, 3, 2, 1}});
  const DenseMatrix<float> no_rows(0, 4);
  const DenseMatrix<float> no_cols(3, 0);
  // Still claims 2 x 4 values but holds 7, so the claimed shape and the stored data disagree.
  DenseMatrix<float> torn = four;
  torn.data.pop_back();
  const std::string divisible = "Vector dimension must be divisible by the number of subvectors.";

  // Seven columns do not divide by two subvectors either, yet the metric is reported.
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { TrainQuantizers(seven, Params(2, 1, 0, 2), bad_metric); },
      "Unsupported distance metric.");
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { TrainQuantizers(no_rows, Params(0, 1), bad_metric); }, "Unsupported distance metric.");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(seven, Params(2, 1, 0, 2), SquaredEuclidean); }, divisible);
  // Zero subvectors with a nonzero dimension count as not divisible. With a dimension of zero, as
  // in the no_cols call below, the same zero gets a message of its own.
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(four, Params(2, 1, 0, 0), SquaredEuclidean); }, divisible);
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(torn, Params(1, 1), SquaredEuclidean); },
      "Training vectors data size does not match its dimensions");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(no_cols, Params(1, 1, 0, 0), SquaredEuclidean); },
      "Number of subvectors must be at least 1.");
  // The same matrix as in the call before, now with one subvector, so the missing columns are what
  // remains to be reported.
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(no_cols, Params(1, 1), SquaredEuclidean); },
      "Vector dimension must be at least 1.");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(no_rows, Params(1, 1), SquaredEuclidean); },
      "No training vectors provided.");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(four, Params(0, 1), SquaredEuclidean); },
      "Number of centroids must be at least 1.");
  // 2^31 is one more than the largest int32_t, the type in which these tests pass a codebook its
  // centroid count. The bound is reported although only two vectors are given.
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(four, Params(uint64_t{1} << 31, 1), SquaredEuclidean); },
      "Number of centroids must not exceed 2147483647.");
}

// The mini-batch steps as defined, one vector at a time, with switches for
// the ways they could go wrong. The batch comes from the same engine draws
// (a partial Fisher-Yates over a permutation kept between steps).
struct StepVariant {
  bool shuffle = true;            // false: every step takes the first rows
  bool assign_at_step_start = true;  // false: each vector sees the moved centroids
};

// The centroids are a flat k x d array, row after row, taken by value so the caller's seeds stay
// intact for the next variant. batch must not exceed vectors.rows, because order is read at each
// index below batch.
std::vector<float> ReferenceSteps(const DenseMatrix<float>& vectors, std::vector<float> centroids,
                                  uint64_t k, uint64_t batch, uint64_t iters, uint32_t seed,
                                  StepVariant variant) {
  const uint64_t n = vectors.rows;
  const uint64_t d = vectors.cols;
  std::mt19937 engine(seed);
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = i;
  // Counters live across steps, so the rate keeps falling: a centroid that took three vectors in
  // earlier steps moves by 1/5 for its next one. Resetting them per step would let late batches
  // pull centroids too far.
  std::vector<uint64_t> counters(k, 0);
  // Uses squared distance, which also serves for Euclidean training because the square root keeps
  // the order. The strict comparison gives ties to the lowest index.
  auto nearest = [&](const float* x, const std::vector<float>& at) {
    uint64_t best = 0;
    double best_distance = 0;
    for (uint64_t c = 0; c < k; ++c) {
      double distance = 0;
      for (uint64_t j = 0; j < d; ++j) {
        const double diff = double(x[j]) - at[c * d + j];
        distance += diff * diff;
      }
      if (c == 0 || distance < best_distance) best = c, best_distance = distance;
    }
    return best;
  };
  for (uint64_t iter = 0; iter < iters; ++iter) {
    // Position i swaps with itself or a later one, so a batch holds no row twice. When the batch
    // covers all n rows the last position has nothing left to swap with, so no draw is made for
    // it.
    for (uint64_t i = 0; i < batch && i + 1 < n; ++i) {
      // The draw happens even when shuffling is switched off; only its effect is dropped. Range
      // and order of draws must match those of the trainer, or the batches would differ from the
      // first step on.
      const uint64_t j = std::uniform_int_distribution<uint64_t>(0, n - 1 - i)(engine);
      if (variant.shuffle && j != 0) std::swap(order[i], order[i + j]);
    }
    // Assignments are made against this copy, because centroids is overwritten while the batch is
    // being applied.
    const std::vector<float> at_start = centroids;
    std::vector<uint64_t> assigned(batch);
    for (uint64_t i = 0; i < batch; ++i) assigned[i] = nearest(vectors.row(order[i]), at_start);
    for (uint64_t i = 0; i < batch; ++i) {
      const float* x = vectors.row(order[i]);
      const uint64_t c = variant.assign_at_step_start ? assigned[i] : nearest(x, centroids);
      // The counter is raised before use, so the first vector of a centroid gets the rate 1/2 and
      // the second 1/3.
      const float eta = 1.0f / (static_cast<float>(++counters[c]) + 1.0f);
      const float keep = 1.0f - eta;
      for (uint64_t j = 0; j < d; ++j) centroids[c * d + j] = keep * centroids[c * d + j] + eta * x[j];
    }
  }
  return centroids;
}

TEST(TrainQuantizersTest, MiniBatchStepsMatchTheReference) {
  // 60 points spread along a line and 4 centroids along it: a centroid that
  // moves half way to its first vector shifts the boundaries within a step.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> along(0.0f, 30.0f), across(-1.0f, 1.0f);
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 60; ++i) rows.push_back({along(rng), across(rng)});
  const DenseMatrix<float> points = Rows(rows);
  // Centroids (0,0), (10,0), (20,0) and (30,0), with boundaries at 5, 15 and 25 along the line. If
  // the second one first takes a vector at 14 it moves to 12, and its boundary with the third
  // shifts from 15 to 16.
  const std::vector<float> seeds = {0, 0, 10, 0, 20, 0, 30, 0};
  const uint64_t k = 4, batch_size = 7, iters = 6;
  const uint32_t seed = 99;

  std::vector<uint64_t> all_rows(points.rows);
  for (uint64_t i = 0; i < points.rows; ++i) all_rows[i] = i;
  // Starts from the same seed as the reference, which is what makes the batches, and so the exact
  // floats, comparable.
  std::mt19937 engine(seed);
  const std::vector<QuantizerMatrix> books = quantization_internal::RefineCodebooks(
      points, all_rows, {QuantizerMatrix{int32_t(k), DenseMatrix<float>(seeds, 2)}}, batch_size,
      iters, velquin::SquaredEuclidean, engine);
  ASSERT_EQ(books.size(), 1u);
  const std::vector<float> expected =
      ReferenceSteps(points, seeds, k, batch_size, iters, seed, StepVariant{});
  EXPECT_EQ(books[0].centroids.data, expected);
  // Read where stored payloads hold them, the steps are the same.
  const DenseMatrix<uint8_t> payloads = testing_support::PayloadsOf(points);
  // A fresh engine is needed because the first call has already advanced the other one.
  std::mt19937 again(seed);
  EXPECT_EQ(quantization_internal::RefineCodebooks(
                PayloadRows(payloads, "Payloads"), all_rows,
                {QuantizerMatrix{int32_t(k), DenseMatrix<float>(seeds, 2)}}, batch_size, iters,
                velquin::SquaredEuclidean, again)[0]
                .centroids.data,
            expected);

  // Each way of going wrong gives other centroids on this fixture.
  struct Wrong {
    const char* what;
    uint64_t batch;
    StepVariant variant;
  };
  // Empty braces keep the StepVariant defaults, so in the last two entries only the batch size, 8
  // or 6 instead of 7, differs from the correct steps.
  const Wrong wrongs[] = {
      {"no shuffle", batch_size, {false, true}},
      {"moved centroids in the assignment", batch_size, {true, false}},
      {"batch one larger", batch_size + 1, {}},
      {"batch one smaller", batch_size - 1, {}},
  };
  for (const Wrong& wrong : wrongs) {
    EXPECT_NE(ReferenceSteps(points, seeds, k, wrong.batch, iters, seed, wrong.variant), expected)
        << "the fixture no longer tells apart: " << wrong.what;
  }
}

// There are 1500 rows, more than 1024, so a zero taken to mean all rows would produce other
// batches and other centroids than the reference with its explicit 1024.
TEST(TrainQuantizersTest, BatchSizeZeroMeansAThousandAndTwentyFour) {
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<std::vector<float>> rows(1500);
  for (auto& row : rows) row = {value(rng), value(rng)};
  const DenseMatrix<float> points = Rows(rows);
  const std::vector<float> seeds = {-0.5f, 0, 0.5f, 0};
  std::vector<uint64_t> all_rows(points.rows);
  for (uint64_t i = 0; i < points.rows; ++i) all_rows[i] = i;
  std::mt19937 engine(3);
  const auto books = quantization_internal::RefineCodebooks(
      points, all_rows, {QuantizerMatrix{2, DenseMatrix<float>(seeds, 2)}}, 0, 2,
      velquin::Euclidean, engine);
  EXPECT_EQ(books[0].centroids.data, ReferenceSteps(points, seeds, 2, 1024, 2, 3, StepVariant{}));
}

TEST(TrainQuantizersTest, VectorsWithNanOrInfinityAreLeftOut) {
  // Four separated groups and, among them, vectors that are not all finite;
  // one of them alone would otherwise take every seeded centroid.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float centres[4][2] = {{0, 0}, {100, 0}, {0, 100}, {100, 100}};
  std::mt19937 rng(17);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 400; ++i) {
    rows.push_back({centres[i % 4][0] + noise(rng), centres[i % 4][1] + noise(rng)});
  }
  struct Case {
    const char* what;
    std::vector<std::vector<float>> bad;
  };
  const Case cases[] = {
      {"a NaN", {{nan, 1.0f}}},
      {"an infinity", {{2.0f, inf}}},
      {"both signs of infinity and NaN", {{-inf, 0.0f}, {nan, nan}, {inf, inf}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<std::vector<float>> all = rows;
    // At the front too, where the first draw of a small sample may land.
    all.insert(all.begin(), tc.bad.front());
    // Positions are filled in rising order, so earlier insertions do not shift later ones: the
    // three bad rows of the last case end up at 0, 37 and 74.
    for (size_t i = 1; i < tc.bad.size(); ++i) all.insert(all.begin() + 37 * i, tc.bad[i]);
    const DenseMatrix<float> finite = Rows(rows);
    for (velquin::DistanceMetric metric : {velquin::Euclidean, velquin::Cosine}) {
      for (uint64_t iters : {uint64_t{0}, uint64_t{20}}) {
        std::vector<QuantizerMatrix> books;
        // The books are assigned inside the callback, so one training yields both the log text and
        // the centroids to check. For the last case the text must say 3 of 403.
        const std::string lines = velquin_test::LoggedLines([&] {
          books = TrainQuantizers(Rows(all), Params(4, iters, 64), metric);
        });
        EXPECT_NE(lines.find("[WARNING] Training leaves out " + std::to_string(tc.bad.size()) +
                             " of " + std::to_string(all.size()) +
                             " vectors: they hold NaN or infinite values."),
                  std::string::npos)
            << lines;
        // Seeded centroids are finite input rows; the steps keep them finite.
        const DenseMatrix<float>& c = books[0].centroids;
        for (float x : c.data) ASSERT_TRUE(std::isfinite(x)) << "iterations " << iters;
        // Only unrefined seeds can be compared with input rows, so with 20 iterations this loop
        // does not run. The rows searched exclude the bad ones.
        for (uint64_t r = 0; iters == 0 && r < c.rows; ++r) {
          EXPECT_TRUE(IsInputRow(finite, Row(c, r))) << "centroid " << r;
        }
      }
    }
  }
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { TrainQuantizers(Rows({{nan, 0.0f}, {0.0f, inf}}), Params(1, 1), velquin::Euclidean); },
      "No training vector holds finite values only.");
}

}  // namespace
}  // namespace velquin_encrypted_index
