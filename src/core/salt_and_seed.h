// SaltAndSeed: the per-token secrets from which the key tree derives entry keys
// and pads. Recomputed from the index key and name whenever an index is opened;
// never stored.
#pragma once

#include <cstdint>

namespace velquin_encrypted_index {

struct SaltAndSeed {
  uint8_t salt[32];  // HMAC-SHA3-256(index_name_digest, token as u32 little-endian)
  uint8_t seed[32];  // HMAC-SHA3-256(index_key, token as u32 little-endian)
};

static_assert(sizeof(SaltAndSeed) == 64);

}  // namespace velquin_encrypted_index
