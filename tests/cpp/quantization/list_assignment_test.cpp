/*
 * Checks how QuantizeEmbeddings turns vectors into list numbers: one code per vector and
 * subvector, naming the nearest centroid in that subvector's codebook. Results are compared with a
 * double-precision reference on integer data, with hand-computed codes, and with ProbeCentroids,
 * since a vector stored in one list must be found by a query that probes its nearest list. The
 * remaining tests fix the behaviour for ties, values that are not finite, empty input and refused
 * arguments, where the metric is checked before the shapes.
 */
#include "quantization/list_assignment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "quantization/probing.h"
#include "quantization/test_support.h"

namespace velquin_encrypted_index {
namespace {

using testing_support::ExpectThrowWithMessage;
using testing_support::OneCodebook;
using testing_support::Rows;

// Exact nearest centroid on integer data; the lowest index wins ties.
uint32_t ReferenceNearest(const float* v, const DenseMatrix<float>& centroids) {
  uint32_t best = 0;
  double best_distance = 0;
  for (uint64_t c = 0; c < centroids.rows; ++c) {
    double distance = 0;
    for (uint64_t i = 0; i < centroids.cols; ++i) {
      // Widening to double before subtracting keeps small integer inputs exact, so equal distances
      // compare as truly equal.
      const double diff = double(v[i]) - centroids.row(c)[i];
      distance += diff * diff;
    }
    // The first centroid is taken unconditionally and later ones only when strictly nearer, which
    // is what gives ties to the lowest index.
    if (c == 0 || distance < best_distance) {
      best = static_cast<uint32_t>(c);
      best_distance = distance;
    }
  }
  return best;
}

// The 2500 vectors make two full blocks and a last one of 500, so a code written at the wrong
// offset after a boundary would show up against the reference.
TEST(QuantizeEmbeddingsTest, BlocksOfAThousandGiveTheCodesOfOneBlock) {
  // Small integers: every distance is exact, ties are frequent, and every
  // block boundary (1000, 2000) is crossed.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> coordinate(0, 6);
  std::vector<std::vector<float>> centroid_rows(16), vector_rows(2500);
  for (auto& row : centroid_rows) row = {float(coordinate(rng)), float(coordinate(rng)), float(coordinate(rng))};
  for (auto& row : vector_rows) row = {float(coordinate(rng)), float(coordinate(rng)), float(coordinate(rng))};
  const Quantizers quantizers = OneCodebook(centroid_rows);
  const DenseMatrix<float> vectors = Rows(vector_rows);
  const DenseMatrix<uint8_t> payloads = testing_support::PayloadsOf(vectors);

  // Both metrics share one reference, since taking the square root does not change which centroid
  // is nearest.
  for (velquin::DistanceMetric metric : {velquin::Euclidean, velquin::SquaredEuclidean}) {
    const CodeMatrix codes = QuantizeEmbeddings(vectors, quantizers, metric);
    ASSERT_EQ(codes.rows, 2500u);
    ASSERT_EQ(codes.cols, 1u);
    for (uint64_t i = 0; i < vectors.rows; ++i) {
      ASSERT_EQ(codes.data[i], ReferenceNearest(vectors.row(i), quantizers.coarse[0].centroids))
          << "vector " << i;
    }
    // Stored payloads read where they lie get the same codes.
    EXPECT_EQ(QuantizeEmbeddings(PayloadRows(payloads, "Payloads"), quantizers, metric).data,
              codes.data);
  }
  // Rows that are not whole float32 values are no vectors.
  ExpectThrowWithMessage<std::invalid_argument>(
      [] { PayloadRows(DenseMatrix<uint8_t>(2, 6), "Stored payloads"); },
      "Stored payloads are not whole float32 vectors");
}

// Vectors about as near to two centroids as float rounding can tell apart:
// the kernel's products round differently for a vector alone and in a block,
// yet the vector must get one list, and a query of it must probe that list.
TEST(QuantizeEmbeddingsTest, ANearTieGetsOneListWhateverTheBatchAndTheQueryProbesIt) {
  constexpr uint64_t kDimension = 64, kVectors = 300;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centroids(8, std::vector<float>(kDimension));
  for (auto& row : centroids) {
    double norm = 0;
    for (float& value : row) norm += double(value = normal(rng)) * value;
    // Scaling to unit length makes the plane halfway between two centroids pass through the
    // origin. Points on it then have equal dot products with both, which is what makes the tie
    // hold for cosine too.
    for (float& value : row) value = float(value / std::sqrt(norm));
  }
  // Unit centroids: on the plane halfway between centroids 0 and 1 (or 2 and
  // 3) a vector is as near to both under either metric.
  std::vector<std::vector<float>> rows(kVectors, std::vector<float>(kDimension));
  for (uint64_t v = 0; v < kVectors; ++v) {
    // Even vectors lie between centroids 0 and 1, odd ones between 2 and 3: v = 5 gives 5 % 2 = 1
    // and so the pair 2 and 3.
    const auto& p = centroids[2 * (v % 2)];
    const auto& q = centroids[2 * (v % 2) + 1];
    std::vector<float> w(kDimension);
    double along = 0, norm = 0;
    for (uint64_t i = 0; i < kDimension; ++i) {
      w[i] = normal(rng);
      along += double(w[i]) * (q[i] - p[i]);
      norm += double(q[i] - p[i]) * (q[i] - p[i]);
    }
    for (uint64_t i = 0; i < kDimension; ++i) {
      // Takes the midpoint of p and q, adds the random w and removes the part of w along q - p,
      // which is along / norm times that difference. The result is off the plane only by rounding,
      // mostly that to float.
      rows[v][i] = float((p[i] + q[i]) / 2.0 + w[i] - along / norm * (q[i] - p[i]));
    }
  }
  const Quantizers quantizers = OneCodebook(centroids);
  const DenseMatrix<float> vectors = Rows(rows);

  for (velquin::DistanceMetric metric : {velquin::Euclidean, velquin::Cosine}) {
    SCOPED_TRACE(metric == velquin::Cosine ? "cosine" : "euclidean");
    const CodeMatrix batch = QuantizeEmbeddings(vectors, quantizers, metric);
    // One probe and no greedy widening give positions a single column, so the entry at index v
    // belongs to query v.
    const ProbeResult probed = ProbeCentroids(vectors, quantizers, 1, metric, 0.0f);
    uint64_t disagreeing = 0;
    for (uint64_t v = 0; v < kVectors; ++v) {
      const DenseMatrix<float> alone = Rows({rows[v]});
      const uint32_t code = batch.data[v];
      // Four answers must name one list: assigned in the batch, assigned alone, probed in the
      // batch and probed alone. Which of the near centroids wins is left open. positions holds
      // indexes into centroid_ids, hence the double lookup.
      const bool agrees =
          QuantizeEmbeddings(alone, quantizers, metric).data[0] == code &&
          probed.centroid_ids[probed.positions.data[v]] == code &&
          ProbeCentroids(alone, quantizers, 1, metric, 0.0f).centroid_ids[0] == code;
      // Disagreements are counted instead of failing at the first, so a failure reports how many
      // of the 300 vectors are affected.
      disagreeing += !agrees;
    }
    EXPECT_EQ(disagreeing, 0u);
  }
}

// Centroids 3 and 7 both lie at squared distance 1 from the origin, while the other six are at
// 5000.
TEST(QuantizeEmbeddingsTest, EqualDistancesGoToTheLowerIndex) {
  std::vector<std::vector<float>> centroids(8, std::vector<float>{50.0f, 50.0f});
  centroids[3] = {1.0f, 0.0f};
  centroids[7] = {-1.0f, 0.0f};
  const CodeMatrix codes =
      QuantizeEmbeddings(Rows({{0.0f, 0.0f}}), OneCodebook(centroids), velquin::SquaredEuclidean);
  EXPECT_EQ(codes.data, std::vector<uint32_t>{3});
}

TEST(QuantizeEmbeddingsTest, NonFiniteValuesNeverDrawTheAssignment) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A centroid gone NaN at position 0 must not take every vector; a vector
  // that is not all finite goes to the fixed list 0.
  const Quantizers poisoned = OneCodebook({{nan, nan}, {0, 0}, {10, 10}, {nan, 0}});
  const DenseMatrix<float> vectors =
      Rows({{1, 1}, {9, 9}, {nan, 1}, {11, 10}, {inf, 0}, {0, -inf}, {-1, 0}});
  // (1, 1) is at squared distance 2 from centroid 1 and 162 from centroid 2, so it gets 1, while
  // (9, 9) is the reverse. The three vectors holding NaN or infinity get 0, although centroid 0 is
  // itself NaN.
  const std::vector<uint32_t> expected = {1, 2, 0, 2, 0, 0, 1};
  for (velquin::DistanceMetric metric : {velquin::Euclidean, velquin::SquaredEuclidean}) {
    SCOPED_TRACE(metric);
    EXPECT_EQ(QuantizeEmbeddings(vectors, poisoned, metric).data, expected);
  }
  // Cosine, by direction.
  const Quantizers directions = OneCodebook({{nan, 1}, {1, 0}, {0, 1}});
  EXPECT_EQ(QuantizeEmbeddings(Rows({{0, 3}, {2, 0.1f}, {nan, 0}}), directions, velquin::Cosine).data,
            (std::vector<uint32_t>{2, 1, 0}));
}

// The codebooks have different sizes, 2 and 3, but the same width of 5, half the vector dimension.
// Codes are stored vector by vector: the first vector gives 1, 1 and the second 0, 2, because its
// second half of ones is nearer to the zeros than to the fives.
TEST(QuantizeEmbeddingsTest, EachSubvectorHasItsCode) {
  Quantizers quantizers;
  quantizers.coarse.push_back(QuantizerMatrix{2, Rows({{0, 0, 0, 0, 0}, {9, 9, 9, 9, 9}})});
  quantizers.coarse.push_back(QuantizerMatrix{3, Rows({{5, 5, 5, 5, 5}, {-5, -5, -5, -5, -5}, {0, 0, 0, 0, 0}})});
  const DenseMatrix<float> vectors =
      Rows({{8, 8, 8, 8, 8, -4, -4, -4, -4, -4}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}});
  const CodeMatrix codes = QuantizeEmbeddings(vectors, quantizers, velquin::Euclidean);
  ASSERT_EQ(codes.rows, 2u);
  ASSERT_EQ(codes.cols, 2u);
  EXPECT_EQ(codes.data, (std::vector<uint32_t>{1, 1, 0, 2}));
}

