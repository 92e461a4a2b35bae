// EncryptedIndex::TrainIndex: k-means over every stored vector, then the
// rebuild of every index entry under the new lists.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/encrypted_index_core.h"
#include "index/encrypted_index.h"
#include "index/index_state.h"
#include "quantization/kmeans.h"
#include "telemetry/error_reporting_scope.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velquin {

using internal::RunGuarded;
using velquin_encrypted_index::EncryptedIndexCore;
using velquin_encrypted_index::IngestBatch;

namespace {

constexpr uint64_t kMinTrainingEntries = 10000;
constexpr const char* kTooFewForLists =
    "Number of embeddings is less than the 2 * n_lists. Please ingest more data before training.";

// What training needs of the stored items, taken out of the core's
// per-thread record, which is left empty: training holds no item twice. The
// vectors stay the payload bytes they were read as; k-means and the list
// assignment read them through a float view.
struct Snapshot {
  std::vector<std::string> ids;
  std::vector<std::string> metadata;
  DenseMatrix<uint8_t> payloads;
};

Snapshot TakeSnapshot(IngestBatch& stored, uint64_t dimension) {
  Snapshot snapshot;
  const uint64_t rows = stored.ids.size();
  if (rows != 0 &&
      (stored.payloads.rows != rows || stored.payloads.cols != dimension * sizeof(float) ||
       stored.payloads.data.size() != rows * dimension * sizeof(float))) {
    stored = IngestBatch();
    throw std::runtime_error("Stored vectors do not match the index dimension (" +
                             std::to_string(dimension) + ").");
  }
  snapshot.ids = std::move(stored.ids);
  // Items without metadata need no column of empty texts beside the vectors.
  const auto has_text = [](const std::string& text) { return !text.empty(); };
  if (std::any_of(stored.metadata.begin(), stored.metadata.end(), has_text)) {
    snapshot.metadata = std::move(stored.metadata);
  }
  if (rows != 0) snapshot.payloads = std::move(stored.payloads);
  stored = IngestBatch();
  return snapshot;
}

// Buffers freed by earlier batches, and by the read and k-means, stay resident
// in the heap; their pages go back before the read of every stored vector (the
// largest buffer training holds) and before the rebuild, which would reuse only
// some of them.
void ReturnFreeHeapPages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void EncryptedIndex::TrainIndex(const TrainingConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  RunGuarded("TrainIndex", telemetry_.get(), [&] {
    Log(INFO, "TrainIndex");
    RequireConnection<std::runtime_error>(CRITICAL);
    // Alone among the holders for the whole training: the snapshot holds
    // every item whose upsert returned, and no write lands in the rebuild.
    const std::unique_ptr<StoreLock> alone =
        LockHolders(EncryptedIndexCore::kWriteLock, LockMode::kExclusive);
    // Train on the state other processes may have moved on to.
    SyncTrainingStatusAndQuantizers(/*accept_rebuilding=*/true);
    // A training that stopped part-way left entries the stored lists do not
    // follow; this one must finish the job whatever the counters say.
    const bool repairing = rebuilding_ && is_trained_;
    if (repairing) Log(WARNING, "Repairing an interrupted training");
    if (is_trained_) Log(INFO, "Retraining IVFFLAT index...");

    const std::vector<uint32_t> old_map = core_->counter_map;
    uint64_t counted = CountedEntries();
    if (counted < kMinTrainingEntries) {
      // A rebuild that failed part-way can leave the counters behind the
      // stored rows; the rows decide then, so a new training can repair it.
      counted = std::max(counted, core_->data_store->GetNumItems());
    }
    if (counted < kMinTrainingEntries && !repairing) {
      Log(WARNING, "Not enough vectors to train. At least " +
                       std::to_string(kMinTrainingEntries) + " vectors are required.");
      return;
    }

    // Everything the rebuild needs is checked before any state is stored.
    const uint64_t dimension = index_config_->dimension();
    if (dimension == 0 || core_->payload_size != dimension * sizeof(float)) {
      const std::string text = "Cannot train: the payload width (" +
                               std::to_string(core_->payload_size) +
                               " bytes) does not hold vectors of the index dimension (" +
                               std::to_string(dimension) + ").";
      Log(ERROR, text);
      throw std::runtime_error(text);
    }
    Log(INFO, "Retrieving embeddings from the encrypted index for training...");
    ReturnFreeHeapPages();
    Snapshot snapshot = TakeSnapshot(core_->RetrieveAllEmbeddings(), dimension);
    const uint64_t items = snapshot.ids.size();
    const FloatRows vectors =
        velquin_encrypted_index::PayloadRows(snapshot.payloads, "Stored payloads");

    uint64_t n_lists = config.n_lists;
    if (n_lists == 0) {
      n_lists = AutomaticNLists(items);
      Log(INFO, "Calculated n_lists: " + std::to_string(n_lists) + " for " +
                    std::to_string(items) + " vectors");
    }
    const uint64_t recounted = CountedEntries();
    const std::vector<uint32_t> new_map = core_->counter_map;
    // The counters of an interrupted rebuild tell nothing; the rows do.
    const bool enough = n_lists != 0 && items != 0 && items / 2 >= n_lists &&
                        (repairing || recounted / 2 >= n_lists) &&
                        n_lists <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

    Quantizers trained;
    if (enough) {
      Log(INFO, "Training quantizers...");
      Log(INFO, "TrainQuantizers");
      velquin_encrypted_index::QuantizerParams quantizer_params;
      quantizer_params.num_subvectors = 1;
      quantizer_params.num_centroids = n_lists;
      quantizer_params.max_iters = config.max_iters;
      quantizer_params.batch_size = config.batch_size;
      trained.coarse = velquin_encrypted_index::TrainQuantizers(
          vectors, quantizer_params, static_cast<DistanceMetric>(index_config_->metric_));
    } else if (repairing) {
      // Too few items for k-means: the stored lists stay, the entries follow them.
      Log(WARNING, "Too few items to train new lists; rebuilding the entries under the stored ones");
      n_lists = index_config_->n_lists();
      trained.coarse = quantizers_->coarse;
    } else {
      Log(ERROR, kTooFewForLists);
      throw std::invalid_argument(kTooFewForLists);
    }
    trained.secondary = quantizers_->secondary;

    // The new version must be above any version a process has stored.
    uint32_t stored_version = 0;
    if (config_store_keeps_records_) {
      stored_version =
          index_state::ReadStoredStatus(core_->LoadIndexState()).quantizer_version;
    }
    const uint32_t version = std::max(quantizer_version_, stored_version) + 1;
    Log(INFO, "Incremented quantizer version to " + std::to_string(version));

    // Assigned with the new lists before anything is stored.
    IngestBatch batch;
    if (items != 0) batch.input_tokens = AssignLists(vectors, trained, items);
    ReturnFreeHeapPages();
    batch.ids = std::move(snapshot.ids);
    // The rebuild checks the payloads' shape only; `vectors` is not read after.
    batch.payloads = std::move(snapshot.payloads);
    batch.metadata = std::move(snapshot.metadata);

    // Marked as rebuilding until the new entries and summaries stand: holders
    // refuse to answer from lists the entries may not follow yet. Only while
    // the lock stands: a writer that took it meanwhile stored items the
    // snapshot lacks. Checked again once the mark stands, as the store is not
    // the one of the lock; from then on writers refuse to write, and the
    // rebuild's writes of the index store are checked as they are made.
    if (alone) alone->CheckHeld();
    std::unique_ptr<IndexConfig> trained_config = index_config_->clone();
    trained_config->set_n_lists(n_lists);
    core_->PushIndexState(index_state::EncodeIndexState(
        index_name_, *trained_config, trained, true, version, creation_id_, true));
    if (alone) alone->CheckHeld();
    index_config_ = std::move(trained_config);
    quantizers_->coarse = std::move(trained.coarse);
    quantizer_version_ = version;
    is_trained_ = true;
    rebuilding_ = true;
    // Queries that read the map before the marker see a new version after it.
    core_->BumpMapVersion();

    core_->ResizeVocabulary(n_lists);
    if (new_map == old_map) {
      Log(INFO, "No new embeddings detected. Re-quantizing existing embeddings without reloading...");
    } else {
      // Another holder wrote before this training began; the snapshot,
      // taken under the lock, holds its items.
      Log(INFO, "Detected changes in counter map. Identifying modified centroids...");
      Log(INFO, "Re-quantizing existing embeddings with new quantizers...");
    }
    try {
      core_->RebuildIndex(batch);
    } catch (const std::exception& e) {
      Log(CRITICAL, std::string("Error ingesting: ") + e.what());
      throw std::runtime_error(std::string("Error ingesting: ") + e.what());
    }
    UpdateSummaries(batch.metadata, batch.input_tokens);
    if (new_map == old_map) Log(INFO, "Avoided redundant embedding retrieval by reusing cached data");

    // Another trainer that took the lock meanwhile may be rebuilding now.
    if (alone) alone->CheckHeld();
    core_->PushIndexState(index_state::EncodeIndexState(
        index_name_, *index_config_, *quantizers_, true, version, creation_id_, false));
    if (alone) alone->CheckHeld();
    rebuilding_ = false;
    Log(INFO, "TrainIndex completed successfully");
  });
}

}  // namespace velquin
