/*
 * Keeps byte values in nested in-process maps: the outer one goes from an index number to its
 * entries, the inner one from a 64-bit key to the value held as a std::string. The constructor
 * fixes the index number, and each method that touches data looks it up first, so a missing outer
 * entry reads as an empty index. Writes create that entry on demand, and reads go through find so
 * that they never create it. Fixed-width batches depend on the current value size, so SetValueSize
 * must run before them when the width is not 8.
 */
#include "backing_store/memory_keystore.h"

#include <cstring>
#include <stdexcept>

#include "backing_store/store_checks.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index::internal::backing_store {

using velquin::CoreLogger;

namespace {

// Runs body; any std::exception is logged as "Exception in <op>: <what>" and
// rethrown as std::runtime_error with that same text.
template <typename Body>
auto Guarded(const char* op, Body&& body) -> decltype(body()) {
  // Returns whatever body returns, void included. The original exception type is lost here, so a
  // caller that must see std::invalid_argument needs its checks outside this wrapper, as in the
  // two batch pushes.
  try {
    return body();
  } catch (const std::exception& e) {
    Fail(std::string("Exception in ") + op + ": " + e.what());
  }
}

// Look-ups a batch read asks the cache for ahead of the one it makes.
constexpr size_t kLookAhead = 8;

// The explicit length matters: values are raw bytes and may hold zeros, at which a C-string
// constructor would stop.
std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> Bytes(const std::string& text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  return std::vector<uint8_t>(data, data + text.size());
}

}  // namespace

// The number is used whole here, whereas the PostgreSQL store clears the top bit to fit its signed
// column.
MemoryKeystore::MemoryKeystore(uint64_t index_id, int role)
    : hashed_index_name_(StoreIndexNumber(index_id, role)) {}

// Runs outside Guarded so that a refused argument keeps its exception type. All checks come before
// the first write, so a refused batch changes nothing.
void MemoryKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                    const DenseMatrix<uint8_t>& values) {
  const size_t n = keys.size();
  CoreLogger()->info("Pushing " + std::to_string(n) + " items to Memory");
  RefuseEmptyBatch(keys);
  RefuseCountMismatch(n, values.rows);
  RefuseRowWidth(values, value_size_);
  // Rows of zero width write nothing and do not create the index entry.
  if (values.cols != 0) {
    Entries& entries = data_[hashed_index_name_];
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* row = values.row(i);
      // assign replaces the whole earlier value, so with keys {5, 5} the second row is what
      // remains.
      entries[keys[i]].assign(reinterpret_cast<const char*>(row), values.cols);
    }
  }
  CoreLogger()->info("Items successfully pushed to Memory");
}

void MemoryKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                       const std::vector<std::vector<uint8_t>>& values) {
  const size_t n = keys.size();
  CoreLogger()->info("Pushing " + std::to_string(n) + " items to Memory");
  RefuseEmptyBatch(keys);
  // Checked before the loop, which reads values[i] for each key and would run past a shorter list.
  if (values.size() != n) Refuse("Mismatch between number of keys and batch size");
  // Only a real write makes the index number present: a batch of empty values
  // writes nothing.
  for (size_t i = 0; i < n; ++i) {
    if (!values[i].empty()) data_[hashed_index_name_][keys[i]] = Text(values[i]);
  }
  CoreLogger()->info("Items successfully pushed to Memory");
}

void MemoryKeystore::PushItem(const uint64_t& key, const std::vector<uint8_t>& value) {
  Guarded("PushItem", [&] {
    CoreLogger()->info("Pushing item to Memory with key: " + std::to_string(key));
    // Neither the width nor emptiness is checked: an empty value is stored as an entry, though
    // GetItem then returns the same empty vector as for an absent key.
    data_[hashed_index_name_][key] = Text(value);
    CoreLogger()->info("Item successfully pushed to Memory");
  });
}

// Compares first and writes second, so a refused call leaves the store untouched and does not even
// create the index entry. Example: with version 3 stored, a call expecting 3 stores the map and
// version 4; a second call still expecting 3 returns false.
bool MemoryKeystore::PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map,
                             const uint64_t& version_key, const uint64_t& expected_version) {
  return Guarded("PushMap", [&] {
    CoreLogger()->info("Pushing map. Expected version: " + std::to_string(expected_version));
    uint64_t current = 0;
    auto index = data_.find(hashed_index_name_);
    if (index != data_.end()) {
      const std::string* version = index->second.Find(version_key);
      // A version entry of any other width counts as 0, the same reading GetMap gives, so a
      // version obtained there can be passed back here as the expected one.
      if (version != nullptr && version->size() == sizeof(uint64_t)) {
        std::memcpy(&current, version->data(), sizeof(uint64_t));
      }
    }
    if (current != expected_version) {
      CoreLogger()->warning("Version mismatch: expected " + std::to_string(expected_version) +
                            ", got " + std::to_string(current));
      return false;
    }
    Entries& entries = data_[hashed_index_name_];
    entries[map_key] = Text(map);
    const uint64_t next = expected_version + 1;
    // The version is kept as the eight bytes of the integer in the machine's own order, which the
    // memcpy calls here and in GetMap reverse.
    entries[version_key].assign(reinterpret_cast<const char*>(&next), sizeof(uint64_t));
    CoreLogger()->info("Map and version successfully pushed to Memory");
    return true;
  });
}

void MemoryKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  Guarded("BatchDeleteItems", [&] {
    CoreLogger()->info("Deleting " + std::to_string(keys.size()) + " items from Memory");
    if (keys.empty()) {
      CoreLogger()->warning("No keys provided for batch deletion");
      return;
    }
    auto index = data_.find(hashed_index_name_);
    if (index != data_.end()) {
      for (uint64_t key : keys) index->second.Erase(key);
      // Dropping the emptied entry makes the index absent again, so a later DeleteIndex reports
      // that it does not exist. The iterator is invalid after this and must not be used.
      if (index->second.empty()) data_.erase(index);
    } else {
      CoreLogger()->warning("Index name for hashed_index_name_ does not exist.");
    }
    CoreLogger()->info("Items successfully deleted from Memory");
  });
}

void MemoryKeystore::DeleteItem(const uint64_t& key) {
  Guarded("DeleteItem", [&] {
    CoreLogger()->info("Deleting item from Memory with key: " + std::to_string(key));
    auto index = data_.find(hashed_index_name_);
    if (index == data_.end()) {
      CoreLogger()->warning("Index name not found during DeleteItem");
      return;
    }
    index->second.Erase(key);  // the entry stays, even when empty
    CoreLogger()->info("Item successfully deleted from Memory");
  });
}

// An absent index, an absent key and a stored empty value all return an empty vector; just the log
// tells the first two apart. On an exception the log line and the thrown text differ, unlike in
// Guarded.
std::vector<uint8_t> MemoryKeystore::GetItem(const uint64_t& key) {
  try {
    CoreLogger()->info("Getting item from Memory");
    auto index = data_.find(hashed_index_name_);
    if (index == data_.end()) {
      CoreLogger()->warning("Index name not found in MemoryKeystore");
      return {};
    }
    const std::string* item = index->second.Find(key);
    if (item == nullptr) {
      CoreLogger()->warning("Key not found in MemoryKeystore for index");
      return {};
    }
    CoreLogger()->info("Item found in Memory");
    return Bytes(*item);
  } catch (const std::exception& e) {
    CoreLogger()->error(std::string("Exception in GetItem: ") + e.what());
    throw std::runtime_error(std::string("Failed to retrieve item from MemoryKeystore: ") +
                             e.what());
  }
}

std::pair<std::vector<uint8_t>, uint64_t> MemoryKeystore::GetMap(const uint64_t& map_key,
                                                                 const uint64_t& version_key) {
  try {
    CoreLogger()->info("Getting map and version from Memory");
    auto index = data_.find(hashed_index_name_);
    if (index == data_.end()) {
      CoreLogger()->warning("Index name not found in MemoryKeystore");
      return {{}, 0};
    }
    // Map and version are looked up independently: a missing map still returns the stored version,
    // and a missing version still returns the map with 0.
    std::vector<uint8_t> map;
    if (const std::string* map_entry = index->second.Find(map_key)) {
      map = Bytes(*map_entry);
    } else {
      CoreLogger()->warning("Map key not found in MemoryKeystore for index");
    }
    uint64_t version = 0;
    const std::string* version_entry = index->second.Find(version_key);
    if (version_entry == nullptr) {
      CoreLogger()->warning("Version key not found in MemoryKeystore for index");
    } else if (version_entry->size() != sizeof(uint64_t)) {
      CoreLogger()->warning("Version data has incorrect size");
    } else {
      std::memcpy(&version, version_entry->data(), sizeof(uint64_t));
    }
    CoreLogger()->info("Map and version retrieved from Memory");
    return {std::move(map), version};
  } catch (const std::exception& e) {
    CoreLogger()->error(std::string("Exception in GetMap: ") + e.what());
    throw std::runtime_error(std::string("Failed to retrieve map from MemoryKeystore: ") +
                             e.what());
  }
}

