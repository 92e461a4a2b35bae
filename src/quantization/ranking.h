// Ranking: the exact distance of each query to every candidate of the lists
// it probed, keeping the top_k nearest. Distances are computed candidate by
// candidate in single precision, accumulated in dimension order.
#pragma once

#include <cstdint>
#include <vector>

#include "core/candidate_set.h"
#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"
#include "quantization/float_rows.h"
#include "quantization/quantizer_types.h"

namespace velquin_encrypted_index {

// For each query j < probe.num_queries, the min(top_k, candidates) nearest
// candidates among the groups in row j of probe.positions (group g holds the
// candidates token_indices[g] to token_indices[g + 1] - 1), nearest first;
// ties are broken by id, then by metadata text. item_vectors row i is
// candidate i's vector; candidates.payloads is not read. Metadata texts are
// returned when `include` holds 1. Cosine: 1 - cosine similarity (1 for a zero
// vector); Euclidean: the square root of the squared distance.
//
// With no candidate ids, no queries to rank or no query rows the result is
// QueryResults(probe.num_queries, 0), whatever the metric. Otherwise throws:
// std::runtime_error "Unsupported distance metric."; std::invalid_argument
// "Matching IDs and embeddings have different sizes"; std::invalid_argument
// "Query embedding dimension does not match item embedding"; and
// std::invalid_argument for group offsets, positions, metadata or matrices
// that do not fit together.
//
// Parallel over queries (dynamic, one query per chunk); memory per query is
// bounded by k entries, plus one shared re-laid copy of the item vectors.
QueryResults RankCandidates(const CandidateSet& candidates, const DenseMatrix<float>& item_vectors,
                            const ProbeResult& probe, const DenseMatrix<float>& queries,
                            uint64_t top_k, velquin::DistanceMetric metric,
                            const std::vector<int32_t>& include);

// The same ranking on candidate vectors that are not held in a matrix of
// their own (a query's decrypted payloads, say), so they need not be copied.
QueryResults RankCandidates(const CandidateSet& candidates, FloatRows item_vectors,
                            const ProbeResult& probe, const DenseMatrix<float>& queries,
                            uint64_t top_k, velquin::DistanceMetric metric,
                            const std::vector<int32_t>& include);

namespace quantization_internal {

// For tests: rank with the portable loops even where AVX2 and FMA exist, so
// that the suites run both paths. Takes effect for ranking calls that start
// after it returns.
void ForcePortableRanking(bool force);
// Whether ranking takes the AVX2 path now.
bool RankingUsesAvx2();

}  // namespace quantization_internal

}  // namespace velquin_encrypted_index
