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
//
// One function per step: split the tokens by the cache, derive and read the
// missed lists' entries, group their distinct hash ids, fetch and open the
// rows, gather them list by list, merge with the hits, cache what was fetched.
#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <omp.h>

#include "core/encrypted_index_core.h"
#include "core/huge_pages.h"
#include "core/key_tree.h"
#include "core/store_replies.h"
#include "core/value_binding.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"
#include "foundation/thread_team.h"

namespace velquin_encrypted_index {
namespace {

using internal::backing_store::Keystore;
using internal::backing_store::ValueViews;

// The query tokens split by the cache, in query order.
struct CacheSplit {
  std::vector<bool> hit_and_miss;                         // true: served from the cache
  std::vector<const std::vector<CacheEntry>*> hits;       // lists left in the cache
  std::vector<uint32_t> misses;
};

// The rows of the missed lists, one group per missed token (rows.token_indices
// are the group bounds), each id once over all groups.
struct FetchedLists {
  CandidateSet rows;
  std::vector<uint64_t> counters;  // index entries each list stands for
  std::vector<bool> cacheable;     // false for a list with a missing row
  bool disjoint = true;            // no item is named by two of the lists
};

// A token is a hit when its cached list stands for its current counter; a
// stale list is erased.
CacheSplit SplitByCache(const std::vector<uint32_t>& tokens, const std::vector<uint32_t>& counters,
                        TokenCache& cache) {
  CacheSplit split;
  split.hit_and_miss.reserve(tokens.size());
  for (uint32_t token : tokens) {
    if (cache.capacity != 0) {
      if (const std::vector<CacheEntry>* cached = cache.Lookup(token, counters[token])) {
        split.hit_and_miss.push_back(true);
        split.hits.push_back(cached);
        continue;
      }
      cache.Erase(token);
    }
    split.hit_and_miss.push_back(false);
    split.misses.push_back(token);
  }
  return split;
}

// The distinct hash ids of the lists (entries of list k at [offsets[k],
// offsets[k + 1])) in order of first appearance, and per list the distinct
// index of each id it names, once; built as the entries arrive, in key order.
class ListMembers {
 public:
  explicit ListMembers(const std::vector<uint64_t>& offsets)
      : bounds(offsets.size(), 0),
        offsets_(offsets),
        slots_(std::bit_ceil(std::max<uint64_t>(16, 2 * offsets.back()))) {
    distinct.reserve(offsets.back());
    members.reserve(offsets.back());
    last_list_.reserve(offsets.back());
  }

  // The next entries' hash ids.
  void Add(const std::vector<uint64_t>& hash_ids) {
    for (uint64_t id : hash_ids) {
      while (list_ + 1 < offsets_.size() && next_entry_ >= offsets_[list_ + 1]) Close();
      ++next_entry_;
      const auto [u, inserted] = DistinctIndex(id);
      if (inserted) {
        distinct.push_back(id);
        last_list_.push_back(list_);
      } else if (last_list_[u] == list_) {
        continue;  // a re-upsert into the same list: one entry more, one item
      } else {
        shared = true;
        last_list_[u] = list_;
      }
      members.push_back(u);
    }
  }
  // After the last entry: the bounds of the lists not closed yet.
  void Finish() {
    while (list_ + 1 < offsets_.size()) Close();
  }

  std::vector<uint64_t> distinct;
  std::vector<uint64_t> members;
  std::vector<uint64_t> bounds;  // list k's members at [bounds[k], bounds[k + 1])
  bool shared = false;           // some id is in more than one list

 private:
  void Close() { bounds[++list_] = members.size(); }

  // The distinct index of `id`, and whether it is new. Open addressing in a
  // table twice the size of the entries: no allocation per id.
  std::pair<uint64_t, bool> DistinctIndex(uint64_t id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = (id * 0x9e3779b97f4a7c15ULL) >> (64 - std::countr_zero(slots_.size()));;
         i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index_plus_one == 0) {
        slot = {id, distinct.size() + 1};
        return {distinct.size(), true};
      }
      if (slot.id == id) return {slot.index_plus_one - 1, false};
    }
  }

  struct Slot {
    uint64_t id = 0;
    uint64_t index_plus_one = 0;  // 0: free
  };

  const std::vector<uint64_t>& offsets_;
  uint64_t next_entry_ = 0;
  size_t list_ = 0;
  std::vector<Slot> slots_;
  std::vector<size_t> last_list_;  // the last list that named each distinct id
};

