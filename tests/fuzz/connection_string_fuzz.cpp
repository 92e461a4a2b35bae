// Connection strings a caller hands to DBConfig: the Redis store's reader of
// "key:value,..." pairs, and the masking of a location for the core's log line.
// Input: the connection string.
#include <string>

#include "backing_store/redis_keystore.h"
#include "core/encrypted_index_core.h"
#include "fuzz_support.h"

using velquin_encrypted_index::internal::backing_store::RedisKeystore;

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto params = RedisKeystore::ParseConnectionString(text);
  size_t bytes = 0;
  for (const auto& [key, value] : params) {
    // A key ends at its colon and a value at its comma.
    FUZZ_CHECK(key.find(':') == std::string::npos, key);
    FUZZ_CHECK(value.find(',') == std::string::npos, value);
    FUZZ_CHECK(text.find(key + ":" + value) != std::string::npos, key);
    bytes += key.size() + value.size() + 1;
  }
  FUZZ_CHECK(bytes <= text.size() + 1, "");

  for (velquin::Location location : {velquin::POSTGRES, velquin::REDIS}) {
    velquin_encrypted_index::LocationForLog(velquin::DBConfig(location, "t", text));
  }
  return 0;
}
