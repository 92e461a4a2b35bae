// Retrieval by token: every item stored under the given lists, grouped by list
// in the caller's order. Lists that sit complete in the token cache are served
// from memory; the others go through the key tree, the index store (masked
// hash ids) and the data store (sealed rows, fetched and opened in chunks).
//
// The result holds each item once, in the group of the first list that names
// it, and never an entry whose row is missing (a deleted item, or one whose
// row is not written yet): the same rows whether the cache is on or off. A
// cached list is always the token's own complete list, so that it can serve a
// later query in which that token comes first.
#include <algorithm>
#include <bit>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/encrypted_index_core.h"
#include "core/key_tree.h"
#include "core/store_replies.h"
#include "core/value_binding.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace velquin_encrypted_index {
namespace {

using internal::backing_store::ValueViews;

// Opens one chunk of fetched rows on the OpenMP threads, each row read
// straight into position `first` + r of the columns (an empty sealed row, no
// row under that hash id, leaves its position empty and not present). The rows
// were read under keys[first + r]; a row naming another item is refused.
void OpenRowsChunk(const ValueViews& fetched, const uint8_t (&key)[32], uint64_t payload_size,
                   size_t first, const std::vector<uint64_t>& keys, std::vector<std::string>& ids,
                   std::vector<std::string>& metadata, std::vector<uint8_t>& payload,
                   std::vector<uint8_t>& present) {
  const auto& sealed = fetched.values;
  std::vector<std::string> errors;
  // Below about a hundred rows (some 50 us) opening costs less than waking
  // the threads.
  OpenEach(sealed, key, errors, 96, [&](size_t r, const std::vector<uint8_t>& row) {
    const size_t at = first + r;
    uint32_t token = 0;
    uint8_t* into = payload_size != 0 ? payload.data() + at * payload_size : nullptr;
    present[at] = UnpackRow(row.data(), row.size(), payload_size, ids[at], token, metadata[at],
                            into);
    if (present[at] && HashIdToKey(ids[at], key) != keys[at]) {
      present[at] = 0;
      throw std::runtime_error(kRowElsewhereMessage);
    }
  });
  const std::string* failure = nullptr;
  for (const std::string& error : errors) {
    if (error.empty()) continue;
    velquin::CoreLogger()->error(error);
    if (failure == nullptr || error == kRowElsewhereMessage) failure = &error;
  }
  if (failure == nullptr) return;
  if (*failure == kRowElsewhereMessage) throw std::runtime_error(kRowElsewhereMessage);
  throw std::runtime_error("Decryption failed: " + *failure);
}

// Ids already placed, held as views: open addressing in a table twice the
// size of the most ids it will hold, so it never grows and allocates once.
class SeenIds {
 public:
  explicit SeenIds(size_t most) : slots_(std::bit_ceil(std::max<size_t>(16, 2 * most))) {}

  // False when `id` was inserted before.
  bool Insert(std::string_view id) {
    const size_t hash = std::hash<std::string_view>{}(id);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = {hash, id, true};
        return true;
      }
      if (slot.hash == hash && slot.id == id) return false;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view id;
    bool used = false;
  };
  std::vector<Slot> slots_;
};

[[noreturn]] void Inconsistent(const std::string& message, const std::string& details) {
  velquin::CoreLogger()->error(message + "\n" + details);
  throw std::runtime_error(message);
}

