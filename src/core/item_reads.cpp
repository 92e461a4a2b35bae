// Reads by id, the read of every stored item, and the sealed per-field
// centroid-metadata records of the filter engine.
#include <algorithm>

#include "core/encrypted_index_core.h"
#include "core/store_replies.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace velquin_encrypted_index {

std::vector<Item> EncryptedIndexCore::GetItems(const std::vector<std::string>& ids,
                                               const std::vector<int32_t>& include) {
  logger->info("Retrieving " + std::to_string(ids.size()) + " items");
  if (ids.empty()) return {};
  const ItemIncludeMask mask = IncludeCodesToMask(include);
  // Contents are read only when asked for.
  std::vector<std::vector<uint8_t>> contents;
  if (HasField(mask, ItemIncludeMask::CONTENTS)) {
    const auto sealed = items_store->BatchGetVariable(HashIdsToKeys(ids, content_key));
    CheckReplyLength(sealed.size(), ids.size(), "items");
    contents = BatchDecryptVariable(sealed, content_key);
  }
  const auto sealed = data_store->BatchGetVariable(HashIdsToKeys(ids, data_key));
  CheckReplyLength(sealed.size(), ids.size(), "data");
  const std::vector<std::vector<uint8_t>> rows = BatchDecryptVariable(sealed, data_key);
  return RowsToItems(mask, rows, contents, payload_size);
}

IngestBatch& EncryptedIndexCore::RetrieveAllEmbeddings() {
  thread_local IngestBatch record;
  // Nothing of an earlier call (perhaps of another index) may stay behind.
  record = IngestBatch();
  logger->info("Retrieving all embeddings from data backing store");
  const std::vector<uint64_t> keys = data_store->GetAllKeys();
  if (keys.empty()) {
    logger->warning("No embeddings found in data backing store");
    return record;
  }
  logger->info("Found " + std::to_string(keys.size()) + " embeddings");
  const auto sealed = data_store->BatchGetVariable(keys);
  CheckReplyLength(sealed.size(), keys.size(), "data");
  std::vector<std::vector<uint8_t>> rows = BatchDecryptVariable(sealed, data_key);
  // A row removed since the keys were listed is no item.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const std::vector<uint8_t>& row) { return !IsItemRow(row); }),
             rows.end());
  CandidateSet set = UnpackRows(rows, 0);
  record.ids = std::move(set.item_ids);
  record.input_tokens.assign(set.token_indices.begin(), set.token_indices.end());
  record.payloads = std::move(set.payloads);
  record.metadata = std::move(set.metadata);
  logger->info("Retrieved " + std::to_string(record.ids.size()) + " embeddings");
  return record;
}

void EncryptedIndexCore::PushCentroidMetadata(const std::vector<std::string>& paths,
                                              const std::vector<std::vector<uint8_t>>& buffers) {
  const std::vector<uint64_t> keys = HashIdsToKeys(paths, centroid_metadata_key);
  index_store->BatchPushVariable(keys, BatchEncryptVariable(buffers, centroid_metadata_key));
}

std::vector<std::vector<uint8_t>> EncryptedIndexCore::GetCentroidMetadata(
    const std::vector<std::string>& paths) {
  const std::vector<uint64_t> keys = HashIdsToKeys(paths, centroid_metadata_key);
  const auto sealed = index_store->BatchGetVariable(keys);
  CheckReplyLength(sealed.size(), keys.size(), "index");
  return BatchDecryptVariable(sealed, centroid_metadata_key);
}

}  // namespace velquin_encrypted_index
