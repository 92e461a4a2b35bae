#include "core/key_tree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "crypto/digest.h"
#include "foundation/logger.h"
#include "foundation/thread_team.h"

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

EntryKeyAndPad WalkEntry(const TokenLanes& token, uint32_t counter, uint64_t depth) {
  Lanes state = {token.seed[0], token.seed[1], token.seed[2], token.seed[3]};
  for (uint64_t j = 0; j < depth; ++j) {
    Step(state, (counter >> BitPosition(depth, j)) & 1U, state);
  }
  return KeyAndPad(token, state);
}

// The level at which a walk of depth `depth` first reads each counter bit
// (depth for a bit it never reads): when two counter values differ in bits B,
// their walks agree above the first level that reads any bit of B.
struct FirstLevels {
  uint64_t of[32];
  explicit FirstLevels(uint64_t depth) {
    for (unsigned p = 0; p < 32; ++p) of[p] = p + 1 <= depth ? (depth - 1 - p) % 32 : depth;
  }
  uint64_t Restart(uint32_t changed, uint64_t depth) const {
    uint64_t level = depth;
    while (changed != 0) {
      level = std::min(level, of[std::countr_zero(changed)]);
      changed &= changed - 1;
    }
    return level;
  }
};

// Counter values base + i, 0 <= i < kBlock, of one token, for which the walk
// emits `count` entries: entry n has local index local[n] (ascending), or
// first_local + n when `local` is null, and goes to position out[n] of the
// keys and pads, or out_first + n when `out` is null. `base` is a multiple of
// kBlock, so the counters of a block differ only in bits below kBlock.
constexpr uint64_t kBlock = 64;
struct Block {
  uint32_t token = 0;
  uint64_t base = 0;
  uint64_t count = 0;
  const uint32_t* local = nullptr;
  uint64_t first_local = 0;
  const uint64_t* out = nullptr;
  uint64_t out_first = 0;

  uint64_t Local(uint64_t n) const { return local ? local[n] : first_local + n; }
  uint64_t Out(uint64_t n) const { return out ? out[n] : out_first + n; }
};

// Key and pad digests waiting to be computed four at a time.
class PendingDigests {
 public:
  PendingDigests(uint64_t* keys, uint64_t* pads) : keys_(keys), pads_(pads) {}
  ~PendingDigests() = default;

  void Add(const TokenLanes& token, const uint64_t* leaf, uint64_t position) {
    KeyAndPadInputs(token, leaf, inputs_[2 * held_], inputs_[2 * held_ + 1]);
    positions_[held_++] = position;
    if (held_ == 2) Flush();
  }
  void Flush() {
    if (held_ == 0) return;
    if (held_ == 1) {
      std::copy(inputs_[0], inputs_[0] + 4, inputs_[2]);
      std::copy(inputs_[1], inputs_[1] + 4, inputs_[3]);
    }
    uint64_t digests[4];
    Sha3_256Lanes32ToU64x4(inputs_, digests);
    for (int e = 0; e < held_; ++e) {
      keys_[positions_[e]] = digests[2 * e];
      pads_[positions_[e]] = digests[2 * e + 1];
    }
    held_ = 0;
  }

 private:
  uint64_t* keys_;
  uint64_t* pads_;
  uint64_t inputs_[4][4];
  uint64_t positions_[2];
  int held_ = 0;
};

// Walks up to four blocks side by side, four states per digest call: the
// blocks step through the union of their local indices together (their
// counters change in the same low bits at each step), so each step restarts
// every walk at the same level.
struct FourStates {
  uint64_t lanes[4][4];
};

