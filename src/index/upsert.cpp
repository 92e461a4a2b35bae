// EncryptedIndex::Upsert and the two ingestion paths.
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/encrypted_index_core.h"
#include "filters/json_text.h"
#include "index/encrypted_index.h"
#include "index/index_state.h"
#include "quantization/finite_values.h"
#include "quantization/list_assignment.h"
#include "telemetry/error_reporting_scope.h"
#include "telemetry/stderr_line.h"

namespace velquin {

using internal::RunGuarded;
using velquin_encrypted_index::EncryptedIndexCore;
using velquin_encrypted_index::IngestBatch;

// Turns a batch of ids, vectors, contents and metadata into stored items. Upsert checks the batch,
// takes the shared write lock, refreshes the training state, settles the vector dimension and
// drops repeated ids, and then follows one of two paths. An untrained index files its rows under
// token 0, while a trained one first assigns each row to a list and merges the metadata summaries.
// Both paths end in StoreItems, which adds the batch under the exclusive items lock. The vectors
// are stored as raw float bytes, so the byte order asserted here is part of the stored format.
// Ingestion consumes the caller's matrix, so whatever needs the floats must run before
// TakePayloads.
static_assert(std::endian::native == std::endian::little,
              "payloads hold float32 values in little-endian order");

// Reinterprets each row as bytes: 3 rows of 4 floats become 3 rows of 16 bytes. The result has the
// same row order, so it stays parallel to the ids.
DenseMatrix<uint8_t> EncryptedIndex::TakePayloads(DenseMatrix<float>& vectors) {
  DenseMatrix<uint8_t> payloads(vectors.rows, vectors.cols * sizeof(float));
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!vectors.data.empty()) {
    std::memcpy(payloads.data.data(), vectors.data.data(), vectors.data.size() * sizeof(float));
  }
  // Drops the floats as soon as they are copied, so the two copies do not both live through the
  // store call. Callers must have taken the row count and the list assignments by now.
  vectors = DenseMatrix<float>();
  return payloads;
}

