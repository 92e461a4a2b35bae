// EncryptedIndex: the object a caller holds for one open encrypted index. It
// owns the index's core, its configuration, its trained quantizers and
// training status, and keeps them in step with the sealed index state
// "<name>.vvs" that every process holding the index reads at each upsert and
// query.
//
// Thread safety: every public operation (the constructors aside) locks the
// object's one mutex for its whole body, so calls on one object run one at a
// time whatever thread they come from; the core, its token cache and its
// store connections are reached only under that lock. A caller may therefore
// call Query and TrainIndex from threads that hold no other lock (the Python
// binding releases the interpreter lock around them); a caller that holds a
// lock of its own while calling must not need it back from another thread's
// call on the same object. Destruction must not overlap any call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/candidate_set.h"
#include "core/index_params.h"
#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"
#include "foundation/logger.h"
#include "quantization/quantizer_types.h"
#include "telemetry/telemetry_aggregator.h"

namespace velquin_encrypted_index {
class EncryptedIndexCore;
}

namespace velquin {

using velquin_encrypted_index::CandidateSet;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::IndexParams;
using velquin_encrypted_index::Quantizers;
using velquin_encrypted_index::QueryResults;
using velquin::internal::TelemetryAggregator;

// What every operation of a disconnected index (after DeleteIndex) throws.
inline constexpr const char* kNotConnectedMessage =
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling "
    "this function.";

// Parameters of one query batch; the query binding fills every field.
struct QueryParams {
  uint64_t top_k = 100;           // results wanted per query
  uint64_t n_probes = 0;          // lists probed per query; 0 = automatic
  std::vector<int32_t> include;   // 0 distance, 1 metadata
  bool greedy = false;            // widen each query's probes with the batch's picks
  std::string filters;            // filter document as JSON text; empty = none
};

// Parameters of TrainIndex; the train binding fills every field.
struct TrainingConfig {
  uint64_t batch_size = 2048;  // k-means mini-batch
  uint64_t max_iters = 100;    // k-means iterations, run exactly
  double tolerance = 1e-6;     // accepted, read by nothing
  uint64_t max_memory = 0;     // accepted, read by nothing
  uint64_t n_lists = 0;        // 0 = automatic
};

// One item as Get returns it.
struct RetrievedItem {
  std::string id;
  std::vector<float> vector;       // empty when not requested
  std::vector<uint8_t> contents;   // empty when not requested or never given
  std::string metadata;            // JSON text; empty when not requested or never given
};

// The centroids a query's filter may match, and the codebook cut to them.
struct PreFilterResult {
  std::vector<uint32_t> centroid_ids;  // ascending; position p is row p of the cut codebook
  Quantizers quantizers;
  // Every centroid is kept: `quantizers` is left empty and the index's own
  // codebook stands for it (no copy per query).
  bool all_centroids = false;
};

// Automatic n_probes: ceil(top_k x n_lists x 80 / N), 1 when N is 0 (saturates).
uint64_t AutomaticNProbes(uint64_t top_k, uint64_t n_lists, uint64_t counted_entries);
// Automatic n_lists: the largest power of two not above items / 1,000; 0 below 1,000.
uint64_t AutomaticNLists(uint64_t items);

class EncryptedIndex {
 public:
  // A new index: stores the core configuration and the untrained index state.
  // A failure after the core stored its records removes them (best effort)
  // and rethrows the original error.
  EncryptedIndex(const std::string& index_name, const uint8_t (&index_key)[32],
                 const IndexConfig& config, const IndexParams& params, Logger* logger,
                 std::shared_ptr<TelemetryAggregator> telemetry);
  // An existing index: reads the core configuration, the counter map and the
  // stored index state.
  EncryptedIndex(const std::string& index_name, const uint8_t (&index_key)[32],
                 const IndexParams& params, Logger* logger,
                 std::shared_ptr<TelemetryAggregator> telemetry);

  EncryptedIndex(const EncryptedIndex&) = delete;
  EncryptedIndex& operator=(const EncryptedIndex&) = delete;
  ~EncryptedIndex();