// Each token's walk down to the first level that reads a counter bit any of
// its blocks may set: above it every counter of the token walks the same
// states, which are then derived once per token instead of once per group of
// blocks (a long list spans many groups).
class TokenPrefixes {
 public:
  TokenPrefixes(const std::vector<SaltAndSeed>& salts_and_seeds, const std::vector<Block>& blocks,
                uint64_t depth, const FirstLevels& first_levels) {
    std::unordered_map<uint32_t, uint64_t> highest;  // highest counter a token's blocks may hold
    for (const Block& block : blocks) {
      uint64_t& h = highest[block.token];
      h = std::max(h, block.base + kBlock - 1);
    }
    std::vector<uint32_t> tokens;
    tokens.reserve(highest.size());
    for (const auto& [token, h] : highest) {
      const int bits = std::bit_width(h);
      const uint32_t may_change = bits >= 32 ? ~uint32_t{0} : (uint32_t{1} << bits) - 1;
      Prefix& prefix = prefixes_[token];
      prefix.levels = first_levels.Restart(may_change, depth);
      prefix.states.resize(prefix.levels + 1);
      tokens.push_back(token);
    }
    // Four tokens side by side, each walked with all its counter bits clear.
    for (size_t first = 0; first < tokens.size(); first += 4) {
      const size_t n = std::min<size_t>(4, tokens.size() - first);
      Prefix* group[4];
      uint64_t lanes[4][4] = {};
      uint64_t levels = 0;
      for (size_t k = 0; k < n; ++k) {
        group[k] = &prefixes_.at(tokens[first + k]);
        const TokenLanes token(salts_and_seeds[tokens[first + k]]);
        std::copy(token.seed, token.seed + 4, lanes[k]);
        levels = std::max(levels, group[k]->levels);
      }
      for (uint64_t j = 0;; ++j) {
        for (size_t k = 0; k < n; ++k) {
          if (j <= group[k]->levels) std::copy(lanes[k], lanes[k] + 4, group[k]->states[j].data());
        }
        if (j == levels) break;
        Sha3_256Lanes32x4(lanes, lanes);
      }
    }
  }

  // Levels walked alike by every counter of `token`.
  uint64_t Levels(uint32_t token) const { return prefixes_.at(token).levels; }
  // The state after `level` <= Levels(token) levels.
  const uint64_t* State(uint32_t token, uint64_t level) const {
    return prefixes_.at(token).states[level].data();
  }

 private:
  struct Prefix {
    uint64_t levels = 0;
    std::vector<std::array<uint64_t, 4>> states;
  };
  std::unordered_map<uint32_t, Prefix> prefixes_;
};

void WalkBlocks(const std::vector<SaltAndSeed>& salts_and_seeds, const Block* blocks, int n,
                uint64_t depth, const FirstLevels& first_levels, const TokenPrefixes& prefixes,
                std::vector<FourStates>& states, uint64_t* keys, uint64_t* pads) {
  const TokenLanes lanes[4] = {TokenLanes(salts_and_seeds[blocks[0].token]),
                               TokenLanes(salts_and_seeds[blocks[std::min(1, n - 1)].token]),
                               TokenLanes(salts_and_seeds[blocks[std::min(2, n - 1)].token]),
                               TokenLanes(salts_and_seeds[blocks[std::min(3, n - 1)].token])};
  uint64_t bases[4];
  for (int k = 0; k < 4; ++k) bases[k] = blocks[std::min(k, n - 1)].base;
  // states[j].lanes[k] holds walk k after j levels. The walks start where
  // the first of the four tokens' counters can differ; every later restart is
  // below it, since local indices change bits every token's blocks may set.
  states.resize(depth + 1);
  uint64_t start = depth;
  for (int k = 0; k < 4; ++k) start = std::min(start, prefixes.Levels(blocks[std::min(k, n - 1)].token));
  for (int k = 0; k < 4; ++k) {
    const uint64_t* state = prefixes.State(blocks[std::min(k, n - 1)].token, start);
    std::copy(state, state + 4, states[start].lanes[k]);
  }
  uint64_t next[4] = {0, 0, 0, 0};  // next entry of each block
  PendingDigests pending(keys, pads);
  uint64_t previous = 0;
  bool first = true;
  for (;;) {
    uint64_t i = kBlock;
    for (int k = 0; k < n; ++k) {
      if (next[k] < blocks[k].count) i = std::min(i, blocks[k].Local(next[k]));
    }
    if (i == kBlock) break;
    const uint64_t from =
        first ? start : first_levels.Restart(static_cast<uint32_t>(previous ^ i), depth);
    for (uint64_t j = from; j < depth; ++j) {
      FourStates inputs = states[j];
      for (int k = 0; k < 4; ++k) {
        const uint32_t counter = static_cast<uint32_t>(bases[k] + i);
        inputs.lanes[k][0] ^= (counter >> BitPosition(depth, j)) & 1U;
      }
      Sha3_256Lanes32x4(inputs.lanes, states[j + 1].lanes);
    }
    const FourStates& leaves = states[depth];
    for (int k = 0; k < n; ++k) {
      while (next[k] < blocks[k].count && blocks[k].Local(next[k]) == i) {
        pending.Add(lanes[k], leaves.lanes[k], blocks[k].Out(next[k]));
        ++next[k];
      }
    }
    previous = i;
    first = false;
  }
  pending.Flush();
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

// Runs `body(group)` for every group of up to four blocks, on a thread of the
// pool for every kParallelFrom entries (the entries of one query stay on the
// calling thread), and rethrows the first exception after the loop (none may
// leave an OpenMP region).
void WalkAll(const std::vector<SaltAndSeed>& salts_and_seeds, const std::vector<Block>& blocks,
             uint64_t entries, uint64_t depth, uint64_t* keys, uint64_t* pads) {
  // A thread is worth waking for some milliseconds of work.
  constexpr uint64_t kParallelFrom = 8192;
  const FirstLevels first_levels(depth);
  const TokenPrefixes prefixes(salts_and_seeds, blocks, depth, first_levels);
  const int64_t groups = static_cast<int64_t>((blocks.size() + 3) / 4);
  std::exception_ptr failure;
  const int team = static_cast<int>(
      std::min<int64_t>(velquin::TeamSize(entries, kParallelFrom), std::max<int64_t>(groups, 1)));
  velquin::TeamJoin join;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::vector<FourStates> states;
#pragma omp for schedule(dynamic, 1) nowait
    for (int64_t g = 0; g < groups; ++g) {
      try {
        const size_t first = 4 * static_cast<size_t>(g);
        const int n = static_cast<int>(std::min<size_t>(4, blocks.size() - first));
        WalkBlocks(salts_and_seeds, blocks.data() + first, n, depth, first_levels, prefixes,
                   states, keys, pads);
      } catch (...) {
#pragma omp critical(velquin_key_tree_failure)
        if (!failure) failure = std::current_exception();
      }
    }
    join.Arrive();
  }
  if (failure) std::rethrow_exception(failure);
}

