/*
 * Pins down the rules of a token cache through short cases, then runs random operations on the
 * cache and on a plain model side by side. The cases build rows with Entries and read back ids
 * through Ids and the order of use, front first, through Recency. ExpectSame compares the cache's
 * own list and map with the model after each random step. Standard output counts as behaviour
 * here, so captures are opened before the calls they watch and must be closed before the next one
 * opens.
 */
#include "core/token_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velquin_encrypted_index {
namespace {

using ::testing::ElementsAre;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each entry's bytes are four copies of its id's length, so "a" gets {1, 1, 1, 1}. The tests of
// this file compare ids, not these bytes.
std::vector<CacheEntry> Entries(std::initializer_list<std::string> ids) {
  std::vector<CacheEntry> entries;
  for (const std::string& id : ids) {
    entries.push_back({id, std::vector<uint8_t>(4, static_cast<uint8_t>(id.size())), "{}"});
  }
  return entries;
}

std::vector<std::string> Ids(const std::vector<CacheEntry>& entries) {
  std::vector<std::string> ids;
  for (const CacheEntry& entry : entries) ids.push_back(entry.item_id);
  return ids;
}

// The braces hold two iterators, which cannot become uint32_t elements, so the vector's range
// constructor copies the list from most to least recently used.
std::vector<uint32_t> Recency(const TokenCache& cache) {
  return {cache.recency_list.begin(), cache.recency_list.end()};
}

TEST(TokenCache, CapacityZeroHoldsNothingAndPrintsNothing) {
  TokenCache cache(0);
  CaptureStdout();
  cache.Put(1, Entries({"a"}));
  cache.Put(1, Entries({"a"}), 1);
  // None of these tokens is cached and token 1 comes twice; the upkeep must still print nothing.
  cache.UpkeepOnAdd({1, 1, 2}, {"a", "b", "c"});
  EXPECT_EQ(cache.EraseListsWithItems({"a"}), 0u);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.Get(1).empty());
  EXPECT_EQ(cache.Lookup(1, 1), nullptr);
  ASSERT_NE(cache.Lookup(1, 0), nullptr);  // an empty list is complete as it stands
  EXPECT_TRUE(cache.Lookup(1, 0)->empty());
}

TEST(TokenCache, EvictsTheLeastRecentlyUsedToken) {
  TokenCache cache(2);
  cache.Put(1, Entries({"a"}));
  cache.Put(2, Entries({"b"}));
  cache.Put(3, Entries({"c"}));
  EXPECT_THAT(Recency(cache), ElementsAre(3, 2));
  EXPECT_FALSE(cache.Contains(1));

  // Get counts as a use: the order turns from 3, 2 into 2, 3, so the next Put evicts 3 and keeps
  // 2.
  EXPECT_THAT(Ids(cache.Get(2)), ElementsAre("b"));
  EXPECT_THAT(Recency(cache), ElementsAre(2, 3));
  cache.Put(4, Entries({"d"}));
  EXPECT_THAT(Recency(cache), ElementsAre(4, 2));
}

TEST(TokenCache, PutAppendsToACachedToken) {
  TokenCache cache(2);
  cache.Put(1, Entries({"a"}));
  cache.Put(2, Entries({"b"}));
  // The cache is full, but token 1 is already in it, so nothing is evicted and the token moves to
  // the front.
  cache.Put(1, Entries({"c", "d"}));
  EXPECT_THAT(Recency(cache), ElementsAre(1, 2));
  EXPECT_THAT(Ids(cache.Get(1)), ElementsAre("a", "c", "d"));
  // The appended entries raise the counter from 1 to 1 + 2 = 3.
  EXPECT_NE(cache.Lookup(1, 3), nullptr);
}

TEST(TokenCache, LookupServesOnlyAListThatCoversTheCounter) {
  TokenCache cache(4);
  cache.Put(1, Entries({"a", "b"}));
  // Three entries, one id written twice under the token: two rows stand for
  // the counter 3.
  cache.Put(2, Entries({"c", "d"}), 3);

  // A Put without a counter takes the number of entries, so token 1 answers to 2 alone; both a
  // larger and a smaller counter miss. Token 2 answers to the 3 it was given, not to its two rows.
  // Token 9 was never put and hits just for counter 0.
  const struct {
    uint32_t token;
    uint64_t counter;
    bool hit;
  } cases[] = {
      {1, 2, true},  {1, 3, false}, {1, 1, false}, {2, 3, true},
      {2, 2, false}, {9, 0, true},  {9, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.token) + "/" + std::to_string(c.counter));
    EXPECT_EQ(cache.Lookup(c.token, c.counter) != nullptr, c.hit);
  }
  // A lookup makes the token the most recent, hit or not.
  cache.Lookup(1, 99);
  EXPECT_EQ(cache.recency_list.front(), 1u);
}

