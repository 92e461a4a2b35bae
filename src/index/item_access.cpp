// EncryptedIndex::Get, Delete and ListIDs: the operations that work on stored
// rows by id rather than through the lists.
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/encrypted_index_core.h"
#include "core/row_codec.h"
#include "index/encrypted_index.h"
#include "foundation/thread_team.h"
#include "telemetry/error_reporting_scope.h"

namespace velquin {

using internal::RunGuarded;

namespace {

// A stored payload as float32 values (little-endian, as Upsert stores them).
std::vector<float> convertBytesToFloats(const std::vector<uint8_t>& bytes) {
  CurrentLogger()->log(INFO, "convertBytesToFloats");
  if (bytes.size() % sizeof(float) != 0) {
    CurrentLogger()->log(ERROR, "Byte vector size is not a multiple of float size.");
    throw std::invalid_argument("Byte vector size is not a multiple of float size.");
  }
  std::vector<float> values(bytes.size() / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace

std::vector<RetrievedItem> EncryptedIndex::Get(const std::vector<std::string>& ids,
                                               const std::vector<int32_t>& include) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ThreadCountScope threads(CallThreads());
  return RunGuarded("Get", telemetry_.get(), [&] {
    Log(INFO, "Get " + std::to_string(ids.size()));
    RequireConnection<std::runtime_error>(CRITICAL);
    AdoptStoredDimension();
    // A writer stores an item's row and contents one after the other, holding
    // the items lock alone: a get reads without it, and takes it shared only
    // to read again the items whose pair a write under way may have torn.
    using velquin_encrypted_index::EncryptedIndexCore;
    EncryptedIndexCore::HoldWriters hold_writers;
    if (index_store_shared_) {
      hold_writers = [this] { return LockHolders(kItemsLock, LockMode::kShared); };
    }
    const bool width_unknown = index_config_->dimension() == 0;
    std::vector<velquin_encrypted_index::Item> items = core_->GetItems(ids, include, hold_writers);
    if (width_unknown && !items.empty()) {
      // Another holder's first upsert stored these rows since: their
      // dimension stood before them, so read them again at their width.
      AdoptStoredDimension();
      items = core_->GetItems(ids, include, hold_writers);
    }
    // Read first, checked after: rows read before the index was deleted, maybe
    // to be created again with other items under the name, are refused.
    SyncTrainingStatusAndQuantizers(/*accept_rebuilding=*/true);
    std::vector<RetrievedItem> result;
    result.reserve(items.size());
    for (velquin_encrypted_index::Item& item : items) {
      RetrievedItem retrieved;
      retrieved.vector = convertBytesToFloats(item.vector);
      retrieved.id = std::move(item.id);
      retrieved.contents = std::move(item.contents);
      retrieved.metadata = std::move(item.metadata);
      result.push_back(std::move(retrieved));
    }
    CountEvent(internal::TelemetryEventType::Get, ids.size());
    return result;
  });
}

void EncryptedIndex::Delete(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ThreadCountScope threads(CallThreads());
  RunGuarded("Delete", telemetry_.get(), [&] {
    Log(INFO, "Deleting item");
    RequireConnection<std::runtime_error>(CRITICAL);
    if (!ids.empty()) {
      // A writer like Upsert: never inside another holder's training, and
      // never into an index another holder deleted.
      const std::unique_ptr<StoreLock> writing =
          LockHolders(velquin_encrypted_index::EncryptedIndexCore::kWriteLock, LockMode::kShared);
      SyncTrainingStatusAndQuantizers(/*accept_rebuilding=*/true);
      // Between another writer's row and its contents of one of these ids,
      // a delete would leave half an item.
      const std::unique_ptr<StoreLock> storing = LockHolders(kItemsLock, LockMode::kExclusive);
      core_->DeleteItemData(ids);
    }
    CountEvent(internal::TelemetryEventType::Delete, ids.size());
  });
}

std::vector<std::string> EncryptedIndex::ListIDs() {
  std::lock_guard<std::mutex> lock(mutex_);
  const ThreadCountScope threads(CallThreads());
  return RunGuarded("ListIDs", telemetry_.get(), [&] {
    Log(INFO, "Listing all item IDs");
    RequireConnection<std::runtime_error>(CRITICAL);
    if (CountedEntries() == 0) {
      Log(INFO, "No items in index, returning empty list");
      return std::vector<std::string>();
    }
    AdoptStoredDimension();
    // Taken out of the core's per-thread record, which then holds no vector.
    velquin_encrypted_index::IngestBatch& all = core_->RetrieveAllEmbeddings();
    std::vector<std::string> ids = std::move(all.ids);
    all = velquin_encrypted_index::IngestBatch();
    CountEvent(internal::TelemetryEventType::Get, ids.size());
    return ids;
  });
}

}  // namespace velquin