  // Stores items (one vector row per id; contents and metadata empty or one
  // per item). An existing id is replaced. `vectors` is consumed.
  void Upsert(const std::vector<std::string>& ids, DenseMatrix<float>& vectors,
              const std::vector<std::vector<uint8_t>>& contents,
              const std::vector<std::string>& metadata);
  // The top_k nearest stored items of each query row.
  QueryResults Query(const DenseMatrix<float>& queries, const QueryParams& params);
  // The stored items among `ids`, in their order; `include` holds ItemField
  // codes (0 vector, 1 metadata, 2 contents; empty = all).
  std::vector<RetrievedItem> Get(const std::vector<std::string>& ids,
                                 const std::vector<int32_t>& include);
  // Removes the items' rows and contents; their index entries stay counted
  // until the next training.
  void Delete(const std::vector<std::string>& ids);
  std::vector<std::string> ListIDs();
  // Index entries written since the last rebuild (deleted items and
  // re-upserts included).
  uint64_t GetNumVectors();
  // Trains (or retrains) the IVF-flat lists from every stored item. Fewer than
  // 10,000 counted entries only logs a warning.
  void TrainIndex(const TrainingConfig& config);
  // Deletes the whole index from its stores and disconnects this object.
  void DeleteIndex();

  bool is_trained();
  std::string index_name();
  // A copy of the configuration; null once the index was deleted.
  std::unique_ptr<IndexConfig> index_config();

 private:
  friend class EncryptedIndexTestPeer;

  // --- stored index state (all callers hold mutex_ or are constructors) ---
  std::vector<uint8_t> SerializeIndexState() const;
  void DeserializeIndexState(const std::vector<uint8_t>& buffer);
  bool SyncTrainingStatusAndQuantizers();

  // --- steps ---
  void IngestTrained(DenseMatrix<float>& vectors, const std::vector<std::string>& ids,
                     const std::vector<std::vector<uint8_t>>& contents,
                     const std::vector<std::string>& metadata, bool rebuild);
  void IngestUntrained(DenseMatrix<float>& vectors, const std::vector<std::string>& ids,
                       const std::vector<std::vector<uint8_t>>& contents,
                       const std::vector<std::string>& metadata);
  void FixDimension(uint64_t batch_dimension);
  QueryResults RetrieveTrained(const DenseMatrix<float>& queries, const QueryParams& params,
                               uint64_t n_probes);
  QueryResults RetrieveUntrained(const DenseMatrix<float>& queries, const QueryParams& params);
  void UpdateMetadata(const std::vector<std::string>& metadata,
                      const std::vector<uint32_t>& list_ids);
  PreFilterResult PreFiltering(const std::string& filters);
  // Takes the candidates by value so that an absent filter hands them back
  // without a copy.
  CandidateSet PostFiltering(CandidateSet candidates, const std::string& filters);
  // Removes what a failed creation stored, keeping the original failure.
  void RemoveFailedCreation() noexcept;

  void Log(int level, const std::string& message) const;
  // The connection test: logs `message` at `level` and throws E when there is no core.
  template <typename E>
  void RequireConnection(int level) const;
  void CountEvent(internal::TelemetryEventType type, uint64_t amount) const;
  uint64_t CountedEntries();  // reloads the counter map and sums it

  int32_t cpu_threads_ = 0;
  bool gpu_accelerate_ = false;
  std::string index_name_;
  std::unique_ptr<IndexConfig> index_config_;
  uint8_t index_key_[32] = {};
  std::unique_ptr<Quantizers> quantizers_;
  bool is_trained_ = false;
  uint32_t quantizer_version_ = 0;
  std::unique_ptr<velquin_encrypted_index::EncryptedIndexCore> core_;
  Logger* logger_ = nullptr;
  std::shared_ptr<TelemetryAggregator> telemetry_;
  // Whether the config store keeps records (false for a memory location):
  // only then can another process have written the stored state.
  bool config_store_keeps_records_ = false;
  // Taken by every public operation for its whole body.
  std::mutex mutex_;
};

}  // namespace velquin
