// The write path: adding items (index entries, sealed rows and contents),
// rebuilding every index entry after training, and removing items' data.
//
// Every check on the batch runs before a counter is reserved or a store is
// touched, and nothing already stored is removed before its replacement is
// written: rows and contents are overwritten in place under their keys. Per
// batch the contents go first, then the entries, then the rows, so a row that
// stands always has its contents stored; with binding the contents name the
// row written with them, so a row with another row's contents (an upsert cut
// short between the two writes) is refused when read. Old contents of items
// written again without any are removed only once the new rows stand. Rows
// and contents may live on other servers than the holders' locks: before each
// write of them the locks taken through the index store are checked, so that
// a writer whose lock lapsed does not write them over another writer's.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/encrypted_index_core.h"
#include "core/key_tree.h"
#include "core/value_binding.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace velquin_encrypted_index {
namespace {

std::vector<std::vector<uint8_t>> EntryValues(const std::vector<uint64_t>& values, size_t first,
                                              size_t count) {
  std::vector<std::vector<uint8_t>> out(count, std::vector<uint8_t>(8));
  for (size_t i = 0; i < count; ++i) {
    const uint64_t value = values[first + i];
    for (int b = 0; b < 8; ++b) out[i][b] = static_cast<uint8_t>(value >> (8 * b));
  }
  return out;
}

template <typename T>
std::vector<T> Slice(const std::vector<T>& all, size_t first, size_t count) {
  return std::vector<T>(all.begin() + first, all.begin() + first + count);
}

// Index entries of items [first, first + count), 8 bytes each.
void PushEntries(Keystore& index_store, const IndexEntries& entries, size_t first, size_t count) {
  index_store.BatchPushVariable(Slice(entries.keys, first, count),
                                EntryValues(entries.values, first, count));
}

}  // namespace

void EncryptedIndexCore::ValidateAddInput(const IngestBatch& batch) {
  const size_t n = batch.ids.size();
  auto refuse = [&](const std::string& detail, const std::string& message) {
    logger->error(detail);
    throw std::invalid_argument(message);
  };
  if (batch.input_tokens.size() != n) {
    refuse("Mismatch between size of input tokens (" + std::to_string(batch.input_tokens.size()) +
               ") and item IDs (" + std::to_string(n) + ")",
           "Mismatch between size of input tokens and item IDs");
  }
  const DenseMatrix<uint8_t>& payloads = batch.payloads;
  if (payload_size != 0 && payloads.rows != n) {
    refuse("Mismatch between size of payload tokens (" + std::to_string(payloads.rows) +
               ") and item IDs (" + std::to_string(n) + ")",
           "Mismatch between size of payload tokens and item IDs");
  }
  // Rows are packed with exactly payload_size bytes each; a matrix without
  // columns stands for "no payload" on an index that has none.
  const bool has_payload = payloads.rows != 0 && payloads.cols != 0;
  if ((payload_size != 0 && n != 0 && payloads.cols != payload_size) ||
      (payload_size == 0 && has_payload)) {
    refuse("Payload column size does not match expected payload size.\nPayload columns: " +
               std::to_string(payloads.cols) +
               "\nExpected payload size: " + std::to_string(payload_size),
           "Payload column size does not match expected payload size");
  }
  if (payloads.cols != 0 && payloads.data.size() / payloads.cols < payloads.rows) {
    refuse("Payload matrix holds " + std::to_string(payloads.data.size()) + " bytes for " +
               std::to_string(payloads.rows) + " rows of " + std::to_string(payloads.cols),
           "Payload matrix is smaller than its rows");
  }
  if (!batch.contents.empty() && batch.contents.size() != n) {
    refuse("Mismatch between size of contents (" + std::to_string(batch.contents.size()) +
               ") and item IDs (" + std::to_string(n) + ")",
           "Mismatch between size of contents and item IDs");
  }
  if (!batch.metadata.empty() && batch.metadata.size() != n) {
    refuse("Mismatch between size of metadata (" + std::to_string(batch.metadata.size()) +
               ") and item IDs (" + std::to_string(n) + ")",
           "Mismatch between size of metadata and item IDs");
  }
  for (uint32_t token : batch.input_tokens) {
    if (token >= vocab_size) {
      const std::string message = "Token " + std::to_string(token) +
                                  " is out of range for an index of " +
                                  std::to_string(vocab_size) + " lists";
      logger->error(message);
      throw std::out_of_range(message);
    }
  }
  // A row stores both lengths in 32 bits.
  constexpr size_t kMaxLength = std::numeric_limits<uint32_t>::max();
  for (const std::string& id : batch.ids) {
    if (id.size() > kMaxLength) refuse("Item ID of " + std::to_string(id.size()) + " bytes",
                                       "Item ID too long for a data row");
  }
  for (const std::string& text : batch.metadata) {
    if (text.size() > kMaxLength) refuse("Metadata of " + std::to_string(text.size()) + " bytes",
                                         "Metadata too long for a data row");
  }
}