// Appends the blocks of the counter values [first, first + count) of `token`,
// whose entries go to positions out_first onwards.
void AppendRange(uint32_t token, uint64_t first, uint64_t count, uint64_t out_first,
                 std::vector<Block>& blocks) {
  uint64_t value = first;
  const uint64_t end = first + count;
  while (value < end) {
    const uint64_t base = value - value % kBlock;
    const uint64_t take = std::min(end, base + kBlock) - value;
    Block block;
    block.token = token;
    block.base = base;
    block.count = take;
    block.first_local = value - base;
    block.out_first = out_first + (value - first);
    blocks.push_back(block);
    value += take;
  }
}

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
  std::vector<Block> blocks;
  AppendRange(0, first, count, 0, blocks);
  WalkAll({salt_and_seed}, blocks, count, tree_depth, keys, pads);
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
  const uint64_t n = tokens.size();
  IndexEntries entries;
  entries.keys.assign(n, 0);
  entries.values.assign(n, 0);
  // In token and counter order, neighbouring counters of a token share the
  // upper part of their walks.
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return tokens[a] != tokens[b] ? tokens[a] < tokens[b] : counters[a] < counters[b];
  });
  std::vector<uint32_t> local(n);
  std::vector<Block> blocks;
  for (uint64_t first = 0; first < n;) {
    const uint32_t token = tokens[order[first]];
    const uint64_t base = counters[order[first]] - counters[order[first]] % kBlock;
    uint64_t end = first;
    for (; end < n && tokens[order[end]] == token && counters[order[end]] - base < kBlock; ++end) {
      local[end] = static_cast<uint32_t>(counters[order[end]] - base);
    }
    Block block;
    block.token = token;
    block.base = base;
    block.count = end - first;
    block.local = local.data() + first;
    block.out = order.data() + first;
    blocks.push_back(block);
    first = end;
  }
  std::vector<uint64_t> pads(n);
  WalkAll(salts_and_seeds, blocks, n, tree_depth, entries.keys.data(), pads.data());
  for (uint64_t i = 0; i < n; ++i) entries.values[i] = item_hash_ids[i] ^ pads[i];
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

  std::vector<Block> blocks;
  blocks.reserve(total / kBlock + query_tokens.size());
  for (size_t k = 0; k < query_tokens.size(); ++k) {
    AppendRange(query_tokens[k], 0, counter_map[query_tokens[k]], result.offsets[k], blocks);
  }
  WalkAll(salts_and_seeds, blocks, total, tree_depth, result.keys.data(), result.pads.data());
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