// Columns of opened rows, one position per hash id asked for; a position whose
// row is not stored stays empty and not present (zero payload).
struct OpenedRows {
  std::vector<std::string> ids;
  std::vector<std::string> metadata;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> present;  // bytes: written from several threads

  // Room for n positions, so that growing chunk by chunk never moves them.
  void Reserve(size_t n, uint64_t payload_size) {
    ids.reserve(n);
    metadata.reserve(n);
    payload.reserve(n * payload_size);
    AdviseHugePages(payload.data(), payload.capacity());
    present.reserve(n);
  }
  void Resize(size_t n, uint64_t payload_size) {
    ids.resize(n);
    metadata.resize(n);
    payload.resize(n * payload_size);
    present.resize(n, 0);
  }
};

// Refuses the chunk's failures: a row stored under another item's key first,
// then the first row that did not open.
void RefuseChunkFailures(const std::vector<std::string>& errors, bool elsewhere) {
  const std::string* failure = nullptr;
  for (const std::string& error : errors) {
    if (error.empty()) continue;
    velquin::CoreLogger()->error(error);
    if (failure == nullptr) failure = &error;
  }
  if (elsewhere) {
    velquin::CoreLogger()->error(kRowElsewhereMessage);
    throw std::runtime_error(kRowElsewhereMessage);
  }
  if (failure != nullptr) throw std::runtime_error("Decryption failed: " + *failure);
}

// Opens the fetched rows of positions [first, first + count) on the OpenMP
// threads, each row straight into its position, then checks that every row
// names an item whose hash id is the key it was read under.
void OpenChunk(const ValueViews& fetched, const uint8_t (&key)[32], uint64_t payload_size,
               size_t first, const std::vector<uint64_t>& keys, OpenedRows& rows) {
  std::vector<std::string> errors;
  // Below about a hundred rows (some 50 us) opening costs less than waking
  // the threads.
  OpenEach(fetched.values, key, errors, 96, [&](size_t r, const std::vector<uint8_t>& row) {
    const size_t at = first + r;
    uint32_t token = 0;
    uint8_t* into = payload_size != 0 ? rows.payload.data() + at * payload_size : nullptr;
    rows.present[at] =
        UnpackRow(row.data(), row.size(), payload_size, rows.ids[at], token, rows.metadata[at], into);
  });
  const size_t count = fetched.values.size();
  std::vector<std::string_view> ids;
  std::vector<size_t> positions;
  ids.reserve(count);
  positions.reserve(count);
  for (size_t at = first; at < first + count; ++at) {
    if (!rows.present[at]) continue;
    ids.push_back(rows.ids[at]);
    positions.push_back(at);
  }
  const std::vector<uint64_t> hashed = HashIdViewsToKeys(ids, key);
  bool elsewhere = false;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (hashed[i] != keys[positions[i]]) {
      rows.present[positions[i]] = 0;
      elsewhere = true;
    }
  }
  RefuseChunkFailures(errors, elsewhere);
}

// Reads of one store on a thread of their own, one at a time in the order
// asked, so that the store's round trips overlap the caller's work. Until the
// reader is destroyed (which waits for the read under way and drops the rest)
// the store is used by that thread alone.
class BackgroundReads {
 public:
  explicit BackgroundReads(Keystore& store) : store_(store), thread_([this] { Serve(); }) {}
  BackgroundReads(const BackgroundReads&) = delete;
  BackgroundReads& operator=(const BackgroundReads&) = delete;
  ~BackgroundReads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  std::future<ValueViews> Views(std::vector<uint64_t> keys) {
    std::packaged_task<ValueViews()> read(
        [this, keys = std::move(keys)] { return store_.BatchViewVariable(keys); });
    std::future<ValueViews> views = read.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(read));
    }
    wake_.notify_one();
    return views;
  }

 private:
  void Serve() {
    for (;;) {
      std::packaged_task<ValueViews()> read;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        read = std::move(queue_.front());
        queue_.pop_front();
      }
      read();  // a failure goes to its future
    }
  }

  Keystore& store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<ValueViews()>> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything it uses exists
};

// The rows of the distinct hash ids, asked for in chunks as the ids become
// known and opened on the calling thread in the order asked. When the store
// waits on a server the chunks are read in the background meanwhile, at most
// two ahead of the opening; otherwise each is read at once and all are opened
// together at the end, in one parallel region rather than one a chunk.
class RowFetches {
 public:
  RowFetches(Keystore& store, const uint8_t (&key)[32], uint64_t payload_size)
      : store_(store), key_(key), payload_size_(payload_size) {
    if (store.ReadsWaitOnServer()) background_.emplace(store);
  }