// The merge behind MergeResults. Hit lists are read in place (nothing changes
// the cache before the walk ends: the fetched lists are put afterwards, in the
// order of the misses, as they would be one by one). For missed token k,
// `list_counters` (when given) is the number of index entries its fetched list
// stands for, and `cacheable` (when given) says whether the list may be cached:
// a list with a missing row may not, as the row may still be written.
// `consumable`, when given, is cache_miss_result itself, which the merge may
// then empty instead of copying from it; `disjoint` says that no item is in
// two of the fetched lists.
void Merge(const std::vector<uint32_t>& query_tokens, const std::vector<bool>& hit_and_miss,
           const std::vector<const std::vector<CacheEntry>*>& cache_hit,
           const std::vector<uint32_t>& cache_misses, const CandidateSet& cache_miss_result,
           uint64_t num_results, uint64_t payload_size, CandidateSet& merged, TokenCache& cache,
           const std::vector<uint64_t>* list_counters, const std::vector<bool>* cacheable,
           CandidateSet* consumable, bool disjoint) {
  uint64_t l = 0;
  try {
    if (query_tokens.size() != hit_and_miss.size()) {
      Inconsistent("Size mismatch: query_tokens and hit_and_miss must have the same size.",
                   "query_tokens size: " + std::to_string(query_tokens.size()) +
                       "\nhit_and_miss size: " + std::to_string(hit_and_miss.size()));
    }
    size_t hits = 0;
    for (bool hit : hit_and_miss) hits += hit;
    const size_t misses = hit_and_miss.size() - hits;
    if (!cache_hit.empty() && cache_hit.size() != hits) {
      Inconsistent("Size mismatch: cache_hit must match the number of hits.",
                   "cache_hit size: " + std::to_string(cache_hit.size()) +
                       "\nhit_and_miss count: " + std::to_string(hits));
    }
    if (!cache_misses.empty() && cache_misses.size() != misses) {
      Inconsistent("Size mismatch: cache_misses must match the number of misses.",
                   "cache_misses size: " + std::to_string(cache_misses.size()) +
                       "\nhit_and_miss count: " + std::to_string(misses));
    }

    merged.token_indices.assign(query_tokens.size() + 1, 0);
    const std::vector<uint64_t>& bounds = cache_miss_result.token_indices;
    const DenseMatrix<uint8_t>& fetched = cache_miss_result.payloads;
    const uint64_t fetched_rows = cache_miss_result.item_ids.size();
    auto keep_list = [&](size_t k) {
      return cache.capacity != 0 && (cacheable == nullptr || (*cacheable)[k]);
    };
    auto cache_entry = [&](uint64_t r) {
      const uint8_t* payload = payload_size != 0 ? fetched.row(r) : nullptr;
      return CacheEntry{cache_miss_result.item_ids[r],
                        payload != nullptr ? std::vector<uint8_t>(payload, payload + payload_size)
                                           : std::vector<uint8_t>(),
                        cache_miss_result.metadata[r]};
    };
    auto put = [&](size_t k, std::vector<CacheEntry> list) {
      const uint32_t token = cache_misses[k];
      if (cache.Contains(token)) return;  // a token asked for twice is cached once
      if (list_counters != nullptr) {
        cache.Put(token, std::move(list), (*list_counters)[k]);
      } else {
        cache.Put(token, std::move(list));
      }
    };

    // Nothing cached and no item in two lists: the fetched columns are the
    // result as they stand, so hand them over instead of copying row by row.
    const size_t m = cache_misses.size();
    bool whole = consumable != nullptr && disjoint && hits == 0 && m == query_tokens.size() &&
                 bounds.size() == m + 1 && bounds[0] == 0 && bounds[m] == fetched_rows &&
                 num_results == fetched_rows &&
                 cache_miss_result.metadata.size() == fetched_rows &&
                 (payload_size == 0 || fetched_rows == 0 ||
                  (fetched.cols == payload_size && fetched.rows == fetched_rows));
    for (size_t k = 0; whole && k < m; ++k) whole = bounds[k] <= bounds[k + 1];
    if (whole) {
      for (size_t k = 0; k < m; ++k) {
        if (!keep_list(k)) continue;
        std::vector<CacheEntry> list;
        list.reserve(bounds[k + 1] - bounds[k]);
        for (uint64_t r = bounds[k]; r < bounds[k + 1]; ++r) list.push_back(cache_entry(r));
        put(k, std::move(list));
      }
      merged.item_ids = std::move(consumable->item_ids);
      merged.metadata = std::move(consumable->metadata);
      if (payload_size != 0 && fetched_rows != 0) merged.payloads = std::move(consumable->payloads);
      merged.token_indices = bounds;
      l = fetched_rows;
      return;
    }

    // Payload rows are appended as they are placed, so the buffer is written
    // once instead of cleared first.
    std::vector<uint8_t> payload_bytes;
    if (num_results != 0) {
      merged.item_ids.assign(num_results, std::string());
      merged.metadata.assign(num_results, std::string());
      if (payload_size != 0) payload_bytes.reserve(num_results * payload_size);
    }
    // Every list holds an id once; across lists an id is placed only the first
    // time (an item re-upserted into another list is named by both).
    // The ids stay in place (cached lists and fetched columns are not changed
    // before the walk ends), so the set holds views of them.
    const bool dedup = query_tokens.size() > 1;
    SeenIds placed(dedup ? num_results : 0);
    // Whether the row of `id` goes to position l (false for an id placed
    // before); checked before the row's own parts are.
    auto claim = [&](const std::string& id) {
      if (dedup && !placed.Insert(id)) return false;
      if (l >= num_results) {
        Inconsistent("Exceeded allocated size for merged_results.",
                     "current_result_index: " + std::to_string(l) +
                         "\nnum_results: " + std::to_string(num_results));
      }
      return true;
    };
    auto place = [&](const std::string& id, const uint8_t* payload, const std::string& metadata) {
      merged.item_ids[l] = id;
      merged.metadata[l] = metadata;
      if (payload_size != 0) {
        payload_bytes.insert(payload_bytes.end(), payload, payload + payload_size);
      }
      ++l;
    };

    std::vector<std::pair<size_t, std::vector<CacheEntry>>> fetched_lists;
    size_t hit_index = 0;
    size_t miss_index = 0;
    for (size_t j = 0; j < query_tokens.size(); ++j) {
      if (hit_and_miss[j]) {
        if (hit_index >= cache_hit.size()) {
          Inconsistent("Cache hit index out of bounds.",
                       "cache_hit_index: " + std::to_string(hit_index) +
                           "\ncache_hit.size(): " + std::to_string(cache_hit.size()));
        }
        for (const CacheEntry& entry : *cache_hit[hit_index]) {
          if (!claim(entry.item_id)) continue;
          if (entry.payload.size() < payload_size) {
            Inconsistent("Insufficient payload size for item_id: " + entry.item_id,
                         "token payload size: " + std::to_string(entry.payload.size()) +
                             "\npayload_size: " + std::to_string(payload_size));
          }
          place(entry.item_id, entry.payload.data(), entry.metadata);
        }
        ++hit_index;
      } else {
        const size_t k = miss_index;
        if (k >= cache_misses.size()) {
          Inconsistent("Cache miss index out of bounds.",
                       "cache_miss_index: " + std::to_string(k) +
                           "\ncache_misses.size(): " + std::to_string(cache_misses.size()));
        }
        if (k + 1 >= bounds.size()) {
          Inconsistent("Cache miss token index out of bounds.",
                       "cache_miss_index: " + std::to_string(k) +
                           "\ncache_miss_result.token_indices.size(): " +
                           std::to_string(bounds.size()));
        }
        const bool keep = keep_list(k);
        std::vector<CacheEntry> list;
        if (keep && bounds[k + 1] > bounds[k]) list.reserve(bounds[k + 1] - bounds[k]);
        for (uint64_t r = bounds[k]; r < bounds[k + 1]; ++r) {
          if (r >= fetched_rows) {
            Inconsistent("Cache miss result index out of bounds.",
                         "cache miss index: " + std::to_string(r) +
                             "\ncache_miss_result.item_ids.size(): " +
                             std::to_string(fetched_rows));
          }
          const std::string& id = cache_miss_result.item_ids[r];
          const bool placed_here = claim(id);
          const uint8_t* payload = nullptr;
          if (payload_size != 0) {
            const uint64_t start = r * fetched.cols;
            if (fetched.cols < payload_size || start + payload_size > fetched.data.size()) {
              Inconsistent("Payload extraction index out of bounds for item_id: " + id,
                           "start_idx: " + std::to_string(start) +
                               "\nend_idx: " + std::to_string(start + payload_size) +
                               "\ncache_miss_result.payloads.size(): " +
                               std::to_string(fetched.data.size()));
            }
            payload = fetched.data.data() + start;
          }
          if (r >= cache_miss_result.metadata.size()) {
            Inconsistent("Metadata index out of bounds for item_id: " + id,
                         "metadata index: " + std::to_string(r) +
                             "\ncache_miss_result.metadata.size(): " +
                             std::to_string(cache_miss_result.metadata.size()));
          }
          if (placed_here) place(id, payload, cache_miss_result.metadata[r]);
          if (keep) list.push_back(cache_entry(r));
        }
        if (keep) fetched_lists.emplace_back(k, std::move(list));
        ++miss_index;
      }
      merged.token_indices[j + 1] = l;
    }
    merged.token_indices[0] = 0;
    // Rows of ids placed earlier were skipped: keep only what was placed.
    if (l < num_results) {
      merged.item_ids.resize(l);
      merged.metadata.resize(l);
    }
    if (num_results != 0 && payload_size != 0) {
      merged.payloads = DenseMatrix<uint8_t>(std::move(payload_bytes), payload_size);
    }
    for (auto& [k, list] : fetched_lists) put(k, std::move(list));
  } catch (const std::exception& e) {
    const std::string message = std::string("Error in MergeResults: ") + e.what() +
                                " current_result_index: " + std::to_string(l);
    velquin::CoreLogger()->error(message);
    throw std::runtime_error(message);
  }
}

}  // namespace

