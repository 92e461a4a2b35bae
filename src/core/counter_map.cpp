// The counter map (one counter per token, sealed in the index store beside a
// version that the store compares and advances atomically) and the per-token
// salts and seeds of the key tree.
#include <chrono>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "core/encrypted_index_core.h"
#include "core/value_binding.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace velquin_encrypted_index {
namespace {

// A stored map that is gone while entries stand: retrying cannot help, and
// starting from zeros would hand out counter values live entries hold.
class MissingMap : public std::runtime_error {
 public:
  MissingMap() : std::runtime_error(kMissingMapMessage) {}
};

// 30 to 70 ms. Seeded per thread from the system's random source, so that
// competing processes started together do not retry in lock-step.
int RetryWaitMs() {
  thread_local std::mt19937 generator(std::random_device{}());
  return std::uniform_int_distribution<int>(30, 70)(generator);
}

}  // namespace

// Sets counter_map and map_version from the store. PushCounterMap later hands that version back as
// the expected one, so every push has to follow a load.
void EncryptedIndexCore::LoadCounterMap() {
  auto [sealed, version] = index_store->GetMap(kMapKey, kMapVersionKey);
  if (sealed.empty() && index_store->GetNumItems() != 0) {
    // Another holder's first reservation may have landed since the read: it is
    // stored before anything else, so a second read finds it.
    std::tie(sealed, version) = index_store->GetMap(kMapKey, kMapVersionKey);
    if (sealed.empty()) {
      logger->error(kMissingMapMessage);
      throw MissingMap();
    }
  }
  // The token cache belongs to one map version. A different version means that another holder has
  // written since, so the cached tokens are dropped.
  if (version != cache_version_) {
    token_cache.Clear();
    cache_version_ = version;
  }
  // Still empty at this point means that the store reported no items, so starting from zero cannot
  // repeat a counter value held by a live entry.
  if (sealed.empty()) {
    logger->warning("No map data found in the backing store. Creating a new map.");
    counter_map.assign(vocab_size, 0);
    map_version = 0;
    return;
  }
  // Taken before the move below, which leaves sealed without its bytes. The whole map is sealed as
  // a single row.
  const uint64_t width = sealed.size();
  const DenseMatrix<uint8_t> row(std::move(sealed), width);
  const std::vector<uint8_t> plain = BatchDecryptMatrix(row, index_key).data;
  std::vector<uint32_t> counters(plain.size() / 4);
  for (size_t i = 0; i < counters.size(); ++i) {
    const uint8_t* p = plain.data() + 4 * i;
    // Least significant byte first, the reverse of PushCounterMap: the bytes 2, 1, 0, 0 give 258.
    // The two loops have to change together.
    counters[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                  uint32_t{p[3]} << 24;
  }
  counter_map = std::move(counters);
  map_version = version;
  logger->info("Current counter_map version: " + std::to_string(version));
}

// Answers false when the store refuses the push, and lets exceptions through. map_version keeps
// the loaded value even after success; BumpMapVersion relies on that.
bool EncryptedIndexCore::PushCounterMap() {
  std::vector<uint8_t> bytes(counter_map.size() * 4);
  for (size_t i = 0; i < counter_map.size(); ++i) {
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(counter_map[i] >> (8 * b));
  }
  const uint64_t width = bytes.size();
  const DenseMatrix<uint8_t> row(std::move(bytes), width);
  const DenseMatrix<uint8_t> sealed = BatchEncryptMatrix(row, index_key);
  if (!index_store->PushMap(kMapKey, sealed.data, kMapVersionKey, map_version)) return false;
  // A push that follows the version the cache was filled under keeps the cache and moves its
  // version along. Loaded at 7 and stored as 8, the next load at 8 clears nothing.
  if (cache_version_ != map_version) token_cache.Clear();
  cache_version_ = map_version + 1;
  return true;
}

// Throws at the first token that has no counter or, with need_salts, no salt: with 4 counters,
// tokens 0 to 3 pass. Callers can then index both tables without further checks.
void EncryptedIndexCore::CheckTokens(const std::vector<uint32_t>& tokens, bool need_salts) const {
  for (uint32_t token : tokens) {
    if (token < counter_map.size() && (!need_salts || token < salts_and_seeds.size())) continue;
    const std::string message = "Token " + std::to_string(token) +
                                " is out of range for an index of " +
                                std::to_string(counter_map.size()) + " lists";
    logger->error(message);
    throw std::out_of_range(message);
  }
}

std::vector<uint32_t> EncryptedIndexCore::UpdateMap(const std::vector<uint32_t>& input_tokens) {
  return ReserveCounters(input_tokens, false);
}

std::vector<uint32_t> EncryptedIndexCore::ReserveCounters(
    const std::vector<uint32_t>& input_tokens, bool from_zero) {
  for (int attempt = 0;; ++attempt) {
    logger->info("Updating Map. Num retries: " + std::to_string(attempt));
    std::string failure;
    bool stored = false;
    std::vector<uint32_t> reserved;
    try {
      LoadCounterMap();
    } catch (const MissingMap&) {
      throw;
    } catch (const internal::backing_store::LockLostError&) {
      throw;  // the caller's locks are gone: no retry may go on without them
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) {
      // The load still matters for a rebuild: its version is the one the
      // push must follow.
      if (from_zero) counter_map.assign(vocab_size, 0);
      // A bad token or a full counter is no conflict with another writer:
      // refuse at once, before any counter changes.
      CheckTokens(input_tokens, false);
      std::vector<uint32_t> next = counter_map;
      reserved.reserve(input_tokens.size());
      for (uint32_t token : input_tokens) {
        if (next[token] == std::numeric_limits<uint32_t>::max()) {
          const std::string message =
              "Counter of token " + std::to_string(token) + " cannot grow any further";
          logger->error(message);
          throw std::overflow_error(message);
        }
        reserved.push_back(next[token]++);
      }
      counter_map = std::move(next);
      try {
        stored = PushCounterMap();
      } catch (const internal::backing_store::LockLostError&) {
        throw;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (stored) {
      logger->info("Map update succeeded.");
      return reserved;
    }
    const int wait_ms = RetryWaitMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    if (failure.empty()) {
      logger->warning("Map update failed. Retrying...");
    } else {
      logger->warning("Map update failed: " + failure + ". Retrying after " +
                      std::to_string(wait_ms) + "ms...");
    }
    if (attempt + 1 == kMapUpdateAttempts) {
      throw std::runtime_error("Failed to update map in " + std::to_string(kMapUpdateAttempts) +
                               " retries.");
    }
  }
}

uint64_t EncryptedIndexCore::BumpMapVersion() {
  for (int attempt = 0;; ++attempt) {
    std::string failure;
    try {
      LoadCounterMap();
      if (PushCounterMap()) return map_version + 1;
    } catch (const MissingMap&) {
      throw;
    } catch (const internal::backing_store::LockLostError&) {
      throw;  // the caller's locks are gone: no retry may go on without them
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const int wait_ms = RetryWaitMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    logger->warning(failure.empty() ? std::string("Map version bump refused. Retrying...")
                                    : "Map version bump failed: " + failure + ". Retrying...");
    if (attempt + 1 == kMapUpdateAttempts) {
      throw std::runtime_error("Failed to update map in " + std::to_string(kMapUpdateAttempts) +
                               " retries.");
    }
  }
}

// Asks the store directly and leaves counter_map, map_version and the token cache untouched.
uint64_t EncryptedIndexCore::StoredMapVersion() {
  return index_store->GetMap(kMapKey, kMapVersionKey).second;
}

std::unique_ptr<StoreLock> EncryptedIndexCore::LockIndex(uint32_t lock_id, LockMode mode,
                                                         std::chrono::milliseconds wait) {
  return index_store->AcquireLock(lock_id, mode, wait);
}

void EncryptedIndexCore::EnsureSaltsAndSeeds() {
  if (!salts_and_seeds.empty()) {
    // A table of the right size is kept. Any other size has the whole table derived again, which
    // gives the tokens already present the same values, as they depend only on token, key and name
    // digest.
    if (salts_and_seeds.size() == vocab_size) return;
    logger->info("Regenerating salts_and_seeds due to size mismatch. Current size: " +
                 std::to_string(salts_and_seeds.size()) +
                 ", Expected: " + std::to_string(vocab_size));
  }
  salts_and_seeds = GenerateSaltsAndSeeds(vocab_size, index_key, index_name_digest);
}

std::vector<SaltAndSeed> DeriveSaltsAndSeeds(const std::vector<uint32_t>& tokens,
                                             const uint8_t (&index_key)[32],
                                             const uint8_t (&index_name_digest)[32]) {
  std::vector<SaltAndSeed> result(tokens.size());
  std::vector<uint8_t> message(4);
  for (size_t i = 0; i < tokens.size(); ++i) {
    // The message is the token as 4 little-endian bytes, so 258 becomes 2, 1, 0, 0. Another byte
    // order would change every salt and seed, and with them the key tree.
    for (int b = 0; b < 4; ++b) message[b] = static_cast<uint8_t>(tokens[i] >> (8 * b));
    // The salt is derived with the name digest and the seed with the index key, so the same token
    // has different salts under different index names.
    HmacSha3_256(index_name_digest, message, result[i].salt);
    HmacSha3_256(index_key, message, result[i].seed);
  }
  return result;
}

std::vector<SaltAndSeed> GenerateSaltsAndSeeds(uint64_t count, const uint8_t (&index_key)[32],
                                               const uint8_t (&index_name_digest)[32]) {
  // Exactly 2^32 lists are still allowed, as their tokens run from 0 to 2^32 - 1. The sum is made
  // in 64 bits because it would wrap to 0 in 32.
  if (count > uint64_t{std::numeric_limits<uint32_t>::max()} + 1) {
    throw std::length_error("Vocabulary of " + std::to_string(count) +
                            " lists exceeds 32-bit tokens");
  }
  std::vector<uint32_t> tokens(count);
  // The loop variable is 64 bits wide because a 32-bit one would wrap before reaching a count of
  // 2^32 and never end.
  for (uint64_t t = 0; t < count; ++t) tokens[t] = static_cast<uint32_t>(t);
  return DeriveSaltsAndSeeds(tokens, index_key, index_name_digest);
}

}  // namespace velquin_encrypted_index