  // Asks for the rows of ids[first, first + count).
  void Ask(const std::vector<uint64_t>& ids, size_t first, size_t count, OpenedRows& rows) {
    std::vector<uint64_t> keys(ids.begin() + first, ids.begin() + first + count);
    if (!background_) {
      ValueViews views = store_.BatchViewVariable(keys);
      CheckReplyLength(views.values.size(), count, "data");
      if (gathered_.values.empty()) gathered_first_ = first;
      gathered_.values.insert(gathered_.values.end(), views.values.begin(), views.values.end());
      storages_.push_back(std::move(views.storage));
      return;
    }
    while (pending_.size() >= 2) OpenFirst(ids, rows);
    pending_.push_back({first, count, background_->Views(std::move(keys))});
  }
  // Opens every chunk asked for; with `wait`, also those still being read.
  void Open(const std::vector<uint64_t>& ids, OpenedRows& rows, bool wait) {
    while (!pending_.empty() &&
           (wait || pending_.front().views.wait_for(std::chrono::seconds(0)) ==
                        std::future_status::ready)) {
      OpenFirst(ids, rows);
    }
    if (wait && !gathered_.values.empty()) {
      const size_t count = gathered_.values.size();
      rows.Resize(std::max(rows.ids.size(), gathered_first_ + count), payload_size_);
      OpenChunk(gathered_, key_, payload_size_, gathered_first_, ids, rows);
      gathered_ = ValueViews();
      storages_.clear();
    }
  }

 private:
  struct Chunk {
    size_t first, count;
    std::future<ValueViews> views;
  };

  void OpenFirst(const std::vector<uint64_t>& ids, OpenedRows& rows) {
    Chunk chunk = std::move(pending_.front());
    pending_.pop_front();
    const ValueViews sealed = chunk.views.get();
    CheckReplyLength(sealed.values.size(), chunk.count, "data");
    rows.Resize(std::max(rows.ids.size(), chunk.first + chunk.count), payload_size_);
    OpenChunk(sealed, key_, payload_size_, chunk.first, ids, rows);
  }

  Keystore& store_;
  const uint8_t (&key_)[32];
  const uint64_t payload_size_;
  std::deque<Chunk> pending_;
  ValueViews gathered_;  // rows read but not opened yet, without a server
  size_t gathered_first_ = 0;
  std::vector<std::shared_ptr<const void>> storages_;  // what gathered_ views
  std::optional<BackgroundReads> background_;  // last: gone before the chunks it fills
};

// The opened rows list by list, leaving out missing rows (and marking their
// lists uncacheable). When every row is there and no id is in two lists the
// lists are the rows in order, and the columns are taken over whole.
void GatherLists(const ListMembers& lists, OpenedRows rows, uint64_t payload_size,
                 FetchedLists& fetched) {
  CandidateSet& out = fetched.rows;
  fetched.disjoint = !lists.shared;
  const bool all_present =
      std::find(rows.present.begin(), rows.present.end(), uint8_t{0}) == rows.present.end();
  if (!lists.shared && all_present) {
    out.token_indices = lists.bounds;
    out.item_ids = std::move(rows.ids);
    out.metadata = std::move(rows.metadata);
    if (payload_size != 0 && !rows.payload.empty()) {
      out.payloads = DenseMatrix<uint8_t>(std::move(rows.payload), payload_size);
    }
    return;
  }
  const size_t m = lists.bounds.size() - 1;
  out.token_indices.assign(m + 1, 0);
  std::vector<uint8_t> gathered;
  gathered.reserve(payload_size * lists.members.size());
  for (size_t k = 0; k < m; ++k) {
    for (uint64_t i = lists.bounds[k]; i < lists.bounds[k + 1]; ++i) {
      const uint64_t u = lists.members[i];
      if (!rows.present[u]) {
        fetched.cacheable[k] = false;
        continue;
      }
      out.item_ids.push_back(rows.ids[u]);
      out.metadata.push_back(rows.metadata[u]);
      if (payload_size != 0) {
        const uint8_t* row = rows.payload.data() + u * payload_size;
        gathered.insert(gathered.end(), row, row + payload_size);
      }
    }
    out.token_indices[k + 1] = out.item_ids.size();
  }
  if (payload_size != 0 && !gathered.empty()) {
    out.payloads = DenseMatrix<uint8_t>(std::move(gathered), payload_size);
  }
}

