/*
 * Keeps three structures in step: the map from token to cached list, the recency list of tokens,
 * and a multimap from id hash to token. Put fills all three, and Unlink takes one token out of all
 * three, whether for eviction, Discard or upkeep after a write. Each cached list holds an iterator
 * to its own recency node, so a token is moved to the front by splicing that node, which keeps the
 * iterator valid.
 */
#include "core/token_cache.h"

#include <functional>
#include <iostream>
#include <utility>

namespace velquin_encrypted_index {

namespace {

uint64_t IdHash(const std::string& id) { return std::hash<std::string>{}(id); }

const std::vector<CacheEntry>& EmptyEntries() {
  static const std::vector<CacheEntry> empty;
  return empty;
}

}  // namespace

TokenCache::TokenCache(uint64_t capacity) : capacity(capacity) {}

const std::vector<CacheEntry>& TokenCache::Get(uint32_t token) {
  auto it = token_map.find(token);
  if (it == token_map.end()) return EmptyEntries();
  if (it->second.position != recency_list.begin()) {
    recency_list.splice(recency_list.begin(), recency_list, it->second.position);
  }
  return it->second.entries;
}

const std::vector<CacheEntry>* TokenCache::Lookup(uint32_t token, uint64_t counter) {
  // Tested before Get, whose shared empty list would not tell an uncached token from one cached
  // with no entries.
  if (!Contains(token)) return counter == 0 ? &EmptyEntries() : nullptr;
  const std::vector<CacheEntry>& entries = Get(token);
  return token_map.find(token)->second.counter == counter ? &entries : nullptr;
}

void TokenCache::Put(uint32_t token, std::vector<CacheEntry> entries) {
  if (capacity == 0) return;
  auto it = token_map.find(token);
  if (it != token_map.end()) {
    CachedToken& cached = it->second;
    // Entries from this position on are the new ones; indexing from 0 again would duplicate the
    // pairs of the older ones.
    const size_t first = cached.entries.size();
    cached.entries.reserve(first + entries.size());
    for (CacheEntry& entry : entries) cached.entries.push_back(std::move(entry));
    cached.counter += entries.size();
    IndexEntries(token, cached.entries, first);
    if (cached.position != recency_list.begin()) {
      recency_list.splice(recency_list.begin(), recency_list, cached.position);
    }
    return;
  }
  // With capacity 2 and order [5, 7], putting 9 unlinks 7 and leaves [9, 5].
  if (recency_list.size() >= capacity) {
    // The least recently used token is the last one.
    Unlink(token_map.find(recency_list.back()));
  }
  recency_list.push_front(token);
  CachedToken& cached = token_map[token];
  // Read before the move below, which empties the argument.
  cached.counter = entries.size();
  cached.entries = std::move(entries);
  cached.position = recency_list.begin();
  IndexEntries(token, cached.entries, 0);
}

void TokenCache::Put(uint32_t token, std::vector<CacheEntry> entries, uint64_t counter) {
  // With capacity 0 the inner Put stores nothing, and the find below would dereference end().
  if (capacity == 0) return;
  Put(token, std::move(entries));
  token_map.find(token)->second.counter = counter;
}

void TokenCache::Erase(uint32_t token) {
  if (!Discard(token)) {
    std::cout << "Token not found: " << token << '\n' << std::flush;
  }
}

bool TokenCache::Discard(uint32_t token) {
  auto it = token_map.find(token);
  if (it == token_map.end()) return false;
  Unlink(it);
  return true;
}

void TokenCache::Clear() {
  recency_list.clear();
  token_map.clear();
  id_index_.clear();
}

void TokenCache::UpkeepOnAdd(const std::vector<uint32_t>& input_tokens,
                             const std::vector<std::string>& ids) {
  if (token_map.empty()) return;
  for (uint32_t token : input_tokens) Discard(token);
  EraseListsWithItems(ids);
}

uint64_t TokenCache::EraseListsWithItems(const std::vector<std::string>& ids) {
  uint64_t erased = 0;
  for (const std::string& id : ids) {
    if (id_index_.empty()) break;
    // Unlinking a token changes the index under us: look again after each one.
    for (;;) {
      // Each pass ends with fewer pairs under this hash, since Unlink drops all those of the token
      // it removes.
      auto [first, last] = id_index_.equal_range(IdHash(id));
      if (first == last) break;
      Discard(first->second);
      ++erased;
    }
  }
  return erased;
}

// Erases only this token's pairs, so other lists holding the same id stay findable. An id repeated
// in the list finds nothing left the second time. The map entry goes last because it owns the
// entries and position used before.
void TokenCache::Unlink(std::unordered_map<uint32_t, CachedToken>::iterator it) {
  const uint32_t token = it->first;
  for (const CacheEntry& entry : it->second.entries) {
    auto [first, last] = id_index_.equal_range(IdHash(entry.item_id));
    while (first != last) {
      first = first->second == token ? id_index_.erase(first) : std::next(first);
    }
  }
  recency_list.erase(it->second.position);
  token_map.erase(it);
}

void TokenCache::IndexEntries(uint32_t token, const std::vector<CacheEntry>& entries,
                              size_t first) {
  for (size_t i = first; i < entries.size(); ++i) {
    id_index_.emplace(IdHash(entries[i].item_id), token);
  }
}

}  // namespace velquin_encrypted_index
