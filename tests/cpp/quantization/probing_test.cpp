/*
 * Checks which centroid lists ProbeCentroids selects for a batch of queries. The result has two
 * linked parts: centroid_ids, the ascending union of the lists chosen by all queries, and
 * positions, a row per query of indexes into that union, nearest first. Greedy widening lets a
 * query also probe lists that other queries brought into the union. The tests fix this with
 * hand-computed cases on a line of centroids, an exact reference on a large batch, and a series of
 * refused inputs.
 */
#include "quantization/probing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "quantization/test_support.h"

namespace velquin_encrypted_index {
namespace {

using testing_support::ExpectThrowWithMessage;
using testing_support::OneCodebook;
using testing_support::Rows;

// Ten centroids on a line, 10 apart: (0, 0), (10, 0), ..., (90, 0).
Quantizers Line() {
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({10.0f * i, 0.0f});
  return OneCodebook(rows);
}

// Nearest first: (9, 0) -> 1, 0, 2, 3, ...; (61, 0) -> 6, 7, 5, 4, ...
const std::vector<float> kNearOne = {9.0f, 0.0f};
const std::vector<float> kNearSix = {61.0f, 0.0f};
const std::vector<float> kAlsoNearOne = {11.0f, 0.0f};  // 1, 2, 0, 3, ...

// positions is flattened query by query, with probes entries for each query, and its values index
// centroid_ids. They are not centroid numbers themselves.
struct GreedyCase {
  const char* name;
  std::vector<std::vector<float>> queries;
  uint64_t n_probes;
  float greedy;
  std::vector<uint32_t> centroid_ids;
  uint64_t probes;  // columns of positions
  std::vector<uint32_t> positions;
};

// In the two-query cases the queries pick 1, 0, 2 and 6, 7, 5, so the union is 0, 1, 2, 5, 6, 7
// and centroid 6 sits at position 4. Plain rows are 1, 0, 2 and 4, 5, 3. With greedy 1 the width
// doubles to 6, capped by the union size, and the second query goes on with 2, 1, 0.
TEST(ProbeCentroidsTest, GreedyWideningCases) {
  std::vector<uint32_t> all(10);
  std::iota(all.begin(), all.end(), 0u);
  const GreedyCase cases[] = {
      {"one query, plain", {kNearOne}, 3, 0.0f, {0, 1, 2}, 3, {1, 0, 2}},
      {"one query, greedy probes the same", {kNearOne}, 3, 1.0f, {0, 1, 2}, 3, {1, 0, 2}},
      {"two queries, plain", {kNearOne, kNearSix}, 3, 0.0f, {0, 1, 2, 5, 6, 7}, 3,
       {1, 0, 2, 4, 5, 3}},
      {"two queries, greedy orders the whole union", {kNearOne, kNearSix}, 3, 1.0f,
       {0, 1, 2, 5, 6, 7}, 6, {1, 0, 2, 3, 4, 5, 4, 5, 3, 2, 1, 0}},
      {"same three lists, greedy is bounded by the union", {kNearOne, kAlsoNearOne}, 3, 1.0f,
       {0, 1, 2}, 3, {1, 0, 2, 1, 2, 0}},
      {"all lists, plain", {kNearSix}, 10, 0.0f, all, 10, {6, 7, 5, 8, 4, 9, 3, 2, 1, 0}},
      {"more than all lists, greedy", {kNearSix}, 15, 1.0f, all, 10,
       {6, 7, 5, 8, 4, 9, 3, 2, 1, 0}},
      {"no probes", {kNearOne, kNearSix}, 0, 1.0f, {}, 0, {}},
      {"positions index the union", {{41.0f, 0.0f}, {89.0f, 0.0f}}, 1, 0.0f, {4, 9}, 1, {0, 1}},
  };
  for (const GreedyCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both metrics rank centroids alike, so one expected table serves for both.
    for (velquin::DistanceMetric metric : {velquin::Euclidean, velquin::SquaredEuclidean}) {
      const ProbeResult probe =
          ProbeCentroids(Rows(tc.queries), Line(), tc.n_probes, metric, tc.greedy);
      EXPECT_EQ(probe.num_queries, tc.queries.size());
      EXPECT_EQ(probe.centroid_ids, tc.centroid_ids);
      EXPECT_EQ(probe.positions.rows, tc.queries.size());
      EXPECT_EQ(probe.positions.cols, tc.probes);
      EXPECT_EQ(probe.positions.data, tc.positions);
    }
  }
}

// The first query is far longer than any centroid but points almost along (1, 0). Centroid 2 is
// chosen by no query and so is absent from the union.
TEST(ProbeCentroidsTest, CosinePicksByDirection) {
  const Quantizers q = OneCodebook({{1, 0}, {0, 1}, {-1, 0}});
  const ProbeResult probe = ProbeCentroids(Rows({{100, 1}, {0.1f, 0.3f}}), q, 1, velquin::Cosine, 0);
  EXPECT_EQ(probe.centroid_ids, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(probe.positions.data, (std::vector<uint32_t>{0, 1}));
}

// An empty codebook is a valid state when probing, unlike in QuantizeEmbeddings, which refuses it.
// The result keeps one row per query, each with no columns.
TEST(ProbeCentroidsTest, NoCentroidsLeftProbesNothing) {
  Quantizers empty;
  empty.coarse.push_back(QuantizerMatrix{0, DenseMatrix<float>(0, 2)});
  const ProbeResult probe = ProbeCentroids(Rows({kNearOne, kNearSix}), empty, 3, velquin::Euclidean, 1);
  EXPECT_TRUE(probe.centroid_ids.empty());
  EXPECT_EQ(probe.positions.rows, 2u);
  EXPECT_EQ(probe.positions.cols, 0u);
}

TEST(ProbeCentroidsTest, LargeBatchesAreBlockedWithoutChangingResults) {
  // 2,100 queries x 4,096 centroids exceeds one block of distances. Integer
  // coordinates keep every distance exact, so the reference below is exact.
  std::mt19937 rng(5);
  // Differences are at most 600 per coordinate, so a squared distance is at most 3 x 360,000 =
  // 1,080,000, below the 2^24 up to which float holds integers exactly.
  std::uniform_int_distribution<int> coordinate(-300, 300);
  std::vector<std::vector<float>> centroids(4096), queries(2100);
  for (auto& c : centroids) c = {float(coordinate(rng)), float(coordinate(rng)), float(coordinate(rng))};
  for (auto& q : queries) q = {float(coordinate(rng)), float(coordinate(rng)), float(coordinate(rng))};
  const uint64_t a = 4;
  for (float greedy : {0.0f, 1.0f}) {
    const ProbeResult probe =
        ProbeCentroids(Rows(queries), OneCodebook(centroids), a, velquin::SquaredEuclidean, greedy);
    ASSERT_EQ(probe.positions.rows, queries.size());
    std::vector<uint32_t> order(centroids.size());
    std::vector<double> distance(centroids.size());
    for (uint64_t j = 0; j < queries.size(); ++j) {
      for (uint64_t c = 0; c < centroids.size(); ++c) {
        distance[c] = 0;
        for (int i = 0; i < 3; ++i) {
          const double diff = double(queries[j][i]) - centroids[c][i];
          distance[c] += diff * diff;
        }
      }
      std::iota(order.begin(), order.end(), 0u);
      // Sorts only the first a entries. Breaking equal distances by the lower id leaves a single
      // valid order, which the exact comparison below relies on.
      std::partial_sort(order.begin(), order.begin() + a, order.end(), [&](uint32_t x, uint32_t y) {
        return distance[x] < distance[y] || (distance[x] == distance[y] && x < y);
      });
      // Its own a nearest come first, nearest first, in both modes.
      for (uint64_t t = 0; t < a; ++t) {
        // Goes from position to centroid number before comparing, because the reference ranks
        // centroids and knows nothing of the union.
        ASSERT_EQ(probe.centroid_ids[probe.positions.row(j)[t]], order[t])
            << "query " << j << " probe " << t << " greedy " << greedy;
      }
    }
    // Greedy 1 doubles the width from 4 to 8. The union of 2,100 queries' lists is far larger than
    // that, so it does not limit the width here.
    EXPECT_EQ(probe.positions.cols, greedy == 0.0f ? a : 2 * a);
  }
}

// Inputs with several faults show the order: an empty query set with a bad metric reports the
// metric, and the same set with a valid metric reports the missing queries.
TEST(ProbeCentroidsTest, RefusalsComeInOrder) {
  const auto bad_metric = static_cast<velquin::DistanceMetric>(3);
  const DenseMatrix<float> none(0, 2);
  ExpectThrowWithMessage<std::runtime_error>(
      [&] { ProbeCentroids(none, Line(), 1, bad_metric, 0); }, "Unsupported distance metric.");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { ProbeCentroids(none, Line(), 1, velquin::Cosine, 0); }, "No query embeddings provided.");
  // A width of zero also differs from the codebook's width of 2, but the dimension itself is
  // reported.
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { ProbeCentroids(DenseMatrix<float>(2, 0), Line(), 1, velquin::Cosine, 0); },
      "Vector dimension must be at least 1.");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { ProbeCentroids(Rows({kNearOne}), Quantizers{}, 1, velquin::Cosine, 0); },
      "Quantizer has no coarse codebook.");

  // Claims eleven centroids over ten stored rows, which would lead to reading past the data if the
  // count were believed.
  Quantizers overstated = Line();
  overstated.coarse[0].num_centroids = 11;
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { ProbeCentroids(Rows({kNearOne}), overstated, 1, velquin::Euclidean, 0); },
      "Codebook centroid count does not match its data size");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { ProbeCentroids(Rows({{1.0f, 2.0f, 3.0f}}), Line(), 1, velquin::Euclidean, 0); },
      "Codebook dimension does not match the vector dimension");
}

}  // namespace
}  // namespace velquin_encrypted_index
