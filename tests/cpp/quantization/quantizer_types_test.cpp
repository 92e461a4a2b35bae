/*
 * Checks the shape of a results table built for a number of queries and slots, and the reading of
 * one query's row through a view, including the refusal of an index past the last query.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quantization/quantizer_types.h"

namespace velquin_encrypted_index {
namespace {

TEST(QueryResultsTest, ZeroSlotsPerQuery) {
  const QueryResults results(2, 0);
  EXPECT_EQ(results.num_queries, 2u);
  EXPECT_EQ(results.top_k, 0u);
  EXPECT_EQ(results.ids.rows, 2u);
  EXPECT_EQ(results.ids.cols, 0u);
  EXPECT_EQ(results.distances.rows, 2u);
  EXPECT_EQ(results.distances.cols, 0u);
  EXPECT_EQ(results.counts, (std::vector<uint32_t>{0, 0}));
  ASSERT_EQ(results.metadata.size(), 2u);
  EXPECT_TRUE(results.metadata[0].empty());
  EXPECT_TRUE(results.metadata[1].empty());
}

TEST(QueryResultsTest, PerQueryAccess) {
  QueryResults results(2, 3);
  // With 3 slots per query, flat index 3 is row 1, column 0: the first slot of the second query.
  results.ids.data[3] = std::string("a");
  results.distances.data[3] = 0.5f;
  results.counts[1] = 1;
  results.metadata[1] = {"{}", "", ""};

  const QueryResultView second = results.GetQuery(1);
  ASSERT_EQ(second.ids.size(), 3u);
  EXPECT_EQ(second.ids[0], "a");
  EXPECT_EQ(second.ids[1], "");
  EXPECT_FLOAT_EQ(second.distances[0], 0.5f);
  EXPECT_EQ(second.distances[2], 0.0f);
  EXPECT_EQ(second.count, 1u);
  EXPECT_EQ(second.metadata.size(), 3u);

  try {
    // Two queries make 0 and 1 the valid indices, so 2 is the first one that must be refused.
    results.GetQuery(2);
    FAIL() << "query 2 of 2 was accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Query index is out of bounds");
  }
}

}  // namespace
}  // namespace velquin_encrypted_index
