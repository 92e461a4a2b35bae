// TokenCache: the opened rows of whole token lists as they were last fetched,
// kept least-recently-used first out, with a capacity counted in tokens (0 = no
// cache). A cached list stands for a number of index entries of its token (its
// counter when it was fetched) and is valid only while the token's counter in
// the counter map is still that number. Plaintext, process memory only.
//
// The write path keeps it honest: a list must never serve an item that was
// deleted or replaced since, so adds and deletes erase every list holding one
// of their ids, and a vocabulary change or rebuild clears it.
//
// Thread safety: none. All operations on one cache must come from one thread at
// a time; references returned by lookups stay valid only until the next
// operation that changes the cache.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace velquin_encrypted_index {

struct CacheEntry {
  std::string item_id;
  std::vector<uint8_t> payload;  // payload_size bytes when filled by retrieval
  std::string metadata;          // JSON text, empty when none
};

class TokenCache {
 public:
  struct CachedToken {
    std::vector<CacheEntry> entries;  // in the order fetched or added
    std::list<uint32_t>::iterator position;  // in recency_list
    // Index entries of the token that `entries` stand for: the number of
    // entries unless the caller said otherwise when putting them.
    uint64_t counter = 0;
  };

  TokenCache() = default;
  explicit TokenCache(uint64_t capacity);

  // Positions in recency_list live in token_map, so a copy would point into
  // the wrong list; moving keeps them valid.
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;
  TokenCache(TokenCache&&) = default;
  TokenCache& operator=(TokenCache&&) = default;

  // The token's entries, or a shared empty list when it is not cached; a cached
  // token becomes the most recently used.
  const std::vector<CacheEntry>& Get(uint32_t token);

  // The retrieval's validity test: the token's entries when they stand for
  // exactly `counter` index entries (an uncached token with counter 0 gives the
  // shared empty list), else nullptr. A cached token becomes the most recently
  // used either way; a stale list stays until the caller erases it.
  const std::vector<CacheEntry>* Lookup(uint32_t token, uint64_t counter);

  // Appends to a cached token, or inserts it at the front, evicting the least
  // recently used token when the cache is full. The list then stands for its
  // number of entries. Does nothing when capacity is 0.
  void Put(uint32_t token, std::vector<CacheEntry> entries);
  // As Put, and records that the token's list now stands for `counter` index
  // entries (more than its rows when an id repeats within the token).
  void Put(uint32_t token, std::vector<CacheEntry> entries, uint64_t counter);

  // Removes the token; an absent one writes "Token not found: <token>" to
  // standard output (not through the logger, whatever the log level).
  void Erase(uint32_t token);
  // Removes the token without a diagnostic; true when it was cached.
  bool Discard(uint32_t token);
  // Removes every token; capacity stays.
  void Clear();

  // Upkeep for a batch that was just added: the lists of the batch's tokens
  // and every list holding one of its ids (an id re-upserted into another
  // list) are out of date, so they go, silently.
  void UpkeepOnAdd(const std::vector<uint32_t>& input_tokens, const std::vector<std::string>& ids);
  // Removes, silently, every list holding one of the ids (deleted or replaced
  // items); returns the number of lists removed.
  uint64_t EraseListsWithItems(const std::vector<std::string>& ids);

  bool Contains(uint32_t token) const { return token_map.count(token) != 0; }
  uint64_t size() const { return token_map.size(); }

  // Read freely; change only through the operations above, which keep them
  // and the id index in step.
  uint64_t capacity = 0;
  std::list<uint32_t> recency_list;  // most recently used first
  std::unordered_map<uint32_t, CachedToken> token_map;

 private:
  void Unlink(std::unordered_map<uint32_t, CachedToken>::iterator it);
  void IndexEntries(uint32_t token, const std::vector<CacheEntry>& entries, size_t first);

  // Hash of each cached item id to the tokens whose lists hold it, so that the
  // lists of a batch's ids are found without scanning every cached entry. A
  // hash collision only erases one list too many.
  std::unordered_multimap<uint64_t, uint32_t> id_index_;
};

}  // namespace velquin_encrypted_index
