// Reads by id, the read of every stored item, and the sealed per-field
// centroid-metadata records of the filter engine.
#include <algorithm>
#include <stdexcept>

#include "core/encrypted_index_core.h"
#include "core/store_replies.h"
#include "core/value_binding.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace velquin_encrypted_index {
namespace {

using Values = std::vector<std::vector<uint8_t>>;

[[noreturn]] void Refuse(const std::string& message) {
  velquin::CoreLogger()->error(message);
  throw std::runtime_error(message);
}

// Every opened row must name the item whose key it was read under.
void CheckRowsInPlace(const Values& rows, const std::vector<uint64_t>& hash_ids,
                      const uint8_t (&data_key)[32]) {
  if (!RowsAreInTheirPlaces(rows, hash_ids, data_key)) Refuse(kRowElsewhereMessage);
}

// Opens values sealed with per-element associated data; a value that does not
// open with its own is refused with `elsewhere`.
Values OpenBound(const Values& sealed, const uint8_t (&key)[32], const Values& aad,
                 const char* elsewhere) {
  Values plain(sealed.size());
  std::vector<std::string> errors;
  OpenEach(sealed, key, errors, 16,
           [&](size_t i, const std::vector<uint8_t>& opened) { plain[i] = opened; }, &aad);
  for (const std::string& error : errors) {
    if (error.empty()) continue;
    Refuse(IsPlaceFailure(error) ? std::string(elsewhere) : "Decryption failed: " + error);
  }
  return plain;
}

}  // namespace

std::vector<Item> EncryptedIndexCore::GetItems(const std::vector<std::string>& ids,
                                               const std::vector<int32_t>& include) {
  logger->info("Retrieving " + std::to_string(ids.size()) + " items");
  if (ids.empty()) return {};
  const ItemIncludeMask mask = IncludeCodesToMask(include);
  const bool with_contents = HasField(mask, ItemIncludeMask::CONTENTS);
  const std::vector<uint64_t> hash_ids = HashIdsToKeys(ids, data_key);
  // Contents are read only when asked for.
  Values sealed_contents;
  if (with_contents) {
    sealed_contents = items_store->BatchGetVariable(HashIdsToKeys(ids, content_key));
    CheckReplyLength(sealed_contents.size(), ids.size(), "items");
  }
  const Values sealed_rows = data_store->BatchGetVariable(hash_ids);
  CheckReplyLength(sealed_rows.size(), ids.size(), "data");
  const Values rows = BatchDecryptVariable(sealed_rows, data_key);
  CheckRowsInPlace(rows, hash_ids, data_key);

  Values contents;
  if (with_contents && binding_version == 0) {
    contents = BatchDecryptVariable(sealed_contents, content_key);
  } else if (with_contents) {
    Values aad(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // Contents of an id without a row are no item's: they are not read.
      if (!IsItemRow(rows[i])) {
        sealed_contents[i].clear();
      } else if (!sealed_contents[i].empty()) {
        aad[i] = ContentsBinding(hash_ids[i], sealed_rows[i].data());
      }
    }
    contents = OpenBound(sealed_contents, content_key, aad, kContentsElsewhereMessage);
  }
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
  // Read, opened and unpacked a chunk at a time: beside the columns only one
  // chunk's sealed and opened rows are held, not every row twice over.
  RowUnpacker unpacker(0, keys.size());
  for (size_t first = 0; first < keys.size(); first += kFetchChunkSize) {
    const std::vector<uint64_t> chunk(keys.begin() + first,
                                      keys.begin() + std::min(keys.size(), first + kFetchChunkSize));
    const auto sealed = data_store->BatchGetVariable(chunk);
    CheckReplyLength(sealed.size(), chunk.size(), "data");
    const std::vector<std::vector<uint8_t>> rows = BatchDecryptVariable(sealed, data_key);
    CheckRowsInPlace(rows, chunk, data_key);
    // A row removed since the keys were listed is no item.
    for (const std::vector<uint8_t>& row : rows) {
      if (IsItemRow(row)) unpacker.Add(row);
    }
  }
  CandidateSet set = unpacker.Finish();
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
  if (binding_version == 0) {
    index_store->BatchPushVariable(keys, BatchEncryptVariable(buffers, centroid_metadata_key));
    return;
  }
  Values aad;
  aad.reserve(keys.size());
  for (uint64_t key : keys) aad.push_back(SummaryBinding(key));
  index_store->BatchPushVariable(keys, BatchEncryptVariable(buffers, centroid_metadata_key, &aad));
}

std::vector<std::vector<uint8_t>> EncryptedIndexCore::GetCentroidMetadata(
    const std::vector<std::string>& paths) {
  const std::vector<uint64_t> keys = HashIdsToKeys(paths, centroid_metadata_key);
  const auto sealed = index_store->BatchGetVariable(keys);
  CheckReplyLength(sealed.size(), keys.size(), "index");
  if (binding_version == 0) return BatchDecryptVariable(sealed, centroid_metadata_key);
  Values aad;
  aad.reserve(keys.size());
  for (uint64_t key : keys) aad.push_back(SummaryBinding(key));
  return OpenBound(sealed, centroid_metadata_key, aad, kSummaryElsewhereMessage);
}

}  // namespace velquin_encrypted_index
