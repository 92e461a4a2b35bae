// Key tree: the store key of an index entry and the pad that masks its item
// hash id, derived from the token's salt and seed and the entry's counter value
// by a walk of SHA3-256 states that takes one counter bit per level. Writers
// derive one entry per item; readers derive every entry 0 .. counter - 1 of a
// token and unmask the hash ids the index store returns.
//
// The generators run on the OpenMP thread pool, are called from one thread and
// log their refusals through the core logger before throwing.
#pragma once

#include <cstdint>
#include <vector>

#include "core/salt_and_seed.h"
#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index {

struct IndexEntries {
  std::vector<uint64_t> keys;    // index-store key of each item's entry
  std::vector<uint64_t> values;  // item hash id XOR pad, stored little-endian
};

struct QueryTokens {
  std::vector<uint64_t> keys;  // entry keys, token by token, in counter order
  std::vector<uint64_t> pads;  // pad of each key
  // Entries of query token k are at [offsets[k], offsets[k + 1]); one more
  // entry than there are query tokens (none at all for no query tokens).
  std::vector<uint64_t> offsets;
};

struct EntryKeyAndPad {
  uint64_t key;
  uint64_t pad;
};

// Entry key and pad of counter value `counter` under one token, by the plain
// walk from the seed (tree_depth digests, then two for key and pad).
EntryKeyAndPad DeriveEntry(const SaltAndSeed& salt_and_seed, uint32_t counter,
                           uint64_t tree_depth);

// Entry keys and pads of the counter values [first, first + count) of one token
// into keys[0 .. count) and pads[0 .. count); first + count <= 2^32. Neighbouring
// values share the walk of their common leading bits, so a long range costs
// about four digests per entry. Bit-identical to DeriveEntry.
void DeriveEntryRange(const SaltAndSeed& salt_and_seed, uint64_t tree_depth, uint64_t first,
                      uint64_t count, uint64_t* keys, uint64_t* pads);

// One entry per item: item i lies under tokens[i] with counter value
// counters[i]. Throws std::invalid_argument when the lengths differ or the
// depth is 0, and std::out_of_range for a token without a salt and seed.
IndexEntries GenerateIndexEntries(const std::vector<uint32_t>& tokens,
                                  const std::vector<uint64_t>& item_hash_ids,
                                  const std::vector<SaltAndSeed>& salts_and_seeds,
                                  uint64_t tree_depth, const std::vector<uint32_t>& counters);

// Keys and pads of entries 0 .. counter_map[t] - 1 of every query token t.
// Throws std::invalid_argument when there are fewer salts and seeds than query
// tokens or the depth is 0, and std::out_of_range for a token beyond the
// counter map or the salts and seeds. No query tokens: three empty lists.
QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& query_tokens,
                                const std::vector<SaltAndSeed>& salts_and_seeds,
                                const std::vector<uint32_t>& counter_map, uint64_t tree_depth);

// Hash id of each fetched entry row: its 8 bytes read little-endian XOR
// pads[i]. Throws std::invalid_argument "Invalid encrypted item ID size" for
// rows that are not 8 bytes wide, and std::out_of_range for too few pads.
std::vector<uint64_t> DecryptHashIds(const DenseMatrix<uint8_t>& entries,
                                     const std::vector<uint64_t>& pads);

}  // namespace velquin_encrypted_index
