// What the store implementations share in refusing and failing: a bad argument
// is logged at ERROR and thrown as std::invalid_argument, a failed command is
// logged at ERROR and thrown as std::runtime_error, with the same text unless a
// function says otherwise. Also the batch calls' common checks and lines, and
// the 8-byte little-endian form of a number. For the stores only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backing_store/keystore.h"
#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index::internal::backing_store {

[[noreturn]] void Refuse(const std::string& text);
// The line may carry numbers that the exception leaves out.
[[noreturn]] void Refuse(const std::string& logged, const std::string& thrown);
[[noreturn]] void Fail(const std::string& text);

// Batch pushes: "No keys provided for batch insertion".
void RefuseEmptyBatch(const std::vector<uint64_t>& keys);
// "Mismatch between number of keys and batch size", the line with both counts.
void RefuseCountMismatch(size_t keys, size_t values);
// Rows that are not value_size wide: "Amount of data must be divisible by the
// size of each value", the line with the byte totals. REQUIRES: one row per key.
void RefuseRowWidth(const DenseMatrix<uint8_t>& values, uint64_t value_size);

// Batch reads: logs "Getting <n> items from <store>"; with no key, warns and
// answers true (nothing to read).
bool NothingToGet(const std::vector<uint64_t>& keys, const char* store);

// A configuration record that is not there. The line names the record, the
// exception the index (the name less its 4-character suffix).
[[noreturn]] void FailMissingRecord(const std::string& name, const char* store);

// A lock that excludes nothing, for a store only one object can reach.
std::unique_ptr<StoreLock> UnsharedLock();

// Lock waits that poll: sleeps a short random while (never past `deadline`), so
// waiters that started together do not keep meeting.
void PauseBeforeRetry(std::chrono::steady_clock::time_point deadline);
// "Timed out after <n> s waiting for another holder of the index (lock <id>,
// shared|exclusive)".
[[noreturn]] void FailLockTimeout(std::chrono::milliseconds wait, uint32_t lock_id, LockMode mode);
// Logs and throws LockLostError: "Lost the lock of the index (<what>): another
// holder may have changed the index meanwhile, so the call was not completed;
// retry it".
[[noreturn]] void FailLockLost(const std::string& what);

// The index number a store of `role` works on: the index id plus the role,
// wrapping.
inline uint64_t StoreIndexNumber(uint64_t index_id, int role) {
  return index_id + static_cast<uint64_t>(static_cast<int64_t>(role));
}

// Whether the idle connection on socket `fd` has something to read or has
// closed: a server answers nothing unasked, so it ended the session (a
// restart, a terminated backend). Checked before a call goes out, so that a
// connection lost while idle is made again instead of failing the call.
bool IdleSocketEnded(int fd);

std::string LittleEndian8(uint64_t value);
// The number in the 8 bytes at `bytes`, least significant first.
uint64_t FromLittleEndian8(const char* bytes);

}  // namespace velquin_encrypted_index::internal::backing_store
