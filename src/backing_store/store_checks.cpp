#include "backing_store/store_checks.h"

#include <poll.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/logger.h"

namespace velquin_encrypted_index::internal::backing_store {

using velquin::CoreLogger;

void Refuse(const std::string& text) { Refuse(text, text); }

void Refuse(const std::string& logged, const std::string& thrown) {
  CoreLogger()->error(logged);
  throw std::invalid_argument(thrown);
}

void Fail(const std::string& text) {
  CoreLogger()->error(text);
  throw std::runtime_error(text);
}

void RefuseEmptyBatch(const std::vector<uint64_t>& keys) {
  if (keys.empty()) Refuse("No keys provided for batch insertion");
}

void RefuseCountMismatch(size_t keys, size_t values) {
  if (values != keys) {
    Refuse("Mismatch between number of keys (" + std::to_string(keys) + ") and batch size (" +
               std::to_string(values) + ")",
           "Mismatch between number of keys and batch size");
  }
}

void RefuseRowWidth(const DenseMatrix<uint8_t>& values, uint64_t value_size) {
  // The logged totals are actual against expected bytes: 3 rows of 5 bytes with value_size 4 log
  // 15 and 12.
  if (values.cols != value_size) {
    Refuse("Amount of data (" + std::to_string(values.rows * values.cols) +
               ") must be divisible by the size of each value (" +
               std::to_string(value_size * values.rows) + ")",
           "Amount of data must be divisible by the size of each value");
  }
}

bool NothingToGet(const std::vector<uint64_t>& keys, const char* store) {
  CoreLogger()->info("Getting " + std::to_string(keys.size()) + " items from " + store);
  if (!keys.empty()) return false;
  CoreLogger()->warning("No keys provided for batch retrieval");
  return true;
}

void FailMissingRecord(const std::string& name, const char* store) {
  CoreLogger()->error("Index name '" + name + "' does not exist in " + store + ".");
  // A name shorter than the suffix is shown whole, because size() - 4 would wrap; "docs.vei" is
  // shown as "docs".
  const std::string shown = name.size() >= 4 ? name.substr(0, name.size() - 4) : name;
  throw std::runtime_error("Index name '" + shown + "' does not exist in " + store + ".");
}

std::string LittleEndian8(uint64_t value) {
  std::string bytes(8, '\0');
  // Shifting makes the bytes the same on any host: 258 gives 2, 1 and then six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

uint64_t FromLittleEndian8(const char* bytes) {
  uint64_t value = 0;
  // The cast to uint8_t matters where char is signed: a byte such as 0xF0 would otherwise be
  // sign-extended and set every higher bit.
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

std::unique_ptr<StoreLock> UnsharedLock() { return std::make_unique<StoreLock>(); }

void PauseBeforeRetry(std::chrono::steady_clock::time_point deadline) {
  thread_local std::minstd_rand generator(std::random_device{}());
  // The remainder is 0 to 45, so the pause is 5 to 50 ms.
  const auto pause = std::chrono::milliseconds(5 + generator() % 46);
  const auto left = deadline - std::chrono::steady_clock::now();
  // Past the deadline this returns at once and reports nothing, so the polling caller has to test
  // the deadline itself.
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
}

void FailLockTimeout(std::chrono::milliseconds wait, uint32_t lock_id, LockMode mode) {
  // Whole seconds as such, shorter waits (tests) with their fraction.
  std::ostringstream seconds;
  // Stream output drops trailing zeros: 2000 ms reads "2" and 1500 ms reads "1.5".
  seconds << static_cast<double>(wait.count()) / 1000.0;
  Fail("Timed out after " + seconds.str() + " s waiting for another holder of the index (lock " +
       std::to_string(lock_id) + ", " + (mode == LockMode::kShared ? "shared" : "exclusive") +
       ")");
}

void FailLockLost(const std::string& what) {
  const std::string text = "Lost the lock of the index (" + what +
                           "): another holder may have changed the index meanwhile, so the "
                           "call was not completed; retry it";
  velquin::CoreLogger()->error(text);
  throw LockLostError(text);
}

bool IdleSocketEnded(int fd) {
  if (fd < 0) return true;
  pollfd watched{fd, POLLIN, 0};
  const int ready = poll(&watched, 1, 0);
  // A failed poll tells nothing: the call goes out and finds out.
  return ready > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace velquin_encrypted_index::internal::backing_store
