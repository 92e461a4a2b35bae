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

// The elements of `all` at `positions`, in their order.
template <typename T>
std::vector<T> At(const std::vector<T>& all, const std::vector<size_t>& positions) {
  std::vector<T> picked;
  picked.reserve(positions.size());
  for (size_t p : positions) picked.push_back(all[p]);
  return picked;
}

// The opened rows and contents of some items, as one read found them.
struct ItemPairs {
  Values rows;
  Values contents;
  // Positions whose row and contents may not be of one write: contents that
  // do not belong to the row, or (unless writers were kept out) a row that
  // changed while the read ran.
  std::vector<size_t> unsettled;
};

// Reads rows, then the contents of the ids that have one. A writer stores
// contents before its row and, written without any, removes the old ones
// after it; so with binding, contents that open bound to the row read first
// are that row's, and no contents beside a row that still stands after they
// were read mean that the row's write had none. Without binding nothing tells
// a torn pair: such reads need writers kept out.
ItemPairs ReadPairs(EncryptedIndexCore& core, const std::vector<uint64_t>& hash_ids,
                    const std::vector<uint64_t>& content_keys, bool with_contents,
                    bool writers_out) {
  ItemPairs read;
  const Values sealed_rows = core.data_store->BatchGetVariable(hash_ids);
  CheckReplyLength(sealed_rows.size(), hash_ids.size(), "data");
  read.rows = BatchDecryptVariable(sealed_rows, core.data_key);
  CheckRowsInPlace(read.rows, hash_ids, core.data_key);
  read.contents.resize(hash_ids.size());
  if (!with_contents) return read;
  // Contents of an id without a row are no item's: they are not read.
  std::vector<size_t> stored;
  for (size_t i = 0; i < read.rows.size(); ++i) {
    if (IsItemRow(read.rows[i])) stored.push_back(i);
  }
  if (stored.empty()) return read;
  Values sealed = core.items_store->BatchGetVariable(At(content_keys, stored));
  CheckReplyLength(sealed.size(), stored.size(), "items");
  if (core.binding_version == 0) {
    Values opened = BatchDecryptVariable(sealed, core.content_key);
    for (size_t j = 0; j < stored.size(); ++j) read.contents[stored[j]] = std::move(opened[j]);
    return read;
  }
  Values aad(stored.size());
  for (size_t j = 0; j < stored.size(); ++j) {
    if (!sealed[j].empty()) {
      aad[j] = ContentsBinding(hash_ids[stored[j]], sealed_rows[stored[j]].data());
    }
  }
  std::vector<std::string> errors;
  OpenEach(sealed, core.content_key, errors, 16,
           [&](size_t j, const std::vector<uint8_t>& opened) { read.contents[stored[j]] = opened; },
           &aad);
  std::vector<size_t> bare;
  for (size_t j = 0; j < stored.size(); ++j) {
    if (!errors[j].empty()) {
      if (!IsPlaceFailure(errors[j])) Refuse("Decryption failed: " + errors[j]);
      read.unsettled.push_back(stored[j]);
    } else if (sealed[j].empty() && !writers_out) {
      bare.push_back(stored[j]);
    }
  }
  if (!bare.empty()) {
    const Values again = core.data_store->BatchGetVariable(At(hash_ids, bare));
    CheckReplyLength(again.size(), bare.size(), "data");
    for (size_t j = 0; j < bare.size(); ++j) {
      if (again[j] != sealed_rows[bare[j]]) read.unsettled.push_back(bare[j]);
    }
    std::sort(read.unsettled.begin(), read.unsettled.end());
  }
  return read;
}

std::string PositionList(const std::vector<size_t>& positions) {
  std::string text;
  for (size_t p : positions) text += (text.empty() ? "" : ", ") + std::to_string(p);
  return text;
}

}  // namespace

std::vector<Item> EncryptedIndexCore::GetItems(const std::vector<std::string>& ids,
                                               const std::vector<int32_t>& include,
                                               const HoldWriters& hold_writers) {
  logger->info("Retrieving " + std::to_string(ids.size()) + " items");
  if (ids.empty()) return {};
  const ItemIncludeMask mask = IncludeCodesToMask(include);
  const bool with_contents = HasField(mask, ItemIncludeMask::CONTENTS);
  const std::vector<uint64_t> hash_ids = HashIdsToKeys(ids, data_key);
  // Contents are read only when asked for.
  const std::vector<uint64_t> content_keys =
      with_contents ? HashIdsToKeys(ids, content_key) : std::vector<uint64_t>();
  const bool unverifiable = with_contents && binding_version == 0;
  std::unique_ptr<StoreLock> held = unverifiable && hold_writers ? hold_writers() : nullptr;
  ItemPairs read =
      ReadPairs(*this, hash_ids, content_keys, with_contents, unverifiable || !hold_writers);
  std::vector<size_t> left_out = std::move(read.unsettled);
  if (!left_out.empty() && hold_writers) {
    // Being written now, or left half written: read again once the writes
    // under way are done; what disagrees then is no whole item.
    if (!held) held = hold_writers();
    ItemPairs again =
        ReadPairs(*this, At(hash_ids, left_out), At(content_keys, left_out), true, true);
    for (size_t j = 0; j < left_out.size(); ++j) {
      read.rows[left_out[j]] = std::move(again.rows[j]);
      read.contents[left_out[j]] = std::move(again.contents[j]);
    }
    left_out = At(left_out, again.unsettled);
  }
  held.reset();
  if (!left_out.empty()) {
    for (size_t position : left_out) {
      read.rows[position].clear();
      read.contents[position].clear();
    }
    const bool one = left_out.size() == 1;
    logger->warning("Left out " + std::to_string(left_out.size()) +
                    (one ? " item, at position " : " items, at positions ") +
                    PositionList(left_out) + " of the ids asked for. " +
                    kContentsElsewhereMessage);
  }
  return RowsToItems(mask, read.rows, read.contents, payload_size);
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
