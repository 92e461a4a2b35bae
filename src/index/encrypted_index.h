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
//
// Several holders of one stored index (objects, processes): writers (Upsert,
// Delete) hold the index store's write lock shared for their store work, and
// TrainIndex and DeleteIndex hold it alone, so a training sees every write
// that returned and no write lands in the middle of a rebuild. Writers take
// turns for the writes of rows and contents themselves; a Get reads between
// such turns only the items whose row and contents it found torn. Other
// readers take no lock: a query that another holder's training overlaps fails
// with kIndexRebuildingMessage instead of answering from half-rebuilt lists.
// A lock wait runs out after 5 minutes with std::runtime_error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backing_store/keystore.h"
#include "core/candidate_set.h"
#include "core/index_params.h"
#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"
#include "foundation/logger.h"
#include "quantization/float_rows.h"
#include "quantization/quantizer_types.h"
#include "telemetry/telemetry_aggregator.h"

namespace velquin_encrypted_index {
class EncryptedIndexCore;
struct IngestBatch;
}
namespace velquin::index_state {
struct StoredStatus;
}

namespace velquin {

using velquin_encrypted_index::CandidateSet;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::FloatRows;
using velquin_encrypted_index::IndexParams;
using velquin_encrypted_index::Quantizers;
using velquin_encrypted_index::QueryResults;
using velquin::internal::TelemetryAggregator;
using velquin_encrypted_index::internal::backing_store::LockMode;
using velquin_encrypted_index::internal::backing_store::StoreLock;

// What every operation of a disconnected index (after DeleteIndex) throws.
inline constexpr const char* kNotConnectedMessage =
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling "
    "this function.";

// What a holder is told once another holder deleted its index (maybe to create
// another under the same name): nothing it was refused is stored.
inline constexpr const char* kIndexDeletedMessage = "The index was deleted by another holder.";
// What an index whose deletion was cut short (a process killed or a store
// failing part-way) answers to everything but DeleteIndex, which finishes it.
inline constexpr const char* kDeletionInterruptedMessage =
    "The deletion of this index was interrupted: call delete_index() to finish it.";
// What a holder is told while another holder's training replaces the index
// entries, or after a training that died part-way, until train() repairs it.
inline constexpr const char* kIndexRebuildingMessage =
    "The index is being trained by another holder, or its training was interrupted: retry "
    "when the training ends, or call train() to repair it.";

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
  // stored index state. An index whose deletion was cut short opens with a
  // warning (log and standard error) and can then only finish the deletion:
  // every other operation throws kDeletionInterruptedMessage.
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
  // codes (0 vector, 1 metadata, 2 contents; empty = all). With contents, an
  // item whose contents are not its row's is left out (a WARNING line gives
  // its position). Throws kIndexDeletedMessage once another holder deleted
  // the index.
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
  // Deletes the whole index from its stores and disconnects this object. The
  // stored records are marked first and removed last, so a deletion cut short
  // is told by every holder and finished by the next DeleteIndex of any
  // holder. Nothing is removed when the name's records are another index's
  // (throws kIndexDeletedMessage), and nothing needs to be when another
  // holder already deleted the index (returns normally).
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
  // Brings the object in step with the stored state; true when it reloaded or
  // adopted anything. Throws kIndexDeletedMessage when the state record is
  // gone or belongs to another index of the name, and kIndexRebuildingMessage
  // when a training is unfinished (unless `accept_rebuilding`, for the
  // training that repairs it). Any other failure to read is logged and the
  // object goes on with its own state.
  bool SyncTrainingStatusAndQuantizers(bool accept_rebuilding = false);
  // The stored state's sealed bytes; nothing (after an ERROR line) when they
  // cannot be read for another reason than the record being gone.
  std::optional<std::vector<uint8_t>> LoadStoredState();
  // The status of sealed stored bytes; nothing (after an ERROR line) when they
  // do not open or read as a state. Bytes that opened before are not opened
  // again: `opened` then stays empty, else it receives the opened state.
  std::optional<index_state::StoredStatus> StatusOf(
      const std::optional<std::vector<uint8_t>>& sealed, std::vector<uint8_t>* opened = nullptr);
  // After a query: when the index changed meanwhile, refuses the answer if a
  // training began or ended since the query read the state.
  void RefuseIfTrainedMeanwhile(uint64_t map_version_before);
  // Whether the stored state belongs to an index created after this one.
  bool IsAnotherIndex(const index_state::StoredStatus& stored) const;
  // Whether the stored state says this object's index is gone: another
  // index's, or marked for deletion.
  bool IsGone(const index_state::StoredStatus& stored) const;
  // Whose index the name's stored records are, as DeleteIndex must know.
  enum class RecordsOf { kThisIndex, kAnotherIndex, kNoIndex };
  RecordsOf StoredRecordsOwner();
  // Clears the token cache and sizes the vocabulary to the held lists.
  void FollowHeldLists();
  // Syncs before rows are read by id while the dimension is not known yet.
  void AdoptStoredDimension();
  // Sets the core's payload width from the dimension when they disagree.
  void AdoptPayloadWidth();
  // A lock every holder of the stored index shares (none for a memory index).
  std::unique_ptr<StoreLock> LockHolders(uint32_t lock_id, LockMode mode);
  // Beside the core's write and metadata locks: held alone around a writer's
  // store writes, shared by a get that reads again items it found torn. A row
  // and its contents go to two stores one after the other, so two writers of
  // one id must not interleave there (one's row would stand with the other's
  // contents), and a reader must not take the pair in between.
  static constexpr uint32_t kItemsLock = 3;
  // The core's AddItems under kItemsLock.
  void StoreItems(velquin_encrypted_index::IngestBatch& batch);
  [[noreturn]] void Refuse(const char* message) const;

