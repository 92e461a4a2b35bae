/*
 * Builds the store object that matches a configured location, in two steps: the location is
 * checked first, then the store is constructed. Each failure is logged as critical before it is
 * thrown.
 */
#include <stdexcept>
#include <string>

#include "backing_store/memory_keystore.h"
#include "backing_store/postgres_keystore.h"
#include "backing_store/redis_keystore.h"
#include "core/encrypted_index_core.h"

namespace velquin_encrypted_index {

using internal::backing_store::MemoryKeystore;
using internal::backing_store::PostgresKeystore;
using internal::backing_store::RedisKeystore;
using velquin::CoreLogger;

std::unique_ptr<Keystore> CreateBackingStore(const velquin::DBConfig& config,
                                             const std::string& name, const uint64_t& index_id,
                                             const int& role) {
  constexpr const char* kInvalid = "Invalid location for backing store";
  // Stays outside the try below, whose handler would turn the std::invalid_argument of an unknown
  // location into a std::runtime_error.
  switch (config.location_) {
    case velquin::REDIS:
    case velquin::MEMORY:
    case velquin::POSTGRES:
      break;
    case velquin::NONE:
      CoreLogger()->critical(std::string("Failed to create backing store: ") + kInvalid);
      throw std::runtime_error(kInvalid);
    default:
      CoreLogger()->critical(kInvalid);
      throw std::invalid_argument(kInvalid);
  }
  try {
    const velquin::DBConfig copy = config;
    switch (config.location_) {
      case velquin::REDIS:
        return std::make_unique<RedisKeystore>(copy, name, index_id, role);
      case velquin::POSTGRES:
        return std::make_unique<PostgresKeystore>(copy, name, index_id, role);
      // Only MEMORY can arrive here, since the first switch has thrown for everything else.
      default:
        return std::make_unique<MemoryKeystore>(index_id, role);
    }
  } catch (const std::exception& e) {
    CoreLogger()->critical(std::string("Failed to create backing store: ") + e.what());
    // Callers see one type for any construction failure; only the text of the original exception
    // survives.
    throw std::runtime_error(e.what());
  }
}

}  // namespace velquin_encrypted_index