// Each direction appears at two lengths and must get the same code. Centroid length must not count
// either: a bare dot product would give (0.1, 4) to (1, 1) with 4.1 over 4 for (0, 1), but by
// angle (0, 1) is nearer.
TEST(QuantizeEmbeddingsTest, CosineIgnoresLength) {
  const Quantizers quantizers = OneCodebook({{1, 0}, {0, 1}, {1, 1}});
  const CodeMatrix codes =
      QuantizeEmbeddings(Rows({{3, 2.5f}, {6, 5}, {0.1f, 4}, {0.2f, 8}}), quantizers, velquin::Cosine);
  EXPECT_EQ(codes.data, (std::vector<uint32_t>{2, 2, 1, 1}));
}

// The column count comes from the number of codebooks, so it stays 1 with no rows.
TEST(QuantizeEmbeddingsTest, NoVectorsGiveAnEmptyCodeMatrix) {
  const CodeMatrix codes =
      QuantizeEmbeddings(DenseMatrix<float>(0, 2), OneCodebook({{1, 0}}), velquin::Cosine);
  EXPECT_EQ(codes.rows, 0u);
  EXPECT_EQ(codes.cols, 1u);
  EXPECT_TRUE(codes.data.empty());
}

TEST(QuantizeEmbeddingsTest, UnsupportedMetricIsLoggedThenThrown) {
  // The process id in the name keeps test processes running side by side from sharing a log. The
  // file is removed first so that lines left by an earlier process with the same id are not
  // counted.
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("quant-assign-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(log);
  velquin::Logger logger;
  logger.configure("error", true, log.string());
  // Installs the local logger for the whole process and keeps the former pointer. It has to be put
  // back before logger goes out of scope, or later log calls would use a destroyed object.
  velquin::Logger* previous = velquin::current_logger.exchange(&logger);
  // Checked before the shapes: the second call's dimension is not divisible either.
  const Quantizers two_books = [] {
    // Two codebooks of width 1, against which a vector of three values cannot be split evenly.
    Quantizers q = OneCodebook({{1}});
    q.coarse.push_back(q.coarse[0]);
    return q;
  }();
  ExpectThrowWithMessage<std::runtime_error>(
      [&] {
        QuantizeEmbeddings(Rows({{1, 2}}), OneCodebook({{1, 2}}),
                           static_cast<velquin::DistanceMetric>(5));
      },
      "Unsupported distance metric.");
  ExpectThrowWithMessage<std::runtime_error>(
      [&] {
        QuantizeEmbeddings(Rows({{1, 2, 3}}), two_books, static_cast<velquin::DistanceMetric>(3));
      },
      "Unsupported distance metric.");
  velquin::current_logger.store(previous);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The pattern begins at the closing bracket before the level, so the text in front of it on the
  // line is left unchecked.
  const std::string line = "][ERROR] Unsupported distance metric.\n";
  const size_t first = text.str().find(line);
  EXPECT_NE(first, std::string::npos) << text.str();
  // Searching from one past the first match finds only a second line, which proves that both
  // refusals were logged.
  EXPECT_NE(text.str().find(line, first + 1), std::string::npos) << "one line per refusal: " << text.str();
  std::filesystem::remove(log);
}

TEST(QuantizeEmbeddingsTest, BadShapesAreRefusedBeforeAnyWork) {
  const std::string divisible = "Vector dimension must be divisible by the number of subvectors.";
  const DenseMatrix<float> ten(2, 10);
  Quantizers three;
  // Three codebooks against ten columns: 10 % 3 leaves 1, so the vectors cannot be split.
  for (int s = 0; s < 3; ++s) three.coarse.push_back(QuantizerMatrix{1, DenseMatrix<float>(1, 3)});
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { QuantizeEmbeddings(ten, three, velquin::Euclidean); }, divisible);
  // No codebooks at all is reported as not divisible while the vectors have columns; with zero
  // columns, as in the next call, the dimension is reported instead.
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { QuantizeEmbeddings(ten, Quantizers{}, velquin::Euclidean); }, divisible);
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { QuantizeEmbeddings(DenseMatrix<float>(2, 0), Quantizers{}, velquin::Euclidean); },
      "Vector dimension must be at least 1.");

  struct Case {
    const char* name;
    QuantizerMatrix codebook;
    std::string message;
  };
  // The vectors are 3 x 2 in all cases. The counts 3 and -1 disagree with the two stored rows,
  // whereas the last codebook is consistent in itself and is refused only because it is 4 wide.
  const Case cases[] = {
      {"no centroids", QuantizerMatrix{0, DenseMatrix<float>(0, 2)}, "Codebook has no centroids."},
      {"count above data", QuantizerMatrix{3, DenseMatrix<float>(2, 2)},
       "Codebook centroid count does not match its data size"},
      {"negative count", QuantizerMatrix{-1, DenseMatrix<float>(2, 2)},
       "Codebook centroid count does not match its data size"},
      {"other width", QuantizerMatrix{1, DenseMatrix<float>(1, 4)},
       "Codebook dimension does not match the vector dimension"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Quantizers quantizers;
    quantizers.coarse.push_back(tc.codebook);
    ExpectThrowWithMessage<std::invalid_argument>(
        [&] { QuantizeEmbeddings(DenseMatrix<float>(3, 2), quantizers, velquin::Euclidean); },
        tc.message);
  }
}

}  // namespace
}  // namespace velquin_encrypted_index