TEST(TokenCache, EraseOfAnAbsentTokenPrintsTheDiagnostic) {
  TokenCache cache(2);
  cache.Put(7, Entries({"a"}));
  CaptureStdout();
  cache.Erase(7);
  cache.Erase(7);
  EXPECT_FALSE(cache.Discard(7));
  // One line for three calls: the first Erase finds the token, the second prints, and Discard
  // reports the absence through its result.
  EXPECT_EQ(GetCapturedStdout(), "Token not found: 7\n");
  EXPECT_EQ(cache.size(), 0u);
}

TEST(TokenCache, UpkeepOnAddDropsTheBatchTokensAndMovedIdsQuietly) {
  TokenCache cache(4);
  cache.Put(0, Entries({"a", "b"}));
  cache.Put(1, Entries({"x"}));
  cache.Put(2, Entries({"y"}));
  cache.Put(3, Entries({"z"}));
  CaptureStdout();
  // Three items for token 1 (cached) and token 5 (not cached); "a" moves
  // from list 0 to list 5, so list 0 would serve its old row.
  cache.UpkeepOnAdd({1, 1, 5}, {"new1", "new2", "a"});
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(cache.Contains(0));
  EXPECT_FALSE(cache.Contains(1));
  EXPECT_FALSE(cache.Contains(5));
  // The Puts left the order 3, 2, 1, 0; dropping 1 and 0 must not disturb the others.
  EXPECT_THAT(Recency(cache), ElementsAre(3, 2));
}

TEST(TokenCache, EraseListsWithItemsFindsEveryListOfTheIds) {
  TokenCache cache(3);
  cache.Put(1, Entries({"a", "b"}));
  cache.Put(2, Entries({"b", "c"}));
  cache.Put(3, Entries({"d"}));
  EXPECT_EQ(cache.EraseListsWithItems({"zz"}), 0u);
  // The result counts lists dropped, not ids matched: "b" lies in lists 1 and 2, and naming it
  // twice still gives 2.
  EXPECT_EQ(cache.EraseListsWithItems({"b", "b"}), 2u);
  EXPECT_THAT(Recency(cache), ElementsAre(3));

  // An evicted list leaves nothing behind in the id index.
  TokenCache small(1);
  small.Put(1, Entries({"a"}));
  small.Put(2, Entries({"b"}));
  EXPECT_EQ(small.EraseListsWithItems({"a"}), 0u);
  EXPECT_TRUE(small.Contains(2));
  // Nor does a cleared one.
  small.Clear();
  small.Put(3, Entries({"c"}));
  EXPECT_EQ(small.EraseListsWithItems({"b"}), 0u);
  EXPECT_EQ(small.capacity, 1u);
  EXPECT_EQ(small.EraseListsWithItems({"c"}), 1u);
}

// A plain model of the cache: lists most recently used first.
struct ModelList {
  uint32_t token;
  std::vector<std::string> ids;
  // Grows with the ids, unless Put is given a counter, which replaces it. It can then be above or
  // below ids.size().
  uint64_t counter;
};

// Keeps the lists in one vector whose order is the order of use, so eviction takes the back and
// each search is a plain scan. Tokens are unique because Put inserts only after Find has failed.
class Model {
 public:
  explicit Model(uint64_t capacity) : capacity_(capacity) {}

  std::vector<ModelList>::iterator Find(uint32_t token) {
    return std::find_if(lists_.begin(), lists_.end(),
                        [&](const ModelList& l) { return l.token == token; });
  }
  // Rotating the range that ends just after the list brings it to the front and shifts the ones
  // before it back by one: touching 1 in 3, 2, 1 gives 1, 3, 2.
  void Touch(uint32_t token) {
    auto it = Find(token);
    if (it != lists_.end()) std::rotate(lists_.begin(), it, it + 1);
  }
  std::vector<std::string> Get(uint32_t token) {
    Touch(token);
    // Searched after Touch, because the rotation puts another list at the old position.
    auto it = Find(token);
    return it == lists_.end() ? std::vector<std::string>{} : it->ids;
  }
  bool Lookup(uint32_t token, uint64_t counter) {
    Touch(token);
    auto it = Find(token);
    return it == lists_.end() ? counter == 0 : it->counter == counter;
  }
  void Put(uint32_t token, const std::vector<std::string>& ids, std::optional<uint64_t> counter) {
    // Needed before the eviction below: with capacity 0 the test 0 >= 0 holds and pop_back would
    // run on an empty vector.
    if (capacity_ == 0) return;
    auto it = Find(token);
    if (it != lists_.end()) {
      it->ids.insert(it->ids.end(), ids.begin(), ids.end());
      it->counter += ids.size();
      Touch(token);
    } else {
      if (lists_.size() >= capacity_) lists_.pop_back();
      lists_.insert(lists_.begin(), {token, ids, ids.size()});
    }
    // Both branches leave the token at the front, while the iterator may no longer point to it
    // after the insert or rotation.
    if (counter) lists_.front().counter = *counter;
  }
  bool Remove(uint32_t token) {
    auto it = Find(token);
    if (it == lists_.end()) return false;
    lists_.erase(it);
    return true;
  }
  // Drops each list that holds at least one of the ids and returns how many lists went; the rest
  // keep their order.
  uint64_t RemoveHolding(const std::vector<std::string>& ids) {
    const auto before = lists_.size();
    std::erase_if(lists_, [&](const ModelList& l) {
      return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return std::find(l.ids.begin(), l.ids.end(), id) != l.ids.end();
      });
    });
    return before - lists_.size();
  }
  void Clear() { lists_.clear(); }
  const std::vector<ModelList>& lists() const { return lists_; }

 private:
  uint64_t capacity_;
  std::vector<ModelList> lists_;
};