void EncryptedIndexCore::MergeResults(const std::vector<uint32_t>& query_tokens,
                                      const std::vector<bool>& hit_and_miss,
                                      const std::vector<std::vector<CacheEntry>>& cache_hit,
                                      const std::vector<uint32_t>& cache_misses,
                                      const CandidateSet& cache_miss_result, uint64_t num_results,
                                      uint64_t payload_size, CandidateSet& merged_results,
                                      TokenCache& cache) {
  std::vector<const std::vector<CacheEntry>*> hits;
  hits.reserve(cache_hit.size());
  for (const auto& list : cache_hit) hits.push_back(&list);
  Merge(query_tokens, hit_and_miss, hits, cache_misses, cache_miss_result, num_results,
        payload_size, merged_results, cache, nullptr, nullptr, nullptr, false);
}

CandidateSet EncryptedIndexCore::RetrieveTokenItems(const std::vector<uint32_t>& query_tokens) {
  LoadCounterMap();
  EnsureSaltsAndSeeds();
  const size_t n = query_tokens.size();
  logger->info("Generating query tokens for " + std::to_string(n) + " query tokens");
  CheckTokens(query_tokens, true);
  const std::vector<uint32_t> counters = counter_map;

  std::vector<bool> hit_and_miss;
  // The hit lists stay in the cache; nothing changes it before the merge ends.
  std::vector<const std::vector<CacheEntry>*> cache_hit;
  std::vector<uint32_t> cache_misses;
  hit_and_miss.reserve(n);
  for (uint32_t token : query_tokens) {
    if (token_cache.capacity != 0) {
      const std::vector<CacheEntry>* cached = token_cache.Lookup(token, counters[token]);
      if (cached != nullptr) {
        hit_and_miss.push_back(true);
        cache_hit.push_back(cached);
        continue;
      }
      token_cache.Erase(token);
    }
    hit_and_miss.push_back(false);
    cache_misses.push_back(token);
  }

  CandidateSet merged_results;
  merged_results.token_indices.assign(n + 1, 0);
  CandidateSet cache_miss_result;
  bool disjoint = true;  // no fetched item is in two lists
  std::vector<bool> cacheable(cache_misses.size(), true);
  std::vector<uint64_t> list_counters(cache_misses.size());
  for (size_t k = 0; k < cache_misses.size(); ++k) list_counters[k] = counters[cache_misses[k]];

  if (!cache_misses.empty()) {
    const size_t m = cache_misses.size();
    logger->info("Generating query tokens for " + std::to_string(m) + " cache misses");
    const QueryTokens tokens =
        GenerateQueryTokens(cache_misses, salts_and_seeds, counters, tree_depth);
    if (tokens.keys.empty()) {
      cache_miss_result.token_indices = tokens.offsets;
    } else {
      logger->info("Retrieving encrypted hash IDs");
      const DenseMatrix<uint8_t> entries = index_store->BatchGetItems(tokens.keys);
      CheckReplyLength(entries.rows, tokens.keys.size(), "index");
      logger->info("Decrypting Hash IDs");
      const std::vector<uint64_t> hash_ids = DecryptHashIds(entries, tokens.pads);

      // Each token's list holds a hash id once; the ids to fetch are the
      // distinct ones of all lists, in order of first appearance.
      std::unordered_map<uint64_t, uint64_t> unique_of;
      unique_of.reserve(hash_ids.size());
      std::vector<uint64_t> unique_ids;
      std::vector<size_t> last_group;
      std::vector<uint64_t> members;  // unique index of each list row, list by list
      std::vector<uint64_t> member_bounds(m + 1, 0);
      bool shared = false;  // some id is in more than one list
      for (size_t k = 0; k < m; ++k) {
        for (uint64_t i = tokens.offsets[k]; i < tokens.offsets[k + 1]; ++i) {
          const auto [it, inserted] = unique_of.try_emplace(hash_ids[i], unique_ids.size());
          const uint64_t u = it->second;
          if (inserted) {
            unique_ids.push_back(hash_ids[i]);
            last_group.push_back(k);
          } else if (last_group[u] == k) {
            continue;
          } else {
            shared = true;
            last_group[u] = k;
          }
          members.push_back(u);
        }
        member_bounds[k + 1] = members.size();
      }

      const size_t u_count = unique_ids.size();
      logger->info("Processing encrypted data for " + std::to_string(u_count) +
                   " items using streaming");
      // Columns of the distinct rows, filled chunk by chunk where they stand;
      // a row without a payload keeps zeros.
      std::vector<std::string> ids(u_count);
      std::vector<std::string> metadata(u_count);
      std::vector<uint8_t> payload(payload_size * u_count);
      std::vector<uint8_t> present(u_count, 0);  // bytes: written from several threads
      for (size_t first = 0; first < u_count; first += kFetchChunkSize) {
        const size_t count = std::min<size_t>(kFetchChunkSize, u_count - first);
        const std::vector<uint64_t> keys(unique_ids.begin() + first,
                                         unique_ids.begin() + first + count);
        const ValueViews sealed = data_store->BatchViewVariable(keys);
        CheckReplyLength(sealed.values.size(), keys.size(), "data");
        OpenRowsChunk(sealed, data_key, payload_size, first, unique_ids, ids, metadata, payload,
                      present);
      }
      const bool all_present =
          std::find(present.begin(), present.end(), uint8_t{0}) == present.end();

      disjoint = !shared;
      std::vector<uint64_t>& bounds = cache_miss_result.token_indices;
      bounds.assign(m + 1, 0);
      if (!shared && all_present) {
        // The lists are the fetched rows in order: take them over as they are.
        for (size_t k = 0; k <= m; ++k) bounds[k] = member_bounds[k];
        cache_miss_result.item_ids = std::move(ids);
        cache_miss_result.metadata = std::move(metadata);
        if (payload_size != 0 && !payload.empty()) {
          cache_miss_result.payloads = DenseMatrix<uint8_t>(std::move(payload), payload_size);
        }
      } else {
        std::vector<uint8_t> gathered;
        gathered.reserve(payload_size * members.size());
        for (size_t k = 0; k < m; ++k) {
          for (uint64_t i = member_bounds[k]; i < member_bounds[k + 1]; ++i) {
            const uint64_t u = members[i];
            if (!present[u]) {
              cacheable[k] = false;
              continue;
            }
            cache_miss_result.item_ids.push_back(ids[u]);
            cache_miss_result.metadata.push_back(metadata[u]);
            if (payload_size != 0) {
              const uint8_t* row = payload.data() + u * payload_size;
              gathered.insert(gathered.end(), row, row + payload_size);
            }
          }
          bounds[k + 1] = cache_miss_result.item_ids.size();
        }
        if (payload_size != 0 && !gathered.empty()) {
          cache_miss_result.payloads = DenseMatrix<uint8_t>(std::move(gathered), payload_size);
        }
      }
    }
  }

  uint64_t num_results = cache_miss_result.item_ids.size();
  for (const auto* list : cache_hit) num_results += list->size();
  logger->info("Merging results from cache hits and misses");
  Merge(query_tokens, hit_and_miss, cache_hit, cache_misses, cache_miss_result, num_results,
        payload_size, merged_results, token_cache, &list_counters, &cacheable, &cache_miss_result,
        disjoint);
  return merged_results;
}

}  // namespace velquin_encrypted_index