// The missed lists' rows: their entries' keys and pads from the key tree, the
// masked hash ids from the index store, the distinct rows from the data store.
FetchedLists FetchLists(EncryptedIndexCore& core, const std::vector<uint32_t>& misses,
                        const std::vector<uint32_t>& counters) {
  const size_t m = misses.size();
  FetchedLists fetched;
  fetched.cacheable.assign(m, true);
  for (uint32_t token : misses) fetched.counters.push_back(counters[token]);
  fetched.rows.token_indices.assign(m + 1, 0);
  if (m == 0) return fetched;
  const bool entries_wait = core.index_store->ReadsWaitOnServer();
  // Where the stores wait on a server that shares the machine, workers idle
  // between the regions would spin on the cores the server needs, and the key
  // tree and opening are outweighed by the reads they overlap anyway: they run
  // on the calling thread alone.
  const bool serial = entries_wait || core.data_store->ReadsWaitOnServer();
  const velquin::ThreadCountScope threads(serial ? 1 : omp_get_max_threads());
  core.logger->info("Generating query tokens for " + std::to_string(m) + " cache misses");
  const QueryTokens tokens =
      GenerateQueryTokens(misses, core.salts_and_seeds, counters, core.tree_depth);
  if (tokens.keys.empty()) return fetched;  // every missed list is empty

  // Entries are read in chunks when the index store waits on a server, so
  // that the rows of one chunk's ids are read (on the data store's own
  // connection) while the next chunk's entries are, and opened meanwhile.
  const size_t chunk = EncryptedIndexCore::kFetchChunkSize;
  const size_t entry_chunk = entries_wait ? chunk : tokens.keys.size();
  ListMembers lists(tokens.offsets);
  OpenedRows rows;
  rows.Reserve(tokens.keys.size(), core.payload_size);
  RowFetches fetches(*core.data_store, core.data_key, core.payload_size);
  size_t asked = 0;  // distinct ids whose rows were asked for
  core.logger->info("Retrieving encrypted hash IDs");
  for (size_t first = 0; first < tokens.keys.size(); first += entry_chunk) {
    const size_t count = std::min(entry_chunk, tokens.keys.size() - first);
    const bool whole = count == tokens.keys.size();
    const std::vector<uint64_t> part =
        whole ? std::vector<uint64_t>() : std::vector<uint64_t>(tokens.keys.begin() + first,
                                                                tokens.keys.begin() + first + count);
    const DenseMatrix<uint8_t> entries = core.index_store->BatchGetItems(whole ? tokens.keys : part);
    CheckReplyLength(entries.rows, count, "index");
    if (first == 0) core.logger->info("Decrypting Hash IDs");
    const std::vector<uint64_t> pads(tokens.pads.begin() + first,
                                     tokens.pads.begin() + first + count);
    lists.Add(DecryptHashIds(entries, pads));
    for (; lists.distinct.size() - asked >= chunk; asked += chunk) {
      fetches.Ask(lists.distinct, asked, chunk, rows);
    }
    fetches.Open(lists.distinct, rows, false);
  }
  lists.Finish();
  core.logger->info("Processing encrypted data for " + std::to_string(lists.distinct.size()) +
                    " items using streaming");
  if (asked < lists.distinct.size()) {
    fetches.Ask(lists.distinct, asked, lists.distinct.size() - asked, rows);
  }
  fetches.Open(lists.distinct, rows, true);
  rows.Resize(lists.distinct.size(), core.payload_size);
  GatherLists(lists, std::move(rows), core.payload_size, fetched);
  return fetched;
}

