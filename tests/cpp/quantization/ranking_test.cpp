/*
 * Checks the ranking of candidate vectors against queries: each query names candidate groups, the
 * candidates of those groups are scored under a metric, and the nearest come back in slots ordered
 * by distance and then id. Small helpers build the grouped candidates, their vectors and the probe
 * positions that RankCandidates takes. The two largest tests compare its output with a scalar
 * reference and with the same query ranked alone, down to exact float equality. The others fix
 * small cases by hand: clamping, ties, NaN, zero vectors, metadata and the order in which bad
 * input is refused.
 */
#include "quantization/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quantization/test_support.h"

namespace velquin_encrypted_index {
namespace {

using testing_support::ExpectThrowWithMessage;
using testing_support::Rows;

// Every ranking test runs twice: on the path the CPU picks (AVX2 where it
// has it) and with the portable loops forced, so both stay checked.
class RankCandidatesTest : public testing::TestWithParam<bool> {
 protected:
  // The assertion covers only the forced run: without forcing, whether AVX2 is used depends on the
  // CPU, so there is nothing fixed to check.
  void SetUp() override {
    quantization_internal::ForcePortableRanking(GetParam());
    if (GetParam()) {
      ASSERT_FALSE(quantization_internal::RankingUsesAvx2());
    }
  }
  // The switch is set through a free function and not held by the fixture, so it is put back here;
  // otherwise a test that runs later could still be on the portable path.
  void TearDown() override { quantization_internal::ForcePortableRanking(false); }
};

// Bool() yields false and true, and the parameter is passed straight to ForcePortableRanking, so
// true is the portable run. The suffix tells in the test name which path failed.
INSTANTIATE_TEST_SUITE_P(Paths, RankCandidatesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Portable" : "Native";
                         });

// Candidates in groups: `groups[g]` holds the rows of group g.
struct Fixture {
  // Row i of vectors belongs to item_ids[i] and metadata[i]. Group g covers the candidates from
  // token_indices[g] up to, but not including, token_indices[g + 1].
  CandidateSet candidates;
  DenseMatrix<float> vectors;
};

// Lays the groups end to end and records where each one ends. Groups of 1 and 2 candidates give
// token_indices {0, 1, 3}; an empty group repeats the previous offset. Every vector must have d
// components, since the flat data is cut into rows of that length.
Fixture Grouped(const std::vector<std::vector<std::pair<std::string, std::vector<float>>>>& groups,
                uint64_t d) {
  Fixture f;
  std::vector<float> data;
  f.candidates.token_indices.push_back(0);
  for (const auto& group : groups) {
    for (const auto& [id, vector] : group) {
      f.candidates.item_ids.push_back(id);
      f.candidates.metadata.push_back("{\"id\":\"" + id + "\"}");
      data.insert(data.end(), vector.begin(), vector.end());
    }
    f.candidates.token_indices.push_back(f.candidates.item_ids.size());
  }
  f.vectors = DenseMatrix<float>(std::move(data), d);
  // Without candidates there is no data to derive rows from, so the shape is given outright: 0
  // rows, still of dimension d.
  if (f.candidates.item_ids.empty()) f.vectors = DenseMatrix<float>(0, d);
  return f;
}

// Each row lists the groups one query reads. All rows must be as long as the first, which sets the
// column count; the flat data replaces the matrix's own storage, so a row of another length would
// shift the rows after it.
ProbeResult Probe(const std::vector<std::vector<uint32_t>>& rows) {
  ProbeResult p;
  p.num_queries = rows.size();
  std::vector<uint32_t> data;
  for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
  p.positions = DenseMatrix<uint32_t>(rows.size(), rows.empty() ? 0 : rows.front().size());
  p.positions.data = data;
  return p;
}

// Keeps only the first count slots, so the blank ids of unfilled slots do not show up in
// comparisons.
std::vector<std::string> Ids(const QueryResults& r, uint64_t j) {
  const QueryResultView v = r.GetQuery(j);
  return std::vector<std::string>(v.ids.begin(), v.ids.begin() + v.count);
}

// The definitions, one candidate at a time in dimension order.
float ReferenceDistance(velquin::DistanceMetric metric, const float* q, const float* x, uint64_t d) {
  // fma rounds once per step where a separate multiply and add round twice. The test compares for
  // exact equality, so this form and the order of the operations are part of the expected result.
  if (metric == velquin::Cosine) {
    float dot = 0, xx = 0, qq = 0;
    for (uint64_t i = 0; i < d; ++i) {
      dot = std::fma(q[i], x[i], dot);
      xx = std::fma(x[i], x[i], xx);
      qq = std::fma(q[i], q[i], qq);
    }
    const float den = std::sqrt(qq) * std::sqrt(xx);
    // A zero vector on either side makes the denominator 0; the distance is then defined as 1
    // instead of the NaN that 0 / 0 would give.
    return den != 0.0f ? 1.0f - dot / den : 1.0f;
  }
  // Euclidean and squared Euclidean share this squared sum. The root is left to the caller, which
  // takes it after sorting; the order is the same either way because the root is monotonic.
  float sum = 0;
  for (uint64_t i = 0; i < d; ++i) {
    const float diff = q[i] - x[i];
    sum = sum + diff * diff;
  }
  return sum;
}

TEST_P(RankCandidatesTest, MatchesScalarReferenceBitForBit) {
  // Groups that start and end off any 8-candidate boundary, one of them empty;
  // an odd dimension and one of whole 8-component runs.
  for (const uint64_t d : {uint64_t{37}, uint64_t{16}}) {
    SCOPED_TRACE(d);
    // The groups start at offsets 0, 13, 13, 14, 78, 85 and 175 and end at 204, so only the start
    // at 0 falls on a multiple of 8.
    const std::vector<uint64_t> sizes = {13, 0, 1, 64, 7, 90, 29};
    std::mt19937 rng(21);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<std::vector<std::pair<std::string, std::vector<float>>>> groups;
    int next = 0;
    for (uint64_t size : sizes) {
      groups.emplace_back();
      for (uint64_t i = 0; i < size; ++i) {
        std::vector<float> v(d);
        for (float& x : v) x = value(rng);
        groups.back().emplace_back("id" + std::to_string(next++), v);
      }
    }
    const Fixture f = Grouped(groups, d);
    std::vector<std::vector<float>> query_rows(5, std::vector<float>(d));
    for (auto& q : query_rows) for (float& x : q) x = value(rng);
    const DenseMatrix<float> queries = Rows(query_rows);
    // The probes mix cases: query 2 names group 5 twice, so its candidates count twice in the
    // reference as well, and query 4 reaches a single candidate (group 2 holds one, group 1 none),
    // far fewer than the 10 slots asked for.
    const ProbeResult probe = Probe({{0, 3, 5}, {1, 2, 6}, {5, 5, 0}, {6, 4, 3}, {2, 1, 1}});

    for (velquin::DistanceMetric metric : {velquin::Cosine, velquin::Euclidean, velquin::SquaredEuclidean}) {
      SCOPED_TRACE(metric);
      const uint64_t top_k = 10;
      const QueryResults results = RankCandidates(f.candidates, f.vectors, probe, queries, top_k, metric, {0});
      // The 204 candidates exceed the 10 slots, so top_k is not clamped here, even though query 4
      // fills only one slot.
      ASSERT_EQ(results.top_k, top_k);
      for (uint64_t j = 0; j < probe.num_queries; ++j) {
        std::vector<std::pair<float, std::string>> expected;
        for (uint64_t t = 0; t < probe.positions.cols; ++t) {
          const uint32_t g = probe.positions.row(j)[t];
          for (uint64_t i = f.candidates.token_indices[g]; i < f.candidates.token_indices[g + 1]; ++i) {
            expected.emplace_back(ReferenceDistance(metric, queries.row(j), f.vectors.row(i), d),
                                  f.candidates.item_ids[i]);
          }
        }
        // Pairs compare by distance first and by id second, which is the order the results must
        // have.
        std::sort(expected.begin(), expected.end());
        expected.resize(std::min<uint64_t>(expected.size(), top_k));
        // Ranked with the others (candidates scanned several times, re-laid)
        // and alone (each scanned about once, read in place).
        std::vector<std::vector<uint32_t>> alone_position(1);
        for (uint64_t t = 0; t < probe.positions.cols; ++t) {
          alone_position[0].push_back(probe.positions.row(j)[t]);
        }
        const QueryResults alone = RankCandidates(f.candidates, f.vectors, Probe(alone_position),
                                                  Rows({query_rows[j]}), top_k, metric, {0});
        for (const QueryResultView v : {results.GetQuery(j), alone.GetQuery(0)}) {
          ASSERT_EQ(v.count, expected.size()) << "query " << j;
          for (uint64_t s = 0; s < expected.size(); ++s) {
            // The reference list holds squared sums for Euclidean, so the root is applied here,
            // once, to the value that was ranked.
            const float want =
                metric == velquin::Euclidean ? std::sqrt(expected[s].first) : expected[s].first;
            EXPECT_EQ(v.ids[s], expected[s].second) << "query " << j << " slot " << s;
            // Deliberately an exact comparison, not a tolerance: both paths must round just as the
            // reference does.
            EXPECT_EQ(v.distances[s], want) << "query " << j << " slot " << s;
          }
        }
      }
    }
  }
}

// A large batch whose queries share their lists takes its distances list by
// list for blocks of queries; every query must still come out exactly as when
// ranked alone, ties at the last slot included (many candidates share a
// vector, so which tied one stays depends on the scan order).
TEST_P(RankCandidatesTest, ABatchSharingItsListsRanksEachQueryAsAlone) {
  const uint64_t d = 37;
  std::mt19937 rng(5);
  std::normal_distribution<float> value(0.0f, 1.0f);
  // 736 candidates draw from only 12 vectors, so each vector is shared by about 61 candidates, and
  // equal distances are common even for queries that do not sit on a shared vector.
  std::vector<std::vector<float>> shared(12, std::vector<float>(d));
  for (auto& v : shared) for (float& x : v) x = value(rng);
  std::vector<std::vector<std::pair<std::string, std::vector<float>>>> groups;
  int next = 0;
  for (uint64_t size : {97, 130, 3, 0, 250, 61, 118, 77}) {
    groups.emplace_back();
    for (uint64_t i = 0; i < size; ++i) {
      // 7919 and 1000 have no common factor, so the 736 ids are all different, yet they do not
      // follow the scan order: the first three are c0, c919 and c838. A mix-up between order of id
      // and order of scan would therefore show.
      groups.back().emplace_back("c" + std::to_string((next++ * 7919) % 1000),
                                 shared[rng() % shared.size()]);
    }
  }
  const Fixture f = Grouped(groups, d);
  std::vector<std::vector<float>> query_rows(300, std::vector<float>(d));
  std::vector<std::vector<uint32_t>> positions;
  for (uint64_t j = 0; j < query_rows.size(); ++j) {
    // Some queries sit on a shared vector, so that their nearest ones tie.
    if (j % 3 == 0) {
      query_rows[j] = shared[j % shared.size()];
    } else {
      for (float& x : query_rows[j]) x = value(rng);
    }
    // The lists are drawn independently, so a query may name one list several times, or list 3,
    // which is empty.
    positions.push_back({static_cast<uint32_t>(rng() % 8), static_cast<uint32_t>(rng() % 8),
                         static_cast<uint32_t>(rng() % 8), static_cast<uint32_t>(rng() % 8)});
  }
  const DenseMatrix<float> queries = Rows(query_rows);
  for (velquin::DistanceMetric metric : {velquin::Cosine, velquin::Euclidean, velquin::SquaredEuclidean}) {
    SCOPED_TRACE(metric);
    const QueryResults batch = RankCandidates(f.candidates, f.vectors, Probe(positions), queries, 5,
                                              metric, {0, 1});
    // The expected result is the single-query ranking and not a sorted reference: a full sort
    // would pick the smallest ids among candidates tied at the last slot, while the ranking keeps
    // those scanned first.
    for (uint64_t j = 0; j < query_rows.size(); ++j) {
      const QueryResults alone = RankCandidates(f.candidates, f.vectors, Probe({positions[j]}),
                                                Rows({query_rows[j]}), 5, metric, {0, 1});
      const QueryResultView want = alone.GetQuery(0);
      const QueryResultView got = batch.GetQuery(j);
      ASSERT_EQ(got.count, want.count) << "query " << j;
      for (uint32_t s = 0; s < want.count; ++s) {
        ASSERT_EQ(got.ids[s], want.ids[s]) << "query " << j << " slot " << s;
        ASSERT_EQ(got.distances[s], want.distances[s]) << "query " << j << " slot " << s;
        ASSERT_EQ(got.metadata[s], want.metadata[s]) << "query " << j << " slot " << s;
      }
    }
  }
}

// With 3 candidates in all, 100 slots shrink to 3 for both queries. Query 0 sees only group 0 and
// fills one slot; query 1 fills two, with squared distances 2 * 2 = 4 and 3 * 3 = 9. The slots
// past each count keep an empty id and distance 0, so counts must be read to tell them from real
// entries.
TEST_P(RankCandidatesTest, SlotsAreClampedToTheCandidatesAndCountedPerQuery) {
  const Fixture f = Grouped({{{"a", {1, 0}}}, {{"b", {2, 0}}, {"c", {3, 0}}}}, 2);
  const ProbeResult probe = Probe({{0}, {1}});
  const QueryResults r = RankCandidates(f.candidates, f.vectors, probe, Rows({{0, 0}, {0, 0}}), 100,
                                        velquin::SquaredEuclidean, {});
  EXPECT_EQ(r.top_k, 3u);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(r.ids.data, (std::vector<std::string>{"a", "", "", "b", "c", ""}));
  EXPECT_EQ(r.distances.data, (std::vector<float>{1, 0, 0, 4, 9, 0}));
}

// 2^32 + 1 cut to 32 bits would be 1 and return only "a". Clamping has to happen on the full
// 64-bit value to give all 3 candidates.
TEST_P(RankCandidatesTest, TopKIsNotCutTo32Bits) {
  const Fixture f = Grouped({{{"a", {1}}, {"b", {2}}, {"c", {3}}}}, 1);
  const QueryResults r = RankCandidates(f.candidates, f.vectors, Probe({{0}}), Rows({{0}}),
                                        (uint64_t{1} << 32) + 1, velquin::Euclidean, {});
  EXPECT_EQ(r.top_k, 3u);
  EXPECT_EQ(Ids(r, 0), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_P(RankCandidatesTest, TiesFollowTheEntryOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<float>>> scanned;
    uint64_t top_k;
    std::vector<std::string> ids;
    std::vector<float> distances;
  };
  // The query is the origin, so each distance is the squared length of the vector. In the second
  // case x and y fill both slots at distance 1; a also has 1 and stays out despite its smaller id.
  // In the third, b and a fill the slots at 2, then z at 1 removes b, the greater id of the two
  // tied entries.
  const Case cases[] = {
      {"equal distances come out by id", {{"b", {1, 0}}, {"a", {0, 1}}, {"c", {-1, 0}}}, 3,
       {"a", "b", "c"}, {1, 1, 1}},
      {"an equal distance does not enter a full heap", {{"x", {1, 0}}, {"y", {0, 1}}, {"a", {-1, 0}}}, 2,
       {"x", "y"}, {1, 1}},
      {"a nearer candidate evicts the greatest id", {{"b", {1, 1}}, {"a", {-1, 1}}, {"z", {1, 0}}}, 2,
       {"z", "a"}, {1, 2}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Fixture f = Grouped({tc.scanned}, 2);
    const QueryResults r = RankCandidates(f.candidates, f.vectors, Probe({{0}}), Rows({{0, 0}}), tc.top_k,
                                          velquin::SquaredEuclidean, {});
    EXPECT_EQ(Ids(r, 0), tc.ids);
    const QueryResultView v = r.GetQuery(0);
    EXPECT_EQ(std::vector<float>(v.distances.begin(), v.distances.begin() + v.count), tc.distances);
  }
}

// The squared distances are 27.8125 for p, 2.8125 for q and 6.0625 for r, so both metrics must
// give the order q, r, p. The reported Euclidean values must be exactly the roots of the squared
// ones.
TEST_P(RankCandidatesTest, EuclideanIsTheRootOfSquaredEuclidean) {
  const Fixture f = Grouped({{{"p", {3, 4}}, {"q", {1, 1}}, {"r", {-2, 0.5f}}}}, 2);
  const DenseMatrix<float> query = Rows({{0.25f, -0.5f}});
  const QueryResults squared =
      RankCandidates(f.candidates, f.vectors, Probe({{0}}), query, 3, velquin::SquaredEuclidean, {});
  const QueryResults plain =
      RankCandidates(f.candidates, f.vectors, Probe({{0}}), query, 3, velquin::Euclidean, {});
  EXPECT_EQ(squared.ids.data, plain.ids.data);
  for (uint64_t s = 0; s < 3; ++s) {
    EXPECT_EQ(plain.distances.data[s], std::sqrt(squared.distances.data[s]));
  }
}

// A zero query puts every candidate at distance 1. The scan runs d, b, c, a: the first two fill
// the slots, and c and a only tie, so they do not get in. The kept pair then comes out by id,
// hence b before d.
TEST_P(RankCandidatesTest, ZeroQueryUnderCosineKeepsTheFirstScanned) {
  const Fixture f = Grouped({{{"d", {1, 2}}, {"b", {3, 1}}}, {{"c", {0, 1}}, {"a", {5, 5}}}}, 2);
  const QueryResults r =
      RankCandidates(f.candidates, f.vectors, Probe({{0, 1}}), Rows({{0, 0}}), 2, velquin::Cosine, {});
  EXPECT_EQ(Ids(r, 0), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(r.distances.data, (std::vector<float>{1, 1}));
}

TEST_P(RankCandidatesTest, StaleEntryOfADeletedItemIsRankedLikeAnyOther) {
  // The first entry has an empty id and a zero vector. For the query (3, 4) it lies at 9 + 16 = 25
  // squared and 5 plain, and at 1 under cosine because its norm is 0.
  const Fixture f = Grouped({{{"", {0, 0}}, {"far", {30, 40}}}}, 2);
  CandidateSet candidates = f.candidates;
  candidates.metadata[0] = "";  // retrieval gives the stale entry empty metadata
  const DenseMatrix<float> query = Rows({{3, 4}});
  struct Case {
    velquin::DistanceMetric metric;
    float stale_distance;
  };
  for (const Case& tc : {Case{velquin::Cosine, 1.0f}, Case{velquin::Euclidean, 5.0f},
                         Case{velquin::SquaredEuclidean, 25.0f}}) {
    SCOPED_TRACE(tc.metric);
    const QueryResults r = RankCandidates(candidates, f.vectors, Probe({{0}}), query, 2, tc.metric, {1});
    ASSERT_EQ(r.counts[0], 2u);
    // The stale entry's place depends on the metric: far points the same way as the query, so it
    // comes first under cosine, while under the other two the stale entry is nearer. Both slots
    // are known to be filled, so an empty id here is the stale entry and not an unused slot.
    const auto slot = std::find(r.ids.data.begin(), r.ids.data.end(), "") - r.ids.data.begin();
    // find returns the end, giving 2, when no empty id is present; the test must stop before
    // indexing with that.
    ASSERT_LT(slot, 2);
    EXPECT_EQ(r.distances.data[slot], tc.stale_distance);
    EXPECT_EQ(r.metadata[0][slot], "");
  }
}

TEST_P(RankCandidatesTest, MetadataOnlyWhenRequested) {
  const Fixture f = Grouped({{{"a", {1}}}, {{"b", {2}}}}, 1);
  const ProbeResult probe = Probe({{0}, {1}});
  const DenseMatrix<float> queries = Rows({{0}, {0}});
  // When metadata is not asked for, a query's metadata row has no elements at all, rather than one
  // blank text per slot.
  const QueryResults without = RankCandidates(f.candidates, f.vectors, Probe({{0, 1}, {1, 0}}), queries, 2,
                                              velquin::Euclidean, {0});
  EXPECT_TRUE(without.metadata[0].empty());
  EXPECT_TRUE(without.metadata[1].empty());

  // Two slots, one filled per query: the unfilled slot has an empty text.
  const QueryResults with = RankCandidates(f.candidates, f.vectors, probe, queries, 2, velquin::Euclidean, {1});
  EXPECT_EQ(with.metadata[0], (std::vector<std::string>{"{\"id\":\"a\"}", ""}));
  EXPECT_EQ(with.metadata[1], (std::vector<std::string>{"{\"id\":\"b\"}", ""}));
}

TEST_P(RankCandidatesTest, NanDistancesNeverDisplaceNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ordered comparisons with NaN are false, so a plain less-than test could never replace a NaN
  // once it held a slot. Here n1 arrives while slots are still free and must later make way for b,
  // and n2 must not push out a.
  const Fixture f = Grouped({{{"n1", {nan}}, {"a", {5}}, {"n2", {nan}}, {"b", {1}}}}, 1);
  const QueryResults r =
      RankCandidates(f.candidates, f.vectors, Probe({{0}}), Rows({{0}}), 2, velquin::SquaredEuclidean, {});
  EXPECT_EQ(Ids(r, 0), (std::vector<std::string>{"b", "a"}));
}

TEST_P(RankCandidatesTest, NothingToRankGivesEmptyResultsWhateverTheMetric) {
  const auto bad_metric = static_cast<velquin::DistanceMetric>(7);
  // One group without candidates, so the probed position 0 is valid but reaches nothing. The
  // unsupported metric raises no error in that case, and both queries still get a row with count
  // 0.
  const Fixture none = Grouped({{}}, 2);
  const QueryResults r = RankCandidates(none.candidates, none.vectors, Probe({{0}, {0}}),
                                        Rows({{1, 2}, {3, 4}}), 10, bad_metric, {1});
  EXPECT_EQ(r.num_queries, 2u);
  EXPECT_EQ(r.top_k, 0u);
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{0, 0}));

  // The opposite case: a candidate exists, but no slots are asked for.
  const Fixture one = Grouped({{{"a", {1, 1}}}}, 2);
  const QueryResults zero_k = RankCandidates(one.candidates, one.vectors, Probe({{0}}), Rows({{1, 2}}), 0,
                                             velquin::Euclidean, {1});
  EXPECT_EQ(zero_k.top_k, 0u);
  EXPECT_EQ(zero_k.counts, std::vector<uint32_t>{0});
  EXPECT_EQ(zero_k.ids.cols, 0u);
}

TEST_P(RankCandidatesTest, RefusalsComeInOrder) {
  const Fixture f = Grouped({{{"a", {1, 1}}, {"b", {2, 2}}, {"c", {3, 3}}, {"d", {4, 4}}, {"e", {5, 5}}}}, 2);
  const ProbeResult probe = Probe({{0}});
  const DenseMatrix<float> query = Rows({{0, 0}});
  const auto bad_metric = static_cast<velquin::DistanceMetric>(3);
  // Four rows for five ids, and 3 components against the query's 2. Together with the bad metric
  // the first call is wrong in three ways, the second in two, and the third only in the dimension,
  // so each message shows which check comes first.
  DenseMatrix<float> four_rows = Rows({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});

  ExpectThrowWithMessage<std::runtime_error>(
      [&] { RankCandidates(f.candidates, four_rows, probe, query, 2, bad_metric, {}); },
      "Unsupported distance metric.");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { RankCandidates(f.candidates, four_rows, probe, query, 2, velquin::Cosine, {}); },
      "Matching IDs and embeddings have different sizes");
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { RankCandidates(f.candidates, f.vectors, probe, Rows({{0, 0, 0}}), 2, velquin::Cosine, {}); },
      "Query embedding dimension does not match item embedding");
  // Vectors read in place must lie wholly in what their holder has.
  const FloatRows short_rows{f.vectors.data.data(), f.vectors.rows, f.vectors.cols,
                             f.vectors.data.size() - 1};
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { RankCandidates(f.candidates, short_rows, probe, query, 2, velquin::Cosine, {}); },
      "Item vectors data size does not match its dimensions");
  // The same pointer and shape with the full size of 10 values: a borrowed view must rank exactly
  // like the matrix that owns the data.
  const FloatRows whole_rows{f.vectors.data.data(), f.vectors.rows, f.vectors.cols,
                             f.vectors.data.size()};
  EXPECT_EQ(RankCandidates(f.candidates, whole_rows, probe, query, 2, velquin::Cosine, {}).ids.data,
            RankCandidates(f.candidates, f.vectors, probe, query, 2, velquin::Cosine, {}).ids.data);

  // The offsets are {0, 5}, so only group 0 exists; group 1 would need a third offset.
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { RankCandidates(f.candidates, f.vectors, Probe({{1}}), query, 2, velquin::Cosine, {}); },
      "Probe position names no candidate group");
  CandidateSet backwards = f.candidates;
  // These offsets do ascend, but the last one claims 6 candidates where there are 5, so a scan
  // would run past the end.
  backwards.token_indices = {0, 6};
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { RankCandidates(backwards, f.vectors, probe, query, 2, velquin::Cosine, {}); },
      "Candidate group offsets are not ascending within the candidates");
  CandidateSet no_metadata = f.candidates;
  no_metadata.metadata.clear();
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { RankCandidates(no_metadata, f.vectors, probe, query, 2, velquin::Cosine, {1}); },
      "Candidate metadata does not match the candidate ids");
  // Missing metadata matters only when it is requested; the same candidates rank normally without
  // it.
  EXPECT_NO_THROW(RankCandidates(no_metadata, f.vectors, probe, query, 2, velquin::Cosine, {0}));
  ProbeResult too_many = probe;
  // The probe now claims two queries while the query matrix has one row, so ranking the second
  // would read past its end.
  too_many.num_queries = 2;
  ExpectThrowWithMessage<std::invalid_argument>(
      [&] { RankCandidates(f.candidates, f.vectors, too_many, query, 2, velquin::Cosine, {}); },
      "Fewer query rows than queries to rank");
}

}  // namespace
}  // namespace velquin_encrypted_index