// The assertions return from this function only, so the caller has to ask HasFatalFailure. Equal
// sizes plus a successful lookup of each model token show that the map holds no extra token.
void ExpectSame(const TokenCache& cache, const Model& model) {
  std::vector<uint32_t> order;
  for (const ModelList& l : model.lists()) order.push_back(l.token);
  ASSERT_EQ(Recency(cache), order);
  ASSERT_EQ(cache.token_map.size(), order.size());
  ASSERT_LE(cache.size(), cache.capacity);
  for (const ModelList& l : model.lists()) {
    const TokenCache::CachedToken& cached = cache.token_map.at(l.token);
    // The stored position must still lead to the token's own node in the recency list.
    ASSERT_EQ(*cached.position, l.token);
    ASSERT_EQ(Ids(cached.entries), l.ids);
    ASSERT_EQ(cached.counter, l.counter);
  }
}

TEST(TokenCache, RandomOperationsMatchAPlainModel) {
  std::mt19937 random(1234);
  // Eight ids spread over six tokens make lists share ids often; the empty id is an ordinary one.
  const std::vector<std::string> pool = {"a", "b", "c", "d", "e", "f", "", "gg"};
  auto some_ids = [&](size_t most) {
    std::vector<std::string> ids(random() % (most + 1));
    for (std::string& id : ids) id = pool[random() % pool.size()];
    return ids;
  };
  for (uint64_t capacity : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(capacity);
    TokenCache cache(capacity);
    Model model(capacity);
    std::string expected_out;
    CaptureStdout();
    for (int step = 0; step < 3000; ++step) {
      const uint32_t token = random() % 6;
      switch (random() % 9) {
        case 0:
          ASSERT_EQ(Ids(cache.Get(token)), model.Get(token));
          break;
        case 1: {
          const uint64_t counter = random() % 4;
          ASSERT_EQ(cache.Lookup(token, counter) != nullptr, model.Lookup(token, counter));
          break;
        }
        case 2: {
          std::vector<std::string> ids = some_ids(3);
          std::vector<CacheEntry> entries;
          for (const std::string& id : ids) entries.push_back({id, {}, ""});
          if (random() % 2 == 0) {
            cache.Put(token, std::move(entries));
            model.Put(token, ids, std::nullopt);
          } else {
            // Either the number of ids in this Put or one more, whatever the token already holds,
            // so an append can also lower the counter.
            const uint64_t counter = ids.size() + random() % 2;
            cache.Put(token, std::move(entries), counter);
            model.Put(token, ids, counter);
          }
          break;
        }
        case 3:
          // The model goes first, since its answer decides whether Erase is expected to print.
          if (!model.Remove(token)) {
            expected_out += "Token not found: " + std::to_string(token) + "\n";
          }
          cache.Erase(token);
          break;
        case 4:
          ASSERT_EQ(cache.Discard(token), model.Remove(token));
          break;
        case 5: {
          const std::vector<std::string> ids = some_ids(2);
          ASSERT_EQ(cache.EraseListsWithItems(ids), model.RemoveHolding(ids));
          break;
        }
        case 6: {
          const std::vector<std::string> ids = some_ids(3);
          std::vector<uint32_t> tokens(ids.size());
          for (uint32_t& t : tokens) t = random() % 6;
          cache.UpkeepOnAdd(tokens, ids);
          // Results are ignored: upkeep is quiet about tokens that are absent or repeated.
          for (uint32_t t : tokens) model.Remove(t);
          model.RemoveHolding(ids);
          break;
        }
        case 7:
          // Clears on about one step in 180, which leaves the lists time to fill up in between.
          if (random() % 20 == 0) {
            cache.Clear();
            model.Clear();
          }
          break;
        case 8: {
          // The core may be moved with its cache; positions must survive it.
          TokenCache moved = std::move(cache);
          cache = std::move(moved);
          break;
        }
      }
      ExpectSame(cache, model);
      // Leaves the step loop only, so the capture below is still closed.
      if (HasFatalFailure()) break;
    }
    EXPECT_EQ(GetCapturedStdout(), expected_out);
  }
}

}  // namespace
}  // namespace velquin_encrypted_index