void EncryptedIndexCore::AddItems(IngestBatch& batch) {
  const size_t n = batch.ids.size();
  logger->info("Adding " + std::to_string(n) + " Items");
  ValidateAddInput(batch);
  EnsureSaltsAndSeeds();
  const std::vector<uint32_t> counters = UpdateMap(batch.input_tokens);

  // Lists that hold the batch's tokens or ids are out of date from here on.
  if (token_cache.capacity != 0 && !batch.input_tokens.empty()) {
    token_cache.UpkeepOnAdd(batch.input_tokens, batch.ids);
  }

  const std::vector<uint64_t> hash_ids = HashIdsToKeys(batch.ids, data_key);
  const std::vector<uint64_t> content_keys = HashIdsToKeys(batch.ids, content_key);
  const IndexEntries entries =
      GenerateIndexEntries(batch.input_tokens, hash_ids, salts_and_seeds, tree_depth, counters);

  if (batch.payloads.rows == 0 || batch.payloads.cols == 0) {
    logger->warning("No token payload provided, using empty payload");
    batch.payloads = DenseMatrix<uint8_t>(hash_ids.size(), 0);
  }

  for (size_t first = 0; first < n; first += kWriteBatchSize) {
    const size_t count = std::min<size_t>(kWriteBatchSize, n - first);
    const std::vector<std::vector<uint8_t>> metadata =
        batch.metadata.empty()
            ? std::vector<std::vector<uint8_t>>(count)
            : MetadataToBytes(Slice(batch.metadata, first, count));
    const std::vector<std::vector<uint8_t>> rows =
        PackRows(Slice(batch.ids, first, count), Slice(batch.input_tokens, first, count),
                 batch.payloads, first, count, metadata, payload_size);
    // Rows are sealed first: bound contents name the IV of their row.
    const auto sealed = BatchEncryptVariable(rows, data_key);
    if (!batch.contents.empty()) {
      std::vector<std::vector<uint8_t>> aad;
      if (binding_version != 0) {
        aad.reserve(count);
        for (size_t i = 0; i < count; ++i) {
          aad.push_back(ContentsBinding(hash_ids[first + i], sealed[i].data()));
        }
      }
      index_store->CheckLocksHeld();
      items_store->BatchPushVariable(
          Slice(content_keys, first, count),
          BatchEncryptVariable(Slice(batch.contents, first, count), content_key,
                               binding_version != 0 ? &aad : nullptr));
    }
    PushEntries(*index_store, entries, first, count);
    index_store->CheckLocksHeld();
    data_store->BatchPushVariable(Slice(hash_ids, first, count), sealed);
  }

  // Items written again without contents keep none: only now that their new
  // rows stand may the old contents go.
  if (batch.contents.empty() && n != 0) {
    index_store->CheckLocksHeld();
    items_store->BatchDeleteItems(content_keys);
  }
  // Other holders' caches may hold what was replaced; a new version tells them.
  if (n != 0) BumpMapVersion();
}

void EncryptedIndexCore::RebuildIndex(const IngestBatch& batch) {
  const size_t n = batch.ids.size();
  logger->info("Rebuilding index with " + std::to_string(n) + " items");
  ValidateAddInput(batch);
  // Entries and summary records go; the map and its version stay, so that no
  // holder's earlier map can ever be stored over the rebuilt one.
  std::vector<uint64_t> old_keys = index_store->GetAllKeys();
  std::erase_if(old_keys, [](uint64_t key) { return key == kMapKey || key == kMapVersionKey; });
  index_store->BatchDeleteItems(old_keys);
  token_cache.Clear();
  EnsureSaltsAndSeeds();
  const std::vector<uint32_t> counters = ReserveCounters(batch.input_tokens, true);
  const std::vector<uint64_t> hash_ids = HashIdsToKeys(batch.ids, data_key);
  const IndexEntries entries =
      GenerateIndexEntries(batch.input_tokens, hash_ids, salts_and_seeds, tree_depth, counters);
  for (size_t first = 0; first < entries.keys.size(); first += kWriteBatchSize) {
    PushEntries(*index_store, entries, first,
                std::min<size_t>(kWriteBatchSize, entries.keys.size() - first));
  }
  // A holder that filled its cache while the entries were going in must not
  // keep those lists.
  BumpMapVersion();
  logger->info("Index rebuild completed");
}

void EncryptedIndexCore::DeleteItemData(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // A cached list must not serve a deleted item, even when a delete below fails.
  token_cache.EraseListsWithItems(ids);
  const std::vector<uint64_t> content_keys = HashIdsToKeys(ids, content_key);
  const std::vector<uint64_t> hash_ids = HashIdsToKeys(ids, data_key);
  index_store->CheckLocksHeld();
  data_store->BatchDeleteItems(hash_ids);
  items_store->BatchDeleteItems(content_keys);
  BumpMapVersion();
}

}  // namespace velquin_encrypted_index
