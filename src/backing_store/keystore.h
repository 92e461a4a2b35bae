// Keystore: the byte-blob store of one index number, keyed by unsigned 64-bit
// keys, plus a few named configuration records. The core of every index owns
// four of them, one per StoreRole. Values are always sealed or masked by the
// core; a store only checks widths.
//
// Contract shared by every implementation:
//  - "absent" means nothing is stored under the key for this index number;
//    a failed command or statement throws std::runtime_error, never reads as
//    absent or success.
//  - Bad arguments of the batch pushes throw std::invalid_argument.
//  - A store is used by one thread at a time (REQUIRES: external
//    synchronization). Between processes, PushMap is the one atomic step.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index::internal::backing_store {

enum StoreRole : int32_t {
  INDEX = 0,
  CONFIG = 1,
  ITEMS = 2,
  DATA = 3,
};

// How a store lock is held: shared with other shared holders, or alone.
enum class LockMode { kShared, kExclusive };

// A lock its holder no longer holds although it never released it: its lease
// lapsed (the holder was paused past the lease's lifetime) or the session it
// lived on ended (a dropped connection, a server restart). Another holder may
// have taken it since, so nothing done under it may be acknowledged; the call
// that meets it stored nothing it reports, and may be run again.
class LockLostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lock that every holder of one index number (threads, objects, processes)
// sees through the store. Held until the object is destroyed; released as well
// when the holder's process ends (its connection closes or its lease lapses),
// so a crashed holder never blocks the others for good.
//
// The object may outlive the store that made it (it keeps what it needs to
// release). Its destructor never throws: a release that fails is logged and the
// lock then ends with the connection or the lease. Destroyed in a process
// forked from the holder's, it does nothing: the lock stays the parent's.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  virtual ~StoreLock() = default;

  // Throws LockLostError unless the lock has been held without a break since
  // it was taken, as the server sees it now (a lease is extended by the
  // check); the store's failure when the server cannot be asked. Writes of
  // the store the lock was taken through are checked this way on the server
  // as they are made, where the store can (see each store). A lock that
  // excludes nothing is always held.
  virtual void CheckHeld() {}
};

// Values of a batch read as views: they stay valid while `storage` lives and
// the store is not changed. An empty view is an absent key.
struct ValueViews {
  std::vector<std::span<const uint8_t>> values;
  std::shared_ptr<const void> storage;
};

class Keystore {
 public:
  Keystore() = default;
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  // Releases the store's connection and memory.
  virtual ~Keystore() = default;

  // Stores row i under key i. REQUIRES: keys non-empty, one row per key, each
  // row exactly the store's value size wide.
  virtual void BatchPushItems(const std::vector<uint64_t>& keys,
                              const DenseMatrix<uint8_t>& values) = 0;
  // Stores value i under key i; an empty value is skipped (its key keeps what it
  // had). A key given twice keeps the later value.
  virtual void BatchPushVariable(const std::vector<uint64_t>& keys,
                                 const std::vector<std::vector<uint8_t>>& values) = 0;
  virtual void PushItem(const uint64_t& key, const std::vector<uint8_t>& value) = 0;
  // Compare-and-set: when the stored version equals expected_version (absent
  // counts as 0) stores map and expected_version + 1 and returns true; otherwise
  // stores nothing and returns false. Atomic against every other writer.
  virtual bool PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map,
                       const uint64_t& version_key, const uint64_t& expected_version) = 0;
  // Absent keys and an empty list are no error.
  virtual void BatchDeleteItems(const std::vector<uint64_t>& keys) = 0;
  virtual void DeleteItem(const uint64_t& key) = 0;
  // The value, or empty when absent.
  virtual std::vector<uint8_t> GetItem(const uint64_t& key) = 0;
  // The map (empty when absent) and its version (0 when absent).
  virtual std::pair<std::vector<uint8_t>, uint64_t> GetMap(const uint64_t& map_key,
                                                           const uint64_t& version_key) = 0;
  // One value-size-wide row per key, in key order; an absent key gives zeros.
  virtual DenseMatrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) = 0;
  // One value per key, in key order; an absent key gives an empty value.
  virtual std::vector<std::vector<uint8_t>> BatchGetVariable(
      const std::vector<uint64_t>& keys) = 0;
  // BatchGetVariable as views, for a caller that reads each value once: a store
  // that holds the values lends them instead of copying. The default copies
  // through BatchGetVariable.
  virtual ValueViews BatchViewVariable(const std::vector<uint64_t>& keys) {
    auto owned = std::make_shared<std::vector<std::vector<uint8_t>>>(BatchGetVariable(keys));
    ValueViews views;
    views.values.assign(owned->begin(), owned->end());
    views.storage = std::move(owned);
    return views;
  }
  // Whether a read waits on a server (rather than finding the values in this
  // process), so that a caller gains by overlapping reads with its own work.
  virtual bool ReadsWaitOnServer() const { return true; }
  // Named configuration records, kept per location rather than per index number.
  virtual void PushConfigItem(const std::string& name, const std::vector<uint8_t>& value) = 0;
  // Throws std::runtime_error when the record is not there.
  virtual std::vector<uint8_t> LoadConfigItem(const std::string& name) = 0;
  virtual bool ConfigItemExists(const std::string& name) = 0;
  // Stores the record only when none of that name exists, atomically against
  // every other writer; true when this call stored it. A store that keeps no
  // records stores nothing and answers true.
  virtual bool PushConfigItemIfAbsent(const std::string& name,
                                      const std::vector<uint8_t>& value) = 0;
  // Takes lock `lock_id` of this store's index number in `mode`, waiting up to
  // `wait` for conflicting holders; throws std::runtime_error "Timed out after
  // <n> s waiting for another holder of the index (...)" when the wait runs
  // out, or the store's failure. Shared holders coexist; an exclusive request
  // excludes every other holder, and while it waits no new shared holder is let
  // in, so a stream of shared holders cannot starve it. Locks taken through one
  // store object are one holder's and never exclude each other. A store that
  // only one object can reach (memory) returns a lock that excludes nothing.
  virtual std::unique_ptr<StoreLock> AcquireLock(uint32_t lock_id, LockMode mode,
                                                 std::chrono::milliseconds wait) = 0;
  // CheckHeld of every lock taken through this store that is alive, for a
  // caller about to write another store under them; none is no error.
  virtual void CheckLocksHeld() {}
  // Removes everything this store holds for the index.
  virtual void DeleteIndex() = 0;
  virtual uint64_t GetNumItems() = 0;
  // Every key under the index number, in no fixed order.
  virtual std::vector<uint64_t> GetAllKeys() = 0;
  virtual void SetValueSize(const uint64_t& size) = 0;
};

}  // namespace velquin_encrypted_index::internal::backing_store