void EncryptedIndex::Upsert(const std::vector<std::string>& ids, DenseMatrix<float>& vectors,
                            const std::vector<std::vector<uint8_t>>& contents,
                            const std::vector<std::string>& metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  RunGuarded("Upsert", telemetry_.get(), [&] {
    const auto refuse = [this](const std::string& text) {
      Log(ERROR, text);
      throw std::invalid_argument(text);
    };
    Log(INFO, "Upserting " + std::to_string(ids.size()) + " items.");
    RequireConnection<std::logic_error>(ERROR);

    // Repeated ids: the last occurrence wins, as it would in the stores.
    std::unordered_map<std::string_view, size_t> last_position;
    last_position.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) last_position[ids[i]] = i;
    const bool has_duplicates = last_position.size() < ids.size();
    if (has_duplicates) {
      Log(WARNING, "Warning: Duplicate IDs detected. Skipping duplicate IDs.");
      internal::WriteStderrLine("Warning: Duplicate IDs detected. Skipping duplicate IDs.");
    }

    if (vectors.rows != ids.size()) refuse("Mismatch between the number of vectors and IDs.");
    if (vectors.rows == 0) refuse("Vectors and IDs cannot be empty.");
    if (vectors.cols == 0) refuse("Vector dimension cannot be 0.");
    if (vectors.data.size() != vectors.rows * vectors.cols) {
      refuse("Data size must be a multiple of the number of columns");
    }
    // Checked before the dimension is fixed, so a refused batch writes nothing.
    if (!contents.empty() && contents.size() != vectors.rows) {
      refuse("Mismatch between the number of vectors and items.");
    }
    if (!metadata.empty() && metadata.size() != vectors.rows) {
      refuse("Mismatch between the number of vectors and metadata.");
    }
    if (auto text = velquin_encrypted_index::NonFiniteRowMessage(vectors, "vector")) refuse(*text);
    // What filters could not read would fail or vanish from later queries.
    if (auto why = velquin_encrypted_index::UnreadableMetadata(metadata)) refuse(*why);

    // A dimension that is set never changes (a stored one is adopted below).
    const auto check_dimension = [&] {
      const uint64_t dimension = index_config_->dimension();
      if (dimension == 0 || vectors.cols == dimension) return;
      refuse("The dimension of the vectors provided (" + std::to_string(vectors.cols) +
             ") doesn't match the index configuration (" + std::to_string(dimension) + ").");
    };
    check_dimension();

    // From here on the stores are read and written: hold the write lock, so no
    // training or index deletion runs meanwhile.
    const std::unique_ptr<StoreLock> writing =
        LockHolders(EncryptedIndexCore::kWriteLock, LockMode::kShared);
    if (SyncTrainingStatusAndQuantizers()) {
      Log(INFO, "Config reloaded - training status or quantizer version update detected");
    }
    check_dimension();
    FixDimension(vectors.cols);

    const uint64_t rows = vectors.rows;
    // Keep only the last occurrence of each id.
    std::vector<std::string> kept_ids;
    DenseMatrix<float> kept_vectors;
    std::vector<std::vector<uint8_t>> kept_contents;
    std::vector<std::string> kept_metadata;
    const std::vector<std::string>* batch_ids = &ids;
    DenseMatrix<float>* batch_vectors = &vectors;
    const std::vector<std::vector<uint8_t>>* batch_contents = &contents;
    const std::vector<std::string>* batch_metadata = &metadata;
    if (has_duplicates) {
      kept_vectors = DenseMatrix<float>(last_position.size(), vectors.cols);
      uint64_t out = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (last_position[ids[i]] != i) continue;
        kept_ids.push_back(ids[i]);
        std::memcpy(kept_vectors.row(out), vectors.row(i), vectors.cols * sizeof(float));
        if (!contents.empty()) kept_contents.push_back(contents[i]);
        if (!metadata.empty()) kept_metadata.push_back(metadata[i]);
        ++out;
      }
      vectors = DenseMatrix<float>();
      batch_ids = &kept_ids;
      batch_vectors = &kept_vectors;
      batch_contents = &kept_contents;
      batch_metadata = &kept_metadata;
    }

    try {
      if (is_trained_) {
        IngestTrained(*batch_vectors, *batch_ids, *batch_contents, *batch_metadata);
      } else {
        IngestUntrained(*batch_vectors, *batch_ids, *batch_contents, *batch_metadata);
      }
    } catch (const std::exception& e) {
      Log(CRITICAL, std::string("Error ingesting: ") + e.what());
      throw std::runtime_error(std::string("Error ingesting: ") + e.what());
    }
    // Not acknowledged unless the write lock was held throughout: a training
    // that took it meanwhile may have rebuilt the lists without these items.
    if (writing) writing->CheckHeld();
    CountEvent(internal::TelemetryEventType::Upsert, rows);
  });
}

void EncryptedIndex::FixDimension(uint64_t batch_dimension) {
  if (index_config_->dimension() != 0) return;
  // Of two first upserts only one may fix the dimension: decide under the
  // metadata lock, on what is stored then.
  const std::unique_ptr<StoreLock> fixing =
      LockHolders(EncryptedIndexCore::kMetadataLock, LockMode::kExclusive);
  if (config_store_keeps_records_) {
    const index_state::DecodedIndexState stored =
        index_state::DecodeIndexState(core_->LoadIndexState());
    if (stored.config->dimension() != 0) {
      index_config_->dimension_ = stored.config->dimension();
      Log(INFO, "Dimension already set in the stored index state: " +
                    std::to_string(stored.config->dimension()));
      AdoptPayloadWidth();
      return;
    }
  }
  Log(INFO, "Auto-detecting vector dimension: " + std::to_string(batch_dimension));
  index_config_->dimension_ = batch_dimension;
  const uint64_t width = batch_dimension * sizeof(float);  // IVF-flat stores the raw vector
  core_->SetPayloadSize(width);
  Log(INFO, "Updated payload size to: " + std::to_string(width));
  core_->PushIndexState(SerializeIndexState());
  // Another holder that fixed a dimension meanwhile would not have seen ours.
  if (fixing) fixing->CheckHeld();
}

