// IndexParams: what the client hands to an index it creates or opens. The
// constructor takes the first nine fields; the creator sets the last three.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "foundation/db_config.h"

namespace velquin_encrypted_index {

struct IndexParams {
  std::string index_name;
  uint8_t index_key[32] = {};
  velquin::DBConfig index_location;
  velquin::DBConfig config_location;
  velquin::DBConfig items_location;
  velquin::DBConfig data_location;  // NONE becomes a copy of index_location
  std::optional<int32_t> cpu_threads;
  std::optional<bool> gpu_accelerate;
  std::optional<uint64_t> lru_cache_size;  // token-cache capacity; absent = no cache
  // Read only when an index is created.
  int32_t tree_depth = 32;
  int32_t vocab_size = 1;
  uint64_t payload_size = 0;  // dimension x 4

  IndexParams() = default;
  IndexParams(std::string name, const uint8_t (&key)[32], velquin::DBConfig index_loc,
              velquin::DBConfig config_loc, velquin::DBConfig items_loc,
              velquin::DBConfig data_loc, std::optional<int32_t> threads,
              std::optional<bool> gpu, std::optional<uint64_t> cache_size)
      : index_name(std::move(name)),
        index_location(std::move(index_loc)),
        config_location(std::move(config_loc)),
        items_location(std::move(items_loc)),
        data_location(std::move(data_loc)),
        cpu_threads(threads),
        gpu_accelerate(gpu),
        lru_cache_size(cache_size) {
    std::memcpy(index_key, key, sizeof(index_key));
    if (data_location.location_ == velquin::NONE) data_location = index_location;
  }
};

}  // namespace velquin_encrypted_index
