#include "core/key_tree.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "crypto/digest.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {
namespace {

using Lanes = uint64_t[4];

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The salt and seed as lanes, read once per token.
struct TokenLanes {
  uint64_t salt[4];
  uint64_t seed[4];
  explicit TokenLanes(const SaltAndSeed& s) {
    for (int i = 0; i < 4; ++i) {
      salt[i] = LoadLE64(s.salt + 8 * i);
      seed[i] = LoadLE64(s.seed + 8 * i);
    }
  }
};

// Counter bit taken at level j of a walk of depth `depth`.
inline unsigned BitPosition(uint64_t depth, uint64_t level) {
  return static_cast<unsigned>((depth - 1 - level) % 32);
}

inline void Step(const Lanes& from, uint64_t bit, Lanes& to) {
  Lanes input = {from[0] ^ bit, from[1], from[2], from[3]};
  Sha3_256Lanes32(input, to);
}

// The key's input is salt bytes 0-15 and leaf bytes 0-15, the pad's bytes 16-31
// of both.
inline void KeyAndPadInputs(const TokenLanes& token, const uint64_t* leaf, Lanes& key_input,
                            Lanes& pad_input) {
  key_input[0] = token.salt[0], key_input[1] = token.salt[1];
  key_input[2] = leaf[0], key_input[3] = leaf[1];
  pad_input[0] = token.salt[2], pad_input[1] = token.salt[3];
  pad_input[2] = leaf[2], pad_input[3] = leaf[3];
}

inline EntryKeyAndPad KeyAndPad(const TokenLanes& token, const uint64_t* leaf) {
  Lanes key_input, pad_input;
  KeyAndPadInputs(token, leaf, key_input, pad_input);
  return {Sha3_256Lanes32ToU64(key_input), Sha3_256Lanes32ToU64(pad_input)};
}

// KeyAndPad of two (token, leaf) pairs: their four digests side by side.
inline void KeyAndPadTwo(const TokenLanes& token_a, const uint64_t* leaf_a,
                         const TokenLanes& token_b, const uint64_t* leaf_b, EntryKeyAndPad& a,
                         EntryKeyAndPad& b) {
  uint64_t inputs[4][4];
  KeyAndPadInputs(token_a, leaf_a, inputs[0], inputs[1]);
  KeyAndPadInputs(token_b, leaf_b, inputs[2], inputs[3]);
  uint64_t digests[4];
  Sha3_256Lanes32ToU64x4(inputs, digests);
  a = {digests[0], digests[1]};
  b = {digests[2], digests[3]};
}

EntryKeyAndPad WalkEntry(const TokenLanes& token, uint32_t counter, uint64_t depth) {
  Lanes state = {token.seed[0], token.seed[1], token.seed[2], token.seed[3]};
  for (uint64_t j = 0; j < depth; ++j) {
    Step(state, (counter >> BitPosition(depth, j)) & 1U, state);
  }
  return KeyAndPad(token, state);
}

// WalkEntry of four (token, counter) pairs side by side.
void DeriveFourEntries(const std::vector<SaltAndSeed>& salts_and_seeds, const uint32_t* tokens,
                       const uint32_t* counters, uint64_t depth, EntryKeyAndPad (&out)[4]) {
  TokenLanes lanes[4] = {TokenLanes(salts_and_seeds[tokens[0]]),
                         TokenLanes(salts_and_seeds[tokens[1]]),
                         TokenLanes(salts_and_seeds[tokens[2]]),
                         TokenLanes(salts_and_seeds[tokens[3]])};
  uint64_t states[4][4];
  for (int k = 0; k < 4; ++k) std::copy(lanes[k].seed, lanes[k].seed + 4, states[k]);
  for (uint64_t j = 0; j < depth; ++j) {
    for (int k = 0; k < 4; ++k) states[k][0] ^= (counters[k] >> BitPosition(depth, j)) & 1U;
    Sha3_256Lanes32x4(states, states);
  }
  KeyAndPadTwo(lanes[0], states[0], lanes[1], states[1], out[0], out[1]);
  KeyAndPadTwo(lanes[2], states[2], lanes[3], states[3], out[2], out[3]);
}

void RefuseZeroDepth(uint64_t tree_depth) {
  if (tree_depth != 0) return;
  const std::string text = "The number of round should be at least 1.";
  velquin::CoreLogger()->error(text);
  throw std::invalid_argument(text);
}

[[noreturn]] void RefuseToken(uint32_t token, size_t limit, const char* what) {
  const std::string text = "Token " + std::to_string(token) + " is out of range (" + what +
                           " has " + std::to_string(limit) + " entries)";
  velquin::CoreLogger()->error(text);
  throw std::out_of_range(text);
}

// Runs `body(i)` for i in [0, n) on the thread pool and rethrows the first
// exception after the loop (none may leave an OpenMP region).
template <typename Body>
void ParallelFor(int64_t n, bool dynamic, Body body) {
  std::exception_ptr failure;
#pragma omp parallel
  {
    auto guarded = [&](int64_t i) {
      try {
        body(i);
      } catch (...) {
#pragma omp critical(velquin_key_tree_failure)
        if (!failure) failure = std::current_exception();
      }
    };
    if (dynamic) {
#pragma omp for schedule(dynamic, 1)
      for (int64_t i = 0; i < n; ++i) guarded(i);
    } else {
#pragma omp for schedule(static)
      for (int64_t i = 0; i < n; ++i) guarded(i);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// A run of counter values of one query token, the unit of parallel work.
struct WorkUnit {
  uint32_t token;
  uint64_t first;   // first counter value
  uint64_t count;   // number of values
  uint64_t output;  // position of the first value in keys and pads
};

// Units long enough that the first full walk of each (depth digests) costs
// little beside its ~4 digests per entry.
constexpr uint64_t kMinUnitLength = 256;

}  // namespace

EntryKeyAndPad DeriveEntry(const SaltAndSeed& salt_and_seed, uint32_t counter,
                           uint64_t tree_depth) {
  return WalkEntry(TokenLanes(salt_and_seed), counter, tree_depth);
}

void DeriveEntryRange(const SaltAndSeed& salt_and_seed, uint64_t tree_depth, uint64_t first,
                      uint64_t count, uint64_t* keys, uint64_t* pads) {
  if (count == 0) return;
  if (tree_depth == 0) RefuseZeroDepth(tree_depth);
  if (first > (uint64_t{1} << 32) || count > (uint64_t{1} << 32) - first) {
    throw std::out_of_range("Counter values beyond 2^32 requested from the key tree");
  }
  const TokenLanes token(salt_and_seed);
  const uint64_t depth = tree_depth;
  // The first level that reads each counter bit: when consecutive values differ
  // in bits B, the states above the first level reading any bit of B are shared.
  uint64_t first_level[32];
  for (unsigned p = 0; p < 32; ++p) {
    first_level[p] = p + 1 <= depth ? (depth - 1 - p) % 32 : depth;
  }
  // Lanes 4j .. 4j + 3 hold the state after j levels for the current value.
  std::vector<uint64_t> states(4 * (depth + 1));
  std::copy(token.seed, token.seed + 4, states.begin());
  auto descend = [&](uint32_t counter, uint64_t from_level) {
    for (uint64_t j = from_level; j < depth; ++j) {
      const uint64_t* from = states.data() + 4 * j;
      Lanes next;
      Step({from[0], from[1], from[2], from[3]}, (counter >> BitPosition(depth, j)) & 1U, next);
      std::copy(next, next + 4, states.data() + 4 * (j + 1));
    }
  };
  // Keys and pads of two values at a time: their four digests side by side.
  uint64_t held_leaf[4];
  uint64_t held = count;  // the value whose leaf waits for a partner, if < count
  auto emit = [&](uint64_t i) {
    const uint64_t* leaf = states.data() + 4 * depth;
    if (held == count) {
      std::copy(leaf, leaf + 4, held_leaf);
      held = i;
      return;
    }
    EntryKeyAndPad earlier, this_one;
    KeyAndPadTwo(token, held_leaf, token, leaf, earlier, this_one);
    keys[held] = earlier.key;
    pads[held] = earlier.pad;
    keys[i] = this_one.key;
    pads[i] = this_one.pad;
    held = count;
  };
  uint32_t counter = static_cast<uint32_t>(first);
  descend(counter, 0);
  emit(0);
  for (uint64_t i = 1; i < count; ++i) {
    const uint32_t next = static_cast<uint32_t>(first + i);
    uint32_t changed = counter ^ next;
    uint64_t level = depth;
    while (changed != 0) {
      const unsigned p = static_cast<unsigned>(__builtin_ctz(changed));
      level = std::min(level, first_level[p]);
      changed &= changed - 1;
    }
    descend(next, level);
    counter = next;
    emit(i);
  }
  if (held != count) {
    const EntryKeyAndPad entry = KeyAndPad(token, held_leaf);
    keys[held] = entry.key;
    pads[held] = entry.pad;
  }
}

IndexEntries GenerateIndexEntries(const std::vector<uint32_t>& tokens,
                                  const std::vector<uint64_t>& item_hash_ids,
                                  const std::vector<SaltAndSeed>& salts_and_seeds,
                                  uint64_t tree_depth, const std::vector<uint32_t>& counters) {
  velquin::Logger* logger = velquin::CoreLogger();
  if (tokens.size() != item_hash_ids.size()) {
    logger->error("The number of centroid Ids does not match the number item Ids.\nCentroid Ids: " +
                  std::to_string(tokens.size()) +
                  "\nItem Ids: " + std::to_string(item_hash_ids.size()));
    throw std::invalid_argument("The number of centroid Ids does not match the number item Ids.");
  }
  RefuseZeroDepth(tree_depth);
  if (counters.size() != tokens.size()) {
    const std::string text = "The number of counter values (" + std::to_string(counters.size()) +
                             ") does not match the number of centroid Ids (" +
                             std::to_string(tokens.size()) + ")";
    logger->error(text);
    throw std::invalid_argument(text);
  }
  for (uint32_t token : tokens) {
    if (token >= salts_and_seeds.size()) {
      RefuseToken(token, salts_and_seeds.size(), "salts_and_seeds");
    }
  }
  IndexEntries entries;
  entries.keys.assign(tokens.size(), 0);
  entries.values.assign(tokens.size(), 0);
  // Four entries walk side by side: their walks have the same depth.
  const uint64_t n = tokens.size();
  ParallelFor(static_cast<int64_t>((n + 3) / 4), false, [&](int64_t group) {
    const uint64_t first = 4 * static_cast<uint64_t>(group);
    EntryKeyAndPad derived[4];
    if (first + 4 <= n) {
      DeriveFourEntries(salts_and_seeds, tokens.data() + first, counters.data() + first,
                        tree_depth, derived);
    } else {
      for (uint64_t i = first; i < n; ++i) {
        derived[i - first] = DeriveEntry(salts_and_seeds[tokens[i]], counters[i], tree_depth);
      }
    }
    for (uint64_t i = first; i < std::min(n, first + 4); ++i) {
      entries.keys[i] = derived[i - first].key;
      entries.values[i] = item_hash_ids[i] ^ derived[i - first].pad;
    }
  });
  return entries;
}

QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& query_tokens,
                                const std::vector<SaltAndSeed>& salts_and_seeds,
                                const std::vector<uint32_t>& counter_map, uint64_t tree_depth) {
  velquin::Logger* logger = velquin::CoreLogger();
  if (salts_and_seeds.size() < query_tokens.size()) {
    logger->error("Number of centroid not matching the number of seeds.\nCentroid Ids: " +
                  std::to_string(query_tokens.size()) +
                  " Seeds: " + std::to_string(salts_and_seeds.size()));
    throw std::invalid_argument("Number of centroid not matching the number of seeds.");
  }
  RefuseZeroDepth(tree_depth);
  QueryTokens result;
  if (query_tokens.empty()) {
    logger->warning("Empty input");
    return result;
  }
  for (uint32_t token : query_tokens) {
    if (token >= counter_map.size()) RefuseToken(token, counter_map.size(), "counter_map");
    if (token >= salts_and_seeds.size()) {
      RefuseToken(token, salts_and_seeds.size(), "salts_and_seeds");
    }
  }
  result.offsets.resize(query_tokens.size() + 1);
  result.offsets[0] = 0;
  for (size_t k = 0; k < query_tokens.size(); ++k) {
    result.offsets[k + 1] = result.offsets[k] + counter_map[query_tokens[k]];
  }
  const uint64_t total = result.offsets.back();
  result.keys.assign(total, 0);
  result.pads.assign(total, 0);
  if (total == 0) return result;

  // Split every token's entries into runs so that all threads share the work
  // even when one token holds every entry (an untrained index).
  const uint64_t threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  const uint64_t unit_length = std::max(kMinUnitLength, (total + threads * 8 - 1) / (threads * 8));
  std::vector<WorkUnit> units;
  units.reserve(total / unit_length + query_tokens.size());
  for (size_t k = 0; k < query_tokens.size(); ++k) {
    const uint64_t n = counter_map[query_tokens[k]];
    for (uint64_t first = 0; first < n; first += unit_length) {
      units.push_back({query_tokens[k], first, std::min(unit_length, n - first),
                       result.offsets[k] + first});
    }
  }
  ParallelFor(static_cast<int64_t>(units.size()), true, [&](int64_t u) {
    const WorkUnit& unit = units[u];
    DeriveEntryRange(salts_and_seeds[unit.token], tree_depth, unit.first, unit.count,
                     result.keys.data() + unit.output, result.pads.data() + unit.output);
  });
  return result;
}

std::vector<uint64_t> DecryptHashIds(const DenseMatrix<uint8_t>& entries,
                                     const std::vector<uint64_t>& pads) {
  if (entries.cols != 8) {
    velquin::CoreLogger()->error("Invalid encrypted item ID size\nExpected: 8\nActual: " +
                                 std::to_string(entries.cols));
    throw std::invalid_argument("Invalid encrypted item ID size");
  }
  if (pads.size() < entries.rows) {
    const std::string text = "Fewer pads (" + std::to_string(pads.size()) +
                             ") than encrypted item IDs (" + std::to_string(entries.rows) + ")";
    velquin::CoreLogger()->error(text);
    throw std::out_of_range(text);
  }
  std::vector<uint64_t> hash_ids(entries.rows);
  for (uint64_t i = 0; i < entries.rows; ++i) hash_ids[i] = LoadLE64(entries.row(i)) ^ pads[i];
  return hash_ids;
}

}  // namespace velquin_encrypted_index