[[noreturn]] void Inconsistent(const std::string& message, const std::string& details) {
  velquin::CoreLogger()->error(message + "\n" + details);
  throw std::runtime_error(message);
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

// Fills `merged` with the rows of each query token in turn: a hit's cached
// list or a miss's group of `fetched`, every id only the first time it comes.
// Checks every position it reads (the inputs may come from a caller); `l`
// follows the next position to fill, for the failure's text. Failures name
// positions and sizes only, never an id: their texts reach logs and telemetry.
void PlaceRows(const std::vector<uint32_t>& query_tokens, const CacheSplit& split,
               const CandidateSet& fetched, uint64_t num_results, uint64_t payload_size,
               CandidateSet& merged, uint64_t& l) {
  const std::vector<bool>& hit_and_miss = split.hit_and_miss;
  if (query_tokens.size() != hit_and_miss.size()) {
    Inconsistent("Size mismatch: query_tokens and hit_and_miss must have the same size.",
                 "query_tokens size: " + std::to_string(query_tokens.size()) +
                     "\nhit_and_miss size: " + std::to_string(hit_and_miss.size()));
  }
  const size_t hits = static_cast<size_t>(std::count(hit_and_miss.begin(), hit_and_miss.end(), true));
  const size_t misses = hit_and_miss.size() - hits;
  if (!split.hits.empty() && split.hits.size() != hits) {
    Inconsistent("Size mismatch: cache_hit must match the number of hits.",
                 "cache_hit size: " + std::to_string(split.hits.size()) +
                     "\nhit_and_miss count: " + std::to_string(hits));
  }
  if (!split.misses.empty() && split.misses.size() != misses) {
    Inconsistent("Size mismatch: cache_misses must match the number of misses.",
                 "cache_misses size: " + std::to_string(split.misses.size()) +
                     "\nhit_and_miss count: " + std::to_string(misses));
  }

  const std::vector<uint64_t>& bounds = fetched.token_indices;
  const DenseMatrix<uint8_t>& payloads = fetched.payloads;
  const uint64_t fetched_rows = fetched.item_ids.size();
  merged.token_indices.assign(query_tokens.size() + 1, 0);
  // Payload rows are appended as they are placed, so the buffer is written
  // once instead of cleared first.
  std::vector<uint8_t> payload_bytes;
  if (num_results != 0) {
    merged.item_ids.assign(num_results, std::string());
    merged.metadata.assign(num_results, std::string());
    if (payload_size != 0) payload_bytes.reserve(num_results * payload_size);
  }
  // Every list holds an id once; across lists an id is placed only the first
  // time (an item re-upserted into another list is named by both). Nothing
  // changes the cached lists or the fetched columns meanwhile, so the set
  // holds views of their ids.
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
    if (payload_size != 0) payload_bytes.insert(payload_bytes.end(), payload, payload + payload_size);
    ++l;
  };

  size_t hit_index = 0;
  size_t miss_index = 0;
  for (size_t j = 0; j < query_tokens.size(); ++j) {
    if (hit_and_miss[j]) {
      if (hit_index >= split.hits.size()) {
        Inconsistent("Cache hit index out of bounds.",
                     "cache_hit_index: " + std::to_string(hit_index) +
                         "\ncache_hit.size(): " + std::to_string(split.hits.size()));
      }
      const std::vector<CacheEntry>& hit = *split.hits[hit_index];
      for (size_t e = 0; e < hit.size(); ++e) {
        const CacheEntry& entry = hit[e];
        if (!claim(entry.item_id)) continue;
        if (entry.payload.size() < payload_size) {
          Inconsistent("Insufficient payload size for row " + std::to_string(e) +
                           " of cache hit " + std::to_string(hit_index) + ".",
                       "token payload size: " + std::to_string(entry.payload.size()) +
                           "\npayload_size: " + std::to_string(payload_size));
        }
        place(entry.item_id, entry.payload.data(), entry.metadata);
      }
      ++hit_index;
    } else {
      const size_t k = miss_index;
      if (k >= split.misses.size()) {
        Inconsistent("Cache miss index out of bounds.",
                     "cache_miss_index: " + std::to_string(k) +
                         "\ncache_misses.size(): " + std::to_string(split.misses.size()));
      }
      if (k + 1 >= bounds.size()) {
        Inconsistent("Cache miss token index out of bounds.",
                     "cache_miss_index: " + std::to_string(k) +
                         "\ncache_miss_result.token_indices.size(): " +
                         std::to_string(bounds.size()));
      }
      for (uint64_t r = bounds[k]; r < bounds[k + 1]; ++r) {
        if (r >= fetched_rows) {
          Inconsistent("Cache miss result index out of bounds.",
                       "cache miss index: " + std::to_string(r) +
                           "\ncache_miss_result.item_ids.size(): " + std::to_string(fetched_rows));
        }
        const std::string& id = fetched.item_ids[r];
        const bool placed_here = claim(id);
        const uint8_t* payload = nullptr;
        if (payload_size != 0) {
          const uint64_t start = r * payloads.cols;
          if (payloads.cols < payload_size || start + payload_size > payloads.data.size()) {
            Inconsistent("Payload extraction index out of bounds for fetched row " +
                             std::to_string(r) + ".",
                         "start_idx: " + std::to_string(start) +
                             "\nend_idx: " + std::to_string(start + payload_size) +
                             "\ncache_miss_result.payloads.size(): " +
                             std::to_string(payloads.data.size()));
          }
          payload = payloads.data.data() + start;
        }
        if (r >= fetched.metadata.size()) {
          Inconsistent("Metadata index out of bounds for fetched row " + std::to_string(r) + ".",
                       "metadata index: " + std::to_string(r) +
                           "\ncache_miss_result.metadata.size(): " +
                           std::to_string(fetched.metadata.size()));
        }
        if (placed_here) place(id, payload, fetched.metadata[r]);
      }
      ++miss_index;
    }
    merged.token_indices[j + 1] = l;
  }
  // Rows of ids placed earlier were skipped: keep only what was placed.
  if (l < num_results) {
    merged.item_ids.resize(l);
    merged.metadata.resize(l);
  }
  if (num_results != 0 && payload_size != 0) {
    merged.payloads = DenseMatrix<uint8_t>(std::move(payload_bytes), payload_size);
  }
}