void EncryptedIndex::IngestUntrained(DenseMatrix<float>& vectors,
                                     const std::vector<std::string>& ids,
                                     const std::vector<std::vector<uint8_t>>& contents,
                                     const std::vector<std::string>& metadata) {
  Log(INFO, "IngestUntrained ");
  IngestBatch batch;
  // Without trained quantizers, every row gets token 0: three rows give 0, 0, 0. The row count
  // must be read before TakePayloads empties the matrix.
  batch.input_tokens.assign(vectors.rows, 0);
  batch.ids = ids;
  batch.payloads = TakePayloads(vectors);
  batch.contents = contents;
  batch.metadata = metadata;
  StoreItems(batch);
}

void EncryptedIndex::StoreItems(IngestBatch& batch) {
  const std::unique_ptr<StoreLock> storing = LockHolders(kItemsLock, LockMode::kExclusive);
  core_->AddItems(batch);
  // Another writer of these ids may have written them meanwhile, half over
  // this write's rows and contents.
  if (storing) storing->CheckHeld();
}

// Returns one list id per vector, in row order. The caller uses the result as tokens parallel to
// the ids, which is why the total number of codes must equal expected: 3 vectors with one code
// each pass, with two codes each they give 6 and are rejected.
std::vector<uint32_t> EncryptedIndex::AssignLists(const FloatRows& vectors,
                                                  const Quantizers& quantizers,
                                                  uint64_t expected) {
  if (index_config_->index_type_ != IVFFLAT) {
    Log(ERROR, "Unsupported index type for quantization.");
    throw std::invalid_argument("Unsupported index type for quantization.");
  }
  velquin_encrypted_index::CodeMatrix codes = velquin_encrypted_index::QuantizeEmbeddings(
      vectors, quantizers, static_cast<DistanceMetric>(index_config_->metric_));
  if (codes.rows * codes.cols != expected) {
    Log(ERROR, "Mismatch between the number of quantized embeddings and IDs.");
    throw std::invalid_argument("Mismatch between the number of quantized embeddings and IDs.");
  }
  // A member of a local is not moved implicitly on return, so without std::move the codes would be
  // copied.
  return std::move(codes.data);
}

// Expects the caller to hold the metadata lock exclusively. The total text length is tested rather
// than the number of entries, so a batch of empty strings skips the update just like a batch
// without metadata.
void EncryptedIndex::UpdateSummaries(const std::vector<std::string>& metadata,
                                     const std::vector<uint32_t>& list_ids) {
  size_t metadata_length = 0;
  for (const std::string& text : metadata) metadata_length += text.size();
  if (metadata_length == 0) return;
  try {
    UpdateMetadata(metadata, list_ids);
  } catch (const std::exception& e) {
    Log(CRITICAL, std::string("Error updating metadata: ") + e.what());
    throw std::runtime_error(std::string("Error updating metadata: ") + e.what());
  }
}

void EncryptedIndex::IngestTrained(DenseMatrix<float>& vectors,
                                   const std::vector<std::string>& ids,
                                   const std::vector<std::vector<uint8_t>>& contents,
                                   const std::vector<std::string>& metadata) {
  Log(INFO, "IngestTrained ");
  IngestBatch batch;
  // Needs the floats, so it must precede TakePayloads below, which empties the matrix.
  batch.input_tokens =
      AssignLists(velquin_encrypted_index::RowsOf(vectors), *quantizers_, ids.size());
  batch.ids = ids;
  batch.payloads = TakePayloads(vectors);
  batch.contents = contents;
  batch.metadata = metadata;

  // Summaries first: should they fail, no item is stored that a filtered
  // query could not find. Values of items that then fail to store only make
  // the pre-filter keep a list it could have skipped. The read-merge-write
  // runs alone among the holders, so no holder's values are lost.
  {
    const std::unique_ptr<StoreLock> merging =
        LockHolders(EncryptedIndexCore::kMetadataLock, LockMode::kExclusive);
    UpdateSummaries(batch.metadata, batch.input_tokens);
  }
  try {
    StoreItems(batch);
  } catch (const std::exception& e) {
    Log(CRITICAL, std::string("Error ingesting: ") + e.what());
    throw std::runtime_error(std::string("Error ingesting: ") + e.what());
  }
}

}  // namespace velquin