DenseMatrix<uint8_t> MemoryKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  return Guarded("BatchGetItems", [&] {
    if (NothingToGet(keys, "Memory")) return DenseMatrix<uint8_t>();
    const size_t n = keys.size();
    // Sized by the keys asked for, not by those found, so row i belongs to keys[i] and a repeated
    // key fills several rows.
    DenseMatrix<uint8_t> result(n, value_size_);
    auto index = data_.find(hashed_index_name_);
    if (index == data_.end()) {
      CoreLogger()->warning("Index not found in MemoryKeystore. Returning default values.");
      return result;
    }
    for (size_t i = 0; i < n; ++i) {
      // With 10 keys, step 0 asks for key 8 and step 1 for key 9; later steps skip this, as the
      // bound keeps the index inside the list.
      if (i + kLookAhead < n) index->second.Prefetch(keys[i + kLookAhead]);
      const std::string* item = index->second.Find(keys[i]);
      if (item == nullptr) continue;  // zeros stay
      // The copy below reads exactly value_size_ bytes, so a shorter value would be read past its
      // end. A 5-byte value from BatchPushVariable, read at width 8, fails the whole batch rather
      // than giving a partial row.
      if (item->size() != value_size_) {
        Fail("Key " + std::to_string(keys[i]) + " has unexpected value size: " +
             std::to_string(item->size()) + " (expected " + std::to_string(value_size_) + ")");
      }
      std::memcpy(result.row(i), item->data(), value_size_);
    }
    CoreLogger()->info("Items successfully retrieved from Memory");
    return result;
  });
}

std::vector<std::vector<uint8_t>> MemoryKeystore::BatchGetVariable(
    const std::vector<uint64_t>& keys) {
  return Guarded("BatchGetVariable", [&] {
    std::vector<std::vector<uint8_t>> result;
    if (NothingToGet(keys, "Memory")) return result;
    const size_t n = keys.size();
    result.resize(n);
    auto index = data_.find(hashed_index_name_);
    if (index == data_.end()) {
      CoreLogger()->warning("Index not found in MemoryKeystore. Returning default empty vectors.");
      return result;
    }
    for (size_t i = 0; i < n; ++i) {
      // Any width is accepted here, and an absent key leaves its slot empty.
      if (const std::string* item = index->second.Find(keys[i])) result[i] = Bytes(*item);
    }
    CoreLogger()->info("Items successfully retrieved from Memory");
    return result;
  });
}

// Lends pointers into the stored strings and leaves storage null, so holding the result keeps
// nothing alive. The views must be dropped before the store is changed or destroyed.
ValueViews MemoryKeystore::BatchViewVariable(const std::vector<uint64_t>& keys) {
  return Guarded("BatchGetVariable", [&] {
    ValueViews result;
    if (NothingToGet(keys, "Memory")) return result;
    result.values.resize(keys.size());
    auto index = data_.find(hashed_index_name_);
    if (index == data_.end()) {
      CoreLogger()->warning("Index not found in MemoryKeystore. Returning default empty vectors.");
      return result;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + kLookAhead < keys.size()) index->second.Prefetch(keys[i + kLookAhead]);
      if (const std::string* item = index->second.Find(keys[i])) {
        result.values[i] = {reinterpret_cast<const uint8_t*>(item->data()), item->size()};
      }
    }
    CoreLogger()->info("Items successfully retrieved from Memory");
    return result;
  });
}

// Discards the record without an error, so a later LoadConfigItem of the same name still throws.
void MemoryKeystore::PushConfigItem(const std::string&, const std::vector<uint8_t>&) {}

std::vector<uint8_t> MemoryKeystore::LoadConfigItem(const std::string&) {
  throw std::runtime_error("MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
}

bool MemoryKeystore::ConfigItemExists(const std::string&) { return false; }

// Repeated calls with one name all return true, and ConfigItemExists stays false afterwards; true
// is no sign that the record can be loaded.
bool MemoryKeystore::PushConfigItemIfAbsent(const std::string&, const std::vector<uint8_t>&) {
  return true;
}

// The arguments are ignored, so the call does not wait and a second exclusive request is granted
// as well.
std::unique_ptr<StoreLock> MemoryKeystore::AcquireLock(uint32_t, LockMode,
                                                       std::chrono::milliseconds) {
  return UnsharedLock();
}

void MemoryKeystore::DeleteIndex() {
  Guarded("DeleteIndex", [&] {
    CoreLogger()->info("Deleting index from Memory");
    // erase returns how many entries went, 0 or 1, so a second delete merely warns. The value size
    // is kept, and the store can be filled again.
    if (data_.erase(hashed_index_name_) == 0) {
      CoreLogger()->warning("Cannot delete index. Index does not exist.");
      return;
    }
    CoreLogger()->info("Index successfully deleted from Memory");
  });
}

uint64_t MemoryKeystore::GetNumItems() {
  auto index = data_.find(hashed_index_name_);
  return index == data_.end() ? 0 : index->second.size();
}

// Maps and versions written by PushMap share the key space with items, so their keys are listed
// too.
std::vector<uint64_t> MemoryKeystore::GetAllKeys() {
  std::vector<uint64_t> keys;
  auto index = data_.find(hashed_index_name_);
  if (index == data_.end()) return keys;
  return index->second.Keys();
}

// Stored values are not resized. After a change from 8 to 16, BatchGetItems fails on any 8-byte
// value it finds.
void MemoryKeystore::SetValueSize(const uint64_t& size) { value_size_ = size; }

}  // namespace velquin_encrypted_index::internal::backing_store