// Puts each fetched list that may be cached, as the token's whole list
// standing for its counter. After PlaceRows, which checked every group's rows.
void CacheFetchedLists(const std::vector<uint32_t>& misses, const FetchedLists& fetched,
                       uint64_t payload_size, TokenCache& cache) {
  if (cache.capacity == 0) return;
  const CandidateSet& rows = fetched.rows;
  for (size_t k = 0; k < misses.size(); ++k) {
    const uint32_t token = misses[k];
    // A token asked for twice is cached once.
    if (!fetched.cacheable[k] || cache.Contains(token)) continue;
    std::vector<CacheEntry> list;
    list.reserve(rows.token_indices[k + 1] - rows.token_indices[k]);
    for (uint64_t r = rows.token_indices[k]; r < rows.token_indices[k + 1]; ++r) {
      const uint8_t* payload = payload_size != 0 ? rows.payloads.row(r) : nullptr;
      list.push_back({rows.item_ids[r],
                      payload != nullptr ? std::vector<uint8_t>(payload, payload + payload_size)
                                         : std::vector<uint8_t>(),
                      rows.metadata[r]});
    }
    cache.Put(token, std::move(list), fetched.counters[k]);
  }
}

// The merge and caching of a retrieval, failing as MergeResults does.
void MergeAndCache(const std::vector<uint32_t>& query_tokens, const CacheSplit& split,
                   const FetchedLists& fetched, uint64_t num_results, uint64_t payload_size,
                   CandidateSet& merged, TokenCache& cache) {
  uint64_t l = 0;
  try {
    PlaceRows(query_tokens, split, fetched.rows, num_results, payload_size, merged, l);
    CacheFetchedLists(split.misses, fetched, payload_size, cache);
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
  CacheSplit split{hit_and_miss, {}, cache_misses};
  for (const auto& list : cache_hit) split.hits.push_back(&list);
  // The caller's lists: each stands for its rows and may be cached.
  FetchedLists fetched{cache_miss_result, {}, std::vector<bool>(cache_misses.size(), true)};
  const std::vector<uint64_t>& bounds = cache_miss_result.token_indices;
  for (size_t k = 0; k < cache_misses.size(); ++k) {
    fetched.counters.push_back(k + 1 < bounds.size() ? bounds[k + 1] - bounds[k] : 0);
  }
  MergeAndCache(query_tokens, split, fetched, num_results, payload_size, merged_results, cache);
}

CandidateSet EncryptedIndexCore::RetrieveTokenItems(const std::vector<uint32_t>& query_tokens) {
  LoadCounterMap();
  EnsureSaltsAndSeeds();
  logger->info("Generating query tokens for " + std::to_string(query_tokens.size()) +
               " query tokens");
  CheckTokens(query_tokens, true);
  const std::vector<uint32_t> counters = counter_map;
  const CacheSplit split = SplitByCache(query_tokens, counters, token_cache);
  FetchedLists fetched = FetchLists(*this, split.misses, counters);

  uint64_t num_results = fetched.rows.item_ids.size();
  for (const auto* list : split.hits) num_results += list->size();
  logger->info("Merging results from cache hits and misses");
  if (split.hits.empty() && fetched.disjoint) {
    // The fetched groups are the result as they stand: hand them over rather
    // than place them row by row.
    CacheFetchedLists(split.misses, fetched, payload_size, token_cache);
    return std::move(fetched.rows);
  }
  CandidateSet merged;
  MergeAndCache(query_tokens, split, fetched, num_results, payload_size, merged, token_cache);
  return merged;
}

}  // namespace velquin_encrypted_index