  // --- steps ---
  // The trained path of Upsert: lists assigned, summaries merged, then items.
  void IngestTrained(DenseMatrix<float>& vectors, const std::vector<std::string>& ids,
                     const std::vector<std::vector<uint8_t>>& contents,
                     const std::vector<std::string>& metadata);
  // The list of each vector under `quantizers`; `expected` is the number of ids.
  std::vector<uint32_t> AssignLists(const FloatRows& vectors, const Quantizers& quantizers,
                                    uint64_t expected);
  // The vectors' float32 values as payload rows; `vectors` is left empty.
  static DenseMatrix<uint8_t> TakePayloads(DenseMatrix<float>& vectors);
  // UpdateMetadata with the failure wrapped as the metadata step's.
  void UpdateSummaries(const std::vector<std::string>& metadata,
                       const std::vector<uint32_t>& list_ids);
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
  // The connection test: logs `message` at `level` and throws E when there is
  // no core, or kDeletionInterruptedMessage when the index is being deleted.
  template <typename E>
  void RequireConnection(int level) const;
  // The connection test of DeleteIndex: the core alone.
  template <typename E>
  void RequireCore(int level) const;
  void CountEvent(internal::TelemetryEventType type, uint64_t amount) const;
  uint64_t CountedEntries();  // reloads the counter map and sums it
  // The index's thread count, made the calling thread's for one call.
  int CallThreads() const;

  int32_t cpu_threads_ = 0;
  bool gpu_accelerate_ = false;
  std::string index_name_;
  std::unique_ptr<IndexConfig> index_config_;
  uint8_t index_key_[32] = {};
  std::unique_ptr<Quantizers> quantizers_;
  bool is_trained_ = false;
  uint32_t quantizer_version_ = 0;
  // Drawn when the index is created, read from the stored state when opened
  // (0 for indexes stored before the field existed).
  uint64_t creation_id_ = 0;
  // A training replaces the entries: set from just before the old entries go
  // until the new ones and their summaries stand (as stored, or this object's
  // own when the config store keeps no records).
  bool rebuilding_ = false;
  // A deletion of the index began (this object's, or one cut short that the
  // stored records tell of): only DeleteIndex is left to do.
  bool deleting_ = false;
  // The sealed state that opened last and its status. Every push of the
  // state seals it under a fresh IV, so the same bytes are the same state.
  std::vector<uint8_t> opened_sealed_state_;
  std::unique_ptr<index_state::StoredStatus> opened_status_;
  std::unique_ptr<velquin_encrypted_index::EncryptedIndexCore> core_;
  Logger* logger_ = nullptr;
  std::shared_ptr<TelemetryAggregator> telemetry_;
  // Whether the config store keeps records (false for a memory location):
  // only then can another process have written the stored state.
  bool config_store_keeps_records_ = false;
  // Whether other objects can reach the index store (false for memory): only
  // then are the holders' locks taken.
  bool index_store_shared_ = false;
  // Taken by every public operation for its whole body.
  std::mutex mutex_;
};

}  // namespace velquin
