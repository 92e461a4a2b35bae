// The records that cross between the quantizer and the index: codebooks, the
// quantizer, training parameters, list assignments, probe results and ranked
// query results. Plain values; no operation here shares state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index {

// One codebook: centroids.rows = num_centroids, row c is centroid c.
struct QuantizerMatrix {
  // Read as an unsigned 32-bit count by probing and assignment, which use it,
  // not centroids.rows, as the number of centroids.
  int32_t num_centroids = 0;
  DenseMatrix<float> centroids;
};

// The quantizer of a trained index: one coarse codebook per sub-vector (the
// index has exactly one). `secondary` is never filled by training but is kept
// through store and load unchanged.
struct Quantizers {
  std::vector<QuantizerMatrix> coarse;
  std::vector<QuantizerMatrix> secondary;
};

// Parameters of TrainQuantizers.
struct QuantizerParams {
  uint64_t num_subvectors = 1;  // m
  uint64_t num_centroids = 0;   // k per codebook
  uint64_t max_iters = 0;       // mini-batch steps, run exactly
  uint64_t batch_size = 0;      // vectors per step; 0 means 1024
};

// codes(i, s): index of the centroid of codebook s nearest to sub-vector s of
// vector i. With one sub-vector its data is the list id of each vector.
using CodeMatrix = DenseMatrix<uint32_t>;

// The lists a query batch probes.
struct ProbeResult {
  uint64_t num_queries = 0;
  // Ascending, duplicate-free probed centroid indices; retrieval fetches one
  // candidate group per entry, in this order.
  std::vector<uint32_t> centroid_ids;
  // queries x probes; cell (j, t) indexes centroid_ids (and the candidate
  // groups) for the t-th list of query j, nearest first. Every cell is filled.
  DenseMatrix<uint32_t> positions;
};

// One query's slice of QueryResults. Slots at and after `count` are no results.
struct QueryResultView {
  std::span<const std::string> ids;
  std::span<const float> distances;
  const std::vector<std::string>& metadata;  // k texts when requested, else empty
  uint32_t count;
};

// The ranked result of a query batch: top_k slots per query, nearest first.
struct QueryResults {
  uint64_t num_queries = 0;
  uint64_t top_k = 0;
  DenseMatrix<std::string> ids;  // num_queries x top_k; "" in unfilled slots
  DenseMatrix<float> distances;  // num_queries x top_k; 0 in unfilled slots
  std::vector<uint32_t> counts;  // filled slots per query
  std::vector<std::vector<std::string>> metadata;

  QueryResults() = default;
  QueryResults(uint64_t queries, uint64_t k)
      : num_queries(queries),
        top_k(k),
        ids(queries, k),
        distances(queries, k),
        counts(queries, 0),
        metadata(queries) {}

  // Throws std::out_of_range "Query index is out of bounds" for j >= num_queries.
  QueryResultView GetQuery(uint64_t j) const;
};

}  // namespace velquin_encrypted_index
