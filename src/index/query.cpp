// EncryptedIndex::Query: exhaustive search before training, IVF search after.
#include <stdexcept>
#include <utility>

#include "core/encrypted_index_core.h"
#include "index/encrypted_index.h"
#include "quantization/finite_values.h"
#include "quantization/probing.h"
#include "quantization/ranking.h"
#include "foundation/thread_team.h"
#include "telemetry/error_reporting_scope.h"
#include "telemetry/stderr_line.h"

namespace velquin {

using internal::RunGuarded;
using velquin_encrypted_index::ProbeResult;

namespace {

// The comparison is strict, so exactly this many entries do not warn yet.
constexpr uint64_t kUntrainedWarningEntries = 50000;

// The result reads the payload bytes as float rows, so the candidates must stay alive and
// unchanged until ranking is done.
velquin_encrypted_index::FloatRows PayloadsAsVectors(const CandidateSet& candidates) {
  return velquin_encrypted_index::PayloadRows(candidates.payloads, "Candidate payloads");
}

}  // namespace

QueryResults EncryptedIndex::Query(const DenseMatrix<float>& queries, const QueryParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ThreadCountScope threads(CallThreads());
  return RunGuarded("Query", telemetry_.get(), [&] {
    Log(INFO, "Query");
    if (queries.rows == 0) throw std::invalid_argument("Query vectors cannot be empty.");
    RequireConnection<std::runtime_error>(CRITICAL);
    if (queries.data.size() != queries.rows * queries.cols) {
      const char* text = "Data size must be a multiple of the number of columns";
      Log(ERROR, text);
      throw std::invalid_argument(text);
    }
    if (auto text = velquin_encrypted_index::NonFiniteRowMessage(queries, "query vector")) {
      Log(ERROR, *text);
      throw std::invalid_argument(*text);
    }
    // The version before anything else is read: a training that starts after
    // this point changes it, and the check after retrieval sees that.
    const uint64_t counted = CountedEntries();
    const uint64_t map_version = core_->map_version;
    // Before the dimension checks: another holder may have fixed the dimension.
    SyncTrainingStatusAndQuantizers();

    const uint64_t dimension = index_config_->dimension();
    if (dimension == 0) {
      const char* text =
          "Index dimension is not set. Please upsert vectors first to auto-detect dimension.";
      Log(ERROR, text);
      throw std::runtime_error(text);
    }
    if (queries.cols != dimension) {
      const std::string text = "The dimension of the vectors provided (" +
                               std::to_string(queries.cols) +
                               ") doesn't match the index configuration (" +
                               std::to_string(dimension) + ").";
      Log(ERROR, text);
      throw std::invalid_argument(text);
    }

    const uint64_t n_lists = index_config_->n_lists();
    uint64_t n_probes = params.n_probes;
    if (n_probes == 0) n_probes = AutomaticNProbes(params.top_k, n_lists, counted);
    if (n_probes > n_lists) {
      Log(WARNING,
          "n_probes exceeds n_lists. Capping to n_lists (" + std::to_string(n_lists) + ").");
      n_probes = n_lists;
    }

    QueryResults results =
        is_trained_ ? RetrieveTrained(queries, params, n_probes) : RetrieveUntrained(queries, params);
    // Readers take no lock: an answer from lists another holder was
    // rebuilding meanwhile may be partial, so it is refused instead.
    RefuseIfTrainedMeanwhile(map_version);
    CountEvent(internal::TelemetryEventType::Query,
               static_cast<uint64_t>(internal::SaturatedCountProduct(queries.rows, params.top_k)));
    return results;
  });
}

// Goes from coarse to exact: pre-filter the lists, probe the centroids left, fetch the items of
// the probed lists, post-filter them by their own metadata, and rank the rest. Query has already
// checked the vectors and holds the mutex.
QueryResults EncryptedIndex::RetrieveTrained(const DenseMatrix<float>& queries,
                                             const QueryParams& params, uint64_t n_probes) {
  Log(INFO, "RetrieveTrained");
  PreFilterResult filtered = PreFiltering(params.filters);
  // Refers either to the index's own codebook or to the cut one inside filtered, so filtered must
  // outlive the probing.
  const Quantizers& probed = filtered.all_centroids ? *quantizers_ : filtered.quantizers;
  const int32_t kept = probed.coarse.empty() ? 0 : probed.coarse[0].num_centroids;
  Log(INFO, "Pre-filtered to " + std::to_string(kept) + " centroids.");
  if (index_config_->index_type_ != IVFFLAT) {
    Log(ERROR, "Unsupported index type for quantization.");
    throw std::invalid_argument("Unsupported index type for quantization.");
  }
  const auto metric = static_cast<DistanceMetric>(index_config_->metric_);

  ProbeResult probe;
  std::vector<uint32_t> tokens;
  if (kept > 0) {
    probe = velquin_encrypted_index::ProbeCentroids(queries, probed, n_probes, metric,
                                                    params.greedy ? 1.0f : 0.0f);
    tokens.reserve(probe.centroid_ids.size());
    // Probing returns row positions in the codebook it was given, not list ids. With
    // filtered.centroid_ids {2, 5, 9}, position 1 means list 5; fetching by position would read
    // the wrong lists.
    for (uint32_t position : probe.centroid_ids) {
      if (position >= filtered.centroid_ids.size()) {
        const std::string text = "Invalid filtered centroid index: " + std::to_string(position) +
                                 " (mapping size: " +
                                 std::to_string(filtered.centroid_ids.size()) + ")";
        Log(ERROR, text);
        throw std::out_of_range(text);
      }
      tokens.push_back(filtered.centroid_ids[position]);
    }
  } else {
    // No list can match: nothing to probe or fetch.
    probe.num_queries = queries.rows;
    // One row for each query and no columns: ranking still sees every query, each with no list to
    // look at.
    probe.positions = DenseMatrix<uint32_t>(queries.rows, 0);
  }

  // tokens keeps the order of probe.centroid_ids, so the fetched groups line up with the probe
  // handed to ranking. The fetch goes by list, and a list that passed the pre-filter can hold rows
  // that fail the filter.
  CandidateSet candidates = PostFiltering(core_->RetrieveTokenItems(tokens), params.filters);
  if (index_config_->index_type_ != IVFFLAT) {
    Log(ERROR, "Unsupported index type for quantization.");
    throw std::runtime_error("Unsupported index type for quantization.");
  }
  // Built after the post-filter, so rejected rows are not ranked.
  const velquin_encrypted_index::FloatRows item_vectors = PayloadsAsVectors(candidates);
  return velquin_encrypted_index::RankCandidates(candidates, item_vectors, probe, queries,
                                                 params.top_k, metric, params.include);
}

// Before training there is a single list, 0, so pre-filtering and probing have nothing to choose
// between. All its items are fetched, filtered exactly and ranked, and the cost grows with the
// size of the index.
QueryResults EncryptedIndex::RetrieveUntrained(const DenseMatrix<float>& queries,
                                               const QueryParams& params) {
  Log(INFO, "RetrieveUntrained");
  // Only warns, in the log and on stderr; the query is still answered.
  if (CountedEntries() > kUntrainedWarningEntries) {
    const std::string limit = std::to_string(kUntrainedWarningEntries);
    const std::string first = "Warning: querying untrained index with more than " + limit +
                              " indexed vectors.";
    const std::string second =
        "Queries may be slow; consider calling `TrainIndex()` to speed up queries.";
    Log(WARNING, first + "\n" + second);
    internal::WriteStderrLine(first + "\n" + second);
  }
  // Built by hand in the shape ProbeCentroids would return, so both searches share RankCandidates.
  // It names one probed list and gives each query one position: 3 queries make a 3 by 1 matrix.
  ProbeResult probe;
  probe.num_queries = queries.rows;
  probe.centroid_ids = {0};
  probe.positions = DenseMatrix<uint32_t>(queries.rows, 1);

  // Fetches the same list 0 that the probe names; the two must agree for ranking to find the
  // items.
  const CandidateSet candidates = PostFiltering(core_->RetrieveTokenItems({0}), params.filters);
  const velquin_encrypted_index::FloatRows item_vectors = PayloadsAsVectors(candidates);
  return velquin_encrypted_index::RankCandidates(candidates, item_vectors, probe, queries,
                                                 params.top_k,
                                                 static_cast<DistanceMetric>(index_config_->metric_),
                                                 params.include);
}

}  // namespace velquin
