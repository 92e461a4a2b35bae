// Retrieval by token and the merge of cached and fetched lists: grouping,
// de-duplication, missing rows, chunked fetches, the token cache's rules, and
// a randomised check that the cache never changes what a retrieval returns.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <omp.h>

#include "core/core_items.h"
#include "core/core_test_support.h"
#include "core/encrypted_index_core.h"
#include "core/key_tree.h"
#include "core/recording_keystore.h"
#include "core/value_binding.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::CandidateSet;
using velquin_encrypted_index::CacheEntry;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::EncryptedIndexCore;
using velquin_encrypted_index::TokenCache;

// Payload width in bytes, shared by the indexes, the batches and the expected rows.
constexpr size_t kPayload = 8;

// Copies one row out of the matrix so that it can be compared with TestPayload. The caller must
// keep r below payloads.rows; nothing is checked here.
std::vector<uint8_t> PayloadRow(const CandidateSet& set, size_t r) {
  return std::vector<uint8_t>(set.payloads.row(r), set.payloads.row(r) + set.payloads.cols);
}

// Gives each test a fresh uncached core with four lists and recorders around its index and data
// stores. The recorders count calls, alter replies or throw from a hook, while target() reaches
// the store beneath them. Tests that need a cache call Open again before they add items.
class RetrievalTest : public testing::Test {
 protected:
  void SetUp() override { Open(0); }
  // Clears the global logger pointer while log_ still exists, as fixture members are destroyed
  // after TearDown.
  void TearDown() override { velquin::core_logger.store(nullptr); }

  // A cache of 0 is passed on as no capacity at all. The stores are wrapped again on each call
  // because the earlier recorders belong to the core just replaced.
  void Open(uint64_t cache, int32_t vocab = 4) {
    core_ = EncryptedIndexCore::CreateIndex(
        MemoryParams("reads", TestKey(), kPayload, vocab,
                     cache == 0 ? std::nullopt : std::optional<uint64_t>(cache)),
        log_.logger());
    index_ = Wrap(core_->index_store);
    data_ = Wrap(core_->data_store);
  }
  // A TestItem gives the id, the list, a version, the metadata and a last string that these tests
  // leave empty. The version selects the payload: a row is expected to equal TestPayload(id,
  // version, kPayload).
  void Add(const std::vector<TestItem>& items) {
    auto batch = MakeBatch(items, kPayload);
    core_->AddItems(batch);
  }

  // Declared first and therefore destroyed last, after the core that was given its logger.
  LogCapture log_;
  std::unique_ptr<EncryptedIndexCore> core_;
  std::shared_ptr<RecordingKeystore> index_, data_;
};

TEST_F(RetrievalTest, NoTokensGiveNoRows) {
  const CandidateSet set = core_->RetrieveTokenItems({});
  EXPECT_TRUE(set.item_ids.empty());
  // The bounds hold one number more than there are tokens, so an empty query still has the leading
  // 0.
  EXPECT_EQ(set.token_indices, std::vector<uint64_t>{0});
  EXPECT_EQ(set.payloads.rows, 0u);
}

TEST_F(RetrievalTest, GroupsFollowTheOrderOfTheTokens) {
  Add({{"a", 3, 0, "{\"n\":1}", ""}, {"b", 1, 0, "", ""}, {"c", 3, 0, "", ""}});
  const CandidateSet set = core_->RetrieveTokenItems({3, 1, 2});
  EXPECT_EQ(set.item_ids, (std::vector<std::string>{"a", "c", "b"}));
  // Rows of the i-th token run from bound i up to bound i + 1: token 3 has rows 0 and 1, token 1
  // has row 2, and token 2 has none, which repeats the 3.
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 2, 3, 3}));
  EXPECT_EQ(set.metadata, (std::vector<std::string>{"{\"n\":1}", "", ""}));
  ASSERT_EQ(set.payloads.rows, 3u);
  EXPECT_EQ(set.payloads.cols, kPayload);
  EXPECT_EQ(PayloadRow(set, 1), TestPayload("c", 0, kPayload));
  // Without a cache all three tokens count as misses, the empty list 2 included.
  for (const char* line : {"Generating query tokens for 3 query tokens",
                           "Generating query tokens for 3 cache misses",
                           "Retrieving encrypted hash IDs", "Decrypting Hash IDs",
                           "Processing encrypted data for 3 items using streaming",
                           "Merging results from cache hits and misses"}) {
    EXPECT_TRUE(log_.Contains(std::string("[INFO] ") + line)) << line;
  }
}

TEST_F(RetrievalTest, EmptyListsReadNothing) {
  const CandidateSet set = core_->RetrieveTokenItems({0, 2});
  EXPECT_TRUE(set.item_ids.empty());
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(index_->Count("BatchGetItems"), 0u);
  EXPECT_EQ(data_->Count("BatchGetVariable"), 0u);
}

TEST_F(RetrievalTest, ReupsertedItemComesOnceWithItsCurrentRow) {
  Add({{"a", 0, 1, "{\"v\":1}", ""}, {"b", 0, 1, "", ""}});
  Add({{"a", 0, 2, "{\"v\":2}", ""}});  // same list again
  Add({{"b", 2, 2, "", ""}});           // into another list
  // List 0 now holds the entries a, b, a. Both entries of "a" lead to its one current row, which
  // comes out at the place of the first.
  CandidateSet set = core_->RetrieveTokenItems({0});
  EXPECT_EQ(set.item_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.metadata[0], "{\"v\":2}");
  // The entry of "b" in list 0 dates from version 1, but rows are stored by id, so it yields
  // version 2.
  EXPECT_EQ(PayloadRow(set, 1), TestPayload("b", 2, kPayload));

  // An id found in several lists goes to the token that comes first in the query. Asking for 2
  // before 0 puts "b" under 2 and leaves only "a" for 0; the other order gives both to 0 and
  // nothing to 2.
  set = core_->RetrieveTokenItems({2, 0});
  EXPECT_EQ(set.item_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 1, 2}));
  set = core_->RetrieveTokenItems({0, 2});
  EXPECT_EQ(set.item_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 2, 2}));
}

TEST_F(RetrievalTest, MissingRowsAreNoCandidatesButAnEmptyIdIsAnItem) {
  Add({{"a", 0, 0, "", ""}, {"", 0, 0, "{\"blank\":true}", ""}, {"gone", 0, 0, "", ""},
       {"d", 1, 0, "", ""}});
  core_->DeleteItemData({"gone"});
  // An entry whose key the index store lost reads as a zero row: no item either.
  core_->EnsureSaltsAndSeeds();
  // Position 0 of list 1 is the entry of "d". Its row stays in the data store, but nothing leads
  // to it any more.
  index_->target().BatchDeleteItems({velquin_encrypted_index::DeriveEntry(
                                         core_->salts_and_seeds[1], 0, 32)
                                         .key});
  const CandidateSet set = core_->RetrieveTokenItems({0, 1});
  EXPECT_EQ(set.item_ids, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(set.metadata[1], "{\"blank\":true}");
  // List 0 keeps two of its three items and list 1 none, hence 0, 2, 2.
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 2, 2}));
  EXPECT_EQ(set.payloads.rows, 2u);
}

TEST_F(RetrievalTest, DamagedRowFailsTheRetrieval) {
  Add({{"a", 0, 0, "", ""}});
  const auto key = velquin_encrypted_index::HashIdsToKeys({"a"}, core_->data_key)[0];
  auto row = data_->target().BatchGetVariable({key})[0];
  // One flipped bit is enough: the retrieval must throw rather than skip the row as it would a
  // missing one.
  row[14] ^= 0x20;
  data_->target().BatchPushVariable({key}, {row});
  try {
    core_->RetrieveTokenItems({0});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Decryption failed: Decryption final step failed");
  }
}

// A reply with fewer (or more) values than keys would drop (or misplace) items:
// every batch read of the core refuses it, whatever the store.
TEST_F(RetrievalTest, StoreRepliesOfAnotherLengthThanTheKeysAreRefused) {
  auto items = Wrap(core_->items_store);
  // Two entries in list 0 and one in list 1 make the three keys named in the messages.
  Add({{"a", 0, 0, "{}", ""}, {"b", 0, 0, "", ""}, {"c", 1, 0, "", ""}});
  core_->PushCentroidMetadata({"f"}, {{1}});
  auto shorter = [](std::vector<std::vector<uint8_t>>& reply) { reply.pop_back(); };
  auto longer = [](std::vector<std::vector<uint8_t>>& reply) { reply.push_back(reply.back()); };
  // One read with one altered reply: items_reply chooses which of the recorder's two hooks is set,
  // and shorten whether a value is taken away or added.
  struct Case {
    const char* what;
    std::shared_ptr<RecordingKeystore> store;
    bool items_reply;  // else a variable-width reply
    bool shorten;
    std::function<void()> read;
    std::string message;
  };
  auto retrieve = [&] { core_->RetrieveTokenItems({0, 1}); };
  auto get = [&] { core_->GetItems({"a", "b", "c"}, {}); };
  // Dropping one value from three gives 2 and doubling the last gives 4. The summary read has a
  // single key, so its longer reply has 2.
  const std::vector<Case> cases = {
      {"entries, short", index_, true, true, retrieve, "The index store returned 2 values for 3 keys"},
      {"entries, long", index_, true, false, retrieve, "The index store returned 4 values for 3 keys"},
      {"rows, short", data_, false, true, retrieve, "The data store returned 2 values for 3 keys"},
      {"rows, long", data_, false, false, retrieve, "The data store returned 4 values for 3 keys"},
      {"get rows", data_, false, true, get, "The data store returned 2 values for 3 keys"},
      {"get contents", items, false, true, get, "The items store returned 2 values for 3 keys"},
      {"all rows", data_, false, true, [&] { core_->RetrieveAllEmbeddings(); },
       "The data store returned 2 values for 3 keys"},
      {"summaries", index_, false, false, [&] { core_->GetCentroidMetadata({"f"}); },
       "The index store returned 2 values for 1 keys"},
  };
  for (const Case& c : cases) {
    const bool shorten = c.shorten;
    if (c.items_reply) {
      c.store->change_items_reply = [shorten](DenseMatrix<uint8_t>& reply) {
        std::vector<uint8_t> bytes = reply.data;
        // A fixed-width reply is one block of bytes with cols bytes per value, so resizing by cols
        // removes or adds exactly one value; an added one is all zeros.
        bytes.resize(shorten ? bytes.size() - reply.cols : bytes.size() + reply.cols);
        reply = DenseMatrix<uint8_t>(std::move(bytes), reply.cols);
      };
    } else {
      // The two lambdas have different types, so both are turned into std::function to give the
      // conditional a common one.
      c.store->change_variable_reply = shorten ? std::function(shorter) : std::function(longer);
    }
    try {
      c.read();
      ADD_FAILURE() << c.what << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
    // The stores are shared between cases; a hook left in place would also alter the replies of
    // the next case.
    c.store->change_items_reply = nullptr;
    c.store->change_variable_reply = nullptr;
  }
  EXPECT_TRUE(log_.Contains("[ERROR] The data store returned 2 values for 3 keys"));
}

TEST_F(RetrievalTest, RowsAreFetchedInChunksOfAThousandAndKeepTheirOrder) {
  auto batch = ManyItems("n", 2500, 1, kPayload);
  core_->AddItems(batch);
  // Forgets the calls made while adding, so the sizes below come from the retrieval alone.
  data_->ClearCalls();
  const CandidateSet set = core_->RetrieveTokenItems({1});
  std::vector<size_t> chunks;
  for (const auto& call : data_->calls()) chunks.push_back(call.keys.size());
  EXPECT_EQ(chunks, (std::vector<size_t>{1000, 1000, 500}));
  ASSERT_EQ(set.item_ids.size(), 2500u);
  // Steps of 499 reach rows 0, 499, 998, 1497, 1996 and 2495, which touches all three chunks.
  for (size_t i = 0; i < 2500; i += 499) {
    EXPECT_EQ(set.item_ids[i], "n" + std::to_string(i));
    EXPECT_EQ(PayloadRow(set, i), TestPayload("n" + std::to_string(i), 0, kPayload));
  }
}

// Stores that wait on a server have their entries read in chunks and their
// rows read in the background while earlier ones are opened: the result is
// the one the same stores give read whole, also for ids repeated within a
// list, shared between lists and missing, with list bounds inside a chunk.
TEST_F(RetrievalTest, OverlappedReadsGiveWhatReadsInTurnGive) {
  auto first = ManyItems("a", 1500, 0, kPayload);
  core_->AddItems(first);
  auto second = ManyItems("b", 1200, 1, kPayload);
  core_->AddItems(second);
  std::vector<TestItem> again;
  // Gives every third id from a0 to a897 a second entry, in list 1, so the two lists share 300
  // ids. The next line repeats 50 ids inside list 1 itself.
  for (int i = 0; i < 300; ++i) again.push_back({"a" + std::to_string(3 * i), 1, 2, "", ""});
  for (int i = 0; i < 50; ++i) again.push_back({"b" + std::to_string(7 * i), 1, 3, "", ""});
  Add(again);
  std::vector<std::string> gone;
  for (int i = 0; i < 20; ++i) gone.push_back("a" + std::to_string(11 * i + 1));
  // Deleting comes after the second upsert, so an id such as a12, with entries in both lists, is
  // missing from both.
  core_->DeleteItemData(gone);

  // Both orders are tried because a shared id belongs to whichever list is asked for first.
  for (const std::vector<uint32_t>& tokens : {std::vector<uint32_t>{0, 1},
                                              std::vector<uint32_t>{1, 0}}) {
    // The same stores serve both runs and only this flag differs, so a difference in the results
    // can come only from the way of reading.
    index_->reads_wait_on_server = false;
    data_->reads_wait_on_server = false;
    const CandidateSet in_turn = core_->RetrieveTokenItems(tokens);
    index_->reads_wait_on_server = true;
    data_->reads_wait_on_server = true;
    index_->ClearCalls();
    data_->ClearCalls();
    const CandidateSet overlapped = core_->RetrieveTokenItems(tokens);
    EXPECT_EQ(overlapped.item_ids, in_turn.item_ids);
    EXPECT_EQ(overlapped.token_indices, in_turn.token_indices);
    EXPECT_EQ(overlapped.metadata, in_turn.metadata);
    EXPECT_EQ(overlapped.payloads.data, in_turn.payloads.data);
    std::vector<size_t> entry_reads, row_reads;
    for (const auto& call : index_->calls()) {
      if (call.op == "BatchGetItems") entry_reads.push_back(call.keys.size());
    }
    for (const auto& call : data_->calls()) row_reads.push_back(call.keys.size());
    // List 0 has 1500 entries and list 1 has 1200 + 300 + 50 = 1550. The 3050 together are cut
    // without regard to the lists, so the second chunk spans the bound at 1500.
    EXPECT_EQ(entry_reads, (std::vector<size_t>{1000, 1000, 1000, 50}));
    ASSERT_FALSE(row_reads.empty());
    // All row reads but the last must be full; the size of the last is left open.
    EXPECT_EQ(std::vector<size_t>(row_reads.begin(), row_reads.end() - 1),
              std::vector<size_t>(row_reads.size() - 1, 1000));
  }
  // Repeats add no items: 1500 + 1200 distinct ids, less the 20 deleted.
  EXPECT_EQ(core_->RetrieveTokenItems({0, 1}).item_ids.size(), 2700u - 20u);
}

// Retrieval from stores that wait on a server runs its parallel work on the
// calling thread alone; the caller's thread count is back afterwards, also
// when a read fails.
TEST_F(RetrievalTest, ServerStoresLeaveTheCallersThreadCountAsItWas) {
  auto items = ManyItems("a", 1500, 0, kPayload);
  core_->AddItems(items);
  index_->reads_wait_on_server = true;
  data_->reads_wait_on_server = true;
  // The setting outlives the test, so the old value is kept and put back at the end.
  const int before = omp_get_max_threads();
  omp_set_num_threads(3);
  EXPECT_EQ(core_->RetrieveTokenItems({0}).item_ids.size(), 1500u);
  EXPECT_EQ(omp_get_max_threads(), 3);
  // Makes the row read throw, so the thread count has to be restored on the way out of a failure
  // as well.
  data_->before = [](const KeystoreCall&) { throw std::runtime_error("row read failed"); };
  EXPECT_THROW(core_->RetrieveTokenItems({0}), std::runtime_error);
  EXPECT_EQ(omp_get_max_threads(), 3);
  data_->before = nullptr;
  omp_set_num_threads(before);
}

TEST_F(RetrievalTest, TokenOutsideTheVocabularyIsRefused) {
  // With four lists the valid tokens are 0 to 3, so 4 is the first one outside. It is refused
  // before any entry is read.
  EXPECT_THROW(core_->RetrieveTokenItems({4}), std::out_of_range);
  EXPECT_EQ(index_->Count("BatchGetItems"), 0u);
}

TEST_F(RetrievalTest, CacheOfTwoKeepsTheMostRecentListsAndServesHitsFromMemory) {
  Open(2);
  Add({{"a", 1, 0, "", ""}, {"b", 2, 0, "", ""}, {"c", 3, 0, "", ""}});
  // Separate retrievals fill the cache one list at a time; the third pushes out list 1.
  for (uint32_t token : {1u, 2u, 3u}) core_->RetrieveTokenItems({token});
  EXPECT_EQ(core_->token_cache.recency_list, (std::list<uint32_t>{3, 2}));
  data_->ClearCalls();
  index_->ClearCalls();
  const CandidateSet set = core_->RetrieveTokenItems({2});
  EXPECT_EQ(set.item_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(PayloadRow(set, 0), TestPayload("b", 0, kPayload));
  EXPECT_EQ(data_->calls().size(), 0u);
  // A hit still reads the map, because a cached list is served only if its counter equals the
  // current one. Entries and rows are not read.
  EXPECT_EQ(index_->Ops(), std::vector<std::string>{"GetMap"});
  EXPECT_EQ(core_->token_cache.recency_list, (std::list<uint32_t>{2, 3}));
}

// Lists fetched together with nothing cached are handed over whole; each one
// must still be cached as its own list.
TEST_F(RetrievalTest, ListsFetchedTogetherAreEachCachedWhole) {
  Open(4);
  Add({{"a", 1, 0, "{\"a\":1}", ""}, {"b", 2, 0, "", ""}, {"c", 1, 0, "", ""},
       {"d", 3, 0, "", ""}});
  CandidateSet set = core_->RetrieveTokenItems({2, 1, 3});
  EXPECT_EQ(set.item_ids, (std::vector<std::string>{"b", "a", "c", "d"}));
  // One row for token 2, two for token 1 and one for token 3 give the bounds 0, 1, 3, 4.
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 1, 3, 4}));
  EXPECT_EQ(set.metadata, (std::vector<std::string>{"", "{\"a\":1}", "", ""}));
  EXPECT_EQ(PayloadRow(set, 2), TestPayload("c", 0, kPayload));
  // The lists enter the cache in query order, so the last one asked for ends up at the front.
  EXPECT_EQ(core_->token_cache.recency_list, (std::list<uint32_t>{3, 1, 2}));

  data_->ClearCalls();
  // Asks for the middle list of the joint fetch, where a wrong cut at either end would bring in
  // "b" or "d" or lose one of its own rows.
  set = core_->RetrieveTokenItems({1});
  EXPECT_EQ(data_->calls().size(), 0u);
  EXPECT_EQ(set.item_ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(set.metadata[0], "{\"a\":1}");
  EXPECT_EQ(PayloadRow(set, 1), TestPayload("c", 0, kPayload));
}

TEST_F(RetrievalTest, CacheOfOneOnAnUntrainedIndex) {
  Open(1, 1);
  Add({{"a", 0, 0, "", ""}, {"b", 0, 0, "", ""}});
  testing::internal::CaptureStdout();
  core_->RetrieveTokenItems({0});
  // This is the line the cache's Erase prints for an absent token; list 0 is not cached yet on its
  // first retrieval.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Token not found: 0\n");
  data_->ClearCalls();
  EXPECT_EQ(core_->RetrieveTokenItems({0}).item_ids.size(), 2u);
  EXPECT_TRUE(data_->calls().empty());

  // An upsert drops the list without a line per item; the next query fetches.
  testing::internal::CaptureStdout();
  Add({{"c", 0, 0, "", ""}, {"d", 0, 0, "", ""}, {"e", 0, 0, "", ""}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Three new entries join the two old ones. A list served from before the upsert would give 2.
  EXPECT_EQ(core_->RetrieveTokenItems({0}).item_ids.size(), 5u);
  EXPECT_FALSE(data_->calls().empty());
}

TEST_F(RetrievalTest, CachedListNeverServesADeletedOrReplacedItem) {
  Open(4);
  Add({{"a", 0, 1, "", ""}, {"b", 0, 1, "", ""}, {"m", 1, 1, "", ""}});
  core_->RetrieveTokenItems({0, 1});
  // Deleting adds no entry to the list, so the cached copy has to be dropped because of the id it
  // holds.
  core_->DeleteItemData({"a"});
  EXPECT_EQ(core_->RetrieveTokenItems({0}).item_ids, std::vector<std::string>{"b"});
  Add({{"b", 1, 2, "", ""}});  // moves b next to m; list 0 keeps an entry for it
  const CandidateSet set = core_->RetrieveTokenItems({0});
  EXPECT_EQ(set.item_ids, std::vector<std::string>{"b"});
  // List 0 still leads to "b", and the row must be version 2 although the upsert named list 1.
  EXPECT_EQ(PayloadRow(set, 0), TestPayload("b", 2, kPayload));
  // After a vocabulary change no list survives.
  core_->ResizeVocabulary(4);
  // The vocabulary already had four lists; resizing to the same number empties the cache too.
  EXPECT_EQ(core_->token_cache.size(), 0u);
}

// Rows are checked against the keys they were read under in groups: one row
// copied under another item's key is found wherever it lies in the list, also
// behind a missing row that shifts every later position.
TEST_F(RetrievalTest, OneRowUnderAnotherItemsKeyIsRefusedAmongMany) {
  std::vector<TestItem> items;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    ids.push_back("item" + std::to_string(i));
    items.push_back({ids.back(), 0, 0, "", ""});
  }
  Add(items);
  core_->DeleteItemData({ids[2]});
  // Shows that the eight remaining rows are accepted before one of them is replaced.
  ASSERT_EQ(core_->RetrieveTokenItems({0}).item_ids.size(), 8u);
  const auto keys = velquin_encrypted_index::HashIdsToKeys(ids, core_->data_key);
  const auto row = data_->target().BatchGetVariable({keys[1]});
  // The copied row is intact in itself, so only the check against its key can refuse it. With
  // item2 missing, item6 is the sixth row found instead of the seventh.
  data_->target().BatchPushVariable({keys[6]}, row);
  try {
    core_->RetrieveTokenItems({0});
    ADD_FAILURE() << "a row under another item's key was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), velquin_encrypted_index::kRowElsewhereMessage);
  }
}

TEST_F(RetrievalTest, ListWithAMissingRowIsNotCached) {
  Open(4);
  Add({{"a", 0, 0, "", ""}, {"b", 0, 0, "", ""}});
  // Another writer's entry whose row is not there yet.
  const auto hash = velquin_encrypted_index::HashIdsToKeys({"late"}, core_->data_key);
  // Takes the next position in list 0, as another writer would before storing its entry there. The
  // counter then covers three entries while only two rows exist.
  const auto counters = core_->UpdateMap({0});
  const auto entries = velquin_encrypted_index::GenerateIndexEntries(
      {0}, hash, core_->salts_and_seeds, 32, counters);
  std::vector<uint8_t> value(8);
  // Writes the 64-bit value lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
  for (int b = 0; b < 8; ++b) value[b] = static_cast<uint8_t>(entries.values[0] >> (8 * b));
  index_->target().BatchPushVariable(entries.keys, {value});
  EXPECT_EQ(core_->RetrieveTokenItems({0}).item_ids.size(), 2u);
  // The late row's arrival does not change the counter. A list cached now with two rows would keep
  // matching it and hide "late" from later queries.
  EXPECT_FALSE(core_->token_cache.Contains(0));

  // The other writer's row lands.
  const auto late = MakeBatch({{"late", 0, 0, "", ""}}, kPayload);
  auto rows = velquin_encrypted_index::PackRows({"late"}, {0}, late.payloads, 0, 1, {{}}, kPayload);
  // Only the row is pushed, under the key its entry already refers to; neither the map nor the
  // entry is written again.
  data_->target().BatchPushVariable(hash, velquin_encrypted_index::BatchEncryptVariable(
                                              rows, core_->data_key));
  EXPECT_EQ(core_->RetrieveTokenItems({0}).item_ids,
            (std::vector<std::string>{"a", "b", "late"}));
}

TEST_F(RetrievalTest, MergeChecksItsInputs) {
  // Holds nothing, so the merge depends only on the arguments of each case.
  TokenCache cache(0);
  CandidateSet empty;
  empty.token_indices = {0};
  // One fetched row of token 1, built whole or with a part missing. The
  // failures name positions only: no id reaches a text or the log.
  auto fetched_a = [](uint64_t end, bool payload, bool metadata) {
    CandidateSet set;
    set.token_indices = {0, end};
    set.item_ids = {"stored-id-fetched"};
    if (payload) set.payloads = velquin_encrypted_index::DenseMatrix<uint8_t>(1, kPayload);
    if (metadata) set.metadata = {""};
    return set;
  };
  // Each flag says whether its token takes the next list from hits or the next token from misses;
  // num_results is the number of rows the merged result has room for.
  struct Case {
    std::vector<uint32_t> tokens;
    std::vector<bool> flags;
    std::vector<std::vector<CacheEntry>> hits;
    std::vector<uint32_t> misses;
    CandidateSet fetched;
    uint64_t num_results;
    std::string message;
  };
  // The size checks catch two hits for one true flag, whereas a flag with no hit at all is found
  // only when that hit is about to be taken. The same holds for misses.
  const std::vector<Case> cases = {
      {{0, 1}, {true}, {}, {}, empty, 0,
       "Size mismatch: query_tokens and hit_and_miss must have the same size."},
      {{0}, {true}, {{}, {}}, {}, empty, 0,
       "Size mismatch: cache_hit must match the number of hits."},
      {{0}, {false}, {}, {1, 2}, empty, 0,
       "Size mismatch: cache_misses must match the number of misses."},
      {{0}, {true}, {}, {}, empty, 0, "Cache hit index out of bounds."},
      {{0}, {true}, {{{"x", std::vector<uint8_t>(kPayload), ""}}}, {}, empty, 0,
       "Exceeded allocated size for merged_results."},
      // The room for the row is checked before the row's payload.
      {{0}, {true}, {{{"stored-id-short", {1, 2}, ""}}}, {}, empty, 0,
       "Exceeded allocated size for merged_results."},
      {{0}, {true}, {{{"stored-id-short", {1, 2}, ""}}}, {}, empty, 1,
       "Insufficient payload size for row 0 of cache hit 0."},
      {{0}, {false}, {}, {}, empty, 0, "Cache miss index out of bounds."},
      {{0}, {false}, {}, {3}, empty, 0, "Cache miss token index out of bounds."},
      {{1}, {false}, {}, {1}, fetched_a(2, true, true), 2, "Cache miss result index out of bounds."},
      {{1}, {false}, {}, {1}, fetched_a(1, false, true), 1,
       "Payload extraction index out of bounds for fetched row 0."},
      {{1}, {false}, {}, {1}, fetched_a(1, true, false), 1,
       "Metadata index out of bounds for fetched row 0."},
  };
  for (const Case& c : cases) {
    CandidateSet merged;
    try {
      core_->MergeResults(c.tokens, c.flags, c.hits, c.misses, c.fetched, c.num_results, kPayload,
                          merged, cache);
      ADD_FAILURE() << c.message << " not detected";
    } catch (const std::runtime_error& e) {
      // Searching backwards from position 0 tests for a prefix, so the index that follows the
      // message is not compared here.
      EXPECT_EQ(std::string(e.what()).rfind("Error in MergeResults: " + c.message +
                                                " current_result_index: ",
                                            0),
                0u)
          << e.what();
      EXPECT_EQ(std::string(e.what()).find("stored-id"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(log_.Contains("stored-id"));
  EXPECT_TRUE(log_.Contains("[ERROR] Error in MergeResults: Cache hit index out of bounds. "
                            "current_result_index: 0"));
  EXPECT_TRUE(log_.Contains("[ERROR] Cache hit index out of bounds.\ncache_hit_index: 0"));
  // The index is 1 because the one real row was already placed when the claimed second one was
  // looked up.
  EXPECT_TRUE(log_.Contains("[ERROR] Error in MergeResults: Cache miss result index out of "
                            "bounds. current_result_index: 1"));
  // Row 0 would take bytes 0 to 8, one payload width, from a matrix without any.
  EXPECT_TRUE(log_.Contains("[ERROR] Payload extraction index out of bounds for fetched row 0.\n"
                            "start_idx: 0\nend_idx: 8\ncache_miss_result.payloads.size(): 0"));
}

// With a cache, a list whose counter is 0 is a hit with no rows: nothing is
// read for it, and no "Token not found" line is written.
TEST_F(RetrievalTest, EmptyListsAreHitsBesideCachedOnes) {
  Open(4);
  Add({{"a", 1, 0, "", ""}, {"b", 1, 0, "", ""}});
  testing::internal::CaptureStdout();
  core_->RetrieveTokenItems({1});
  // The first retrieval of list 1 is a miss and may print; that output is thrown away so the next
  // capture covers the hits alone.
  testing::internal::GetCapturedStdout();
  index_->ClearCalls();
  data_->ClearCalls();
  testing::internal::CaptureStdout();
  const CandidateSet set = core_->RetrieveTokenItems({0, 1, 3});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(set.item_ids, (std::vector<std::string>{"a", "b"}));
  // Tokens 0 and 3 have no rows and repeat the bound before them; token 1 has both.
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 0, 2, 2}));
  EXPECT_EQ(index_->Ops(), std::vector<std::string>{"GetMap"});
  EXPECT_TRUE(data_->calls().empty());
}

// A random run of upserts, moves, deletes and retrievals on three holders of
// one index (cores sharing its stores): one without a cache, two with one.
// Each write is made by a holder chosen at random, so the cached holders see
// each other's and the uncached one's changes. Every retrieval must give the
// same rows on all three and match a plain model of the index.
TEST(RetrievalPropertyTest, CacheNeverChangesWhatARetrievalReturns) {
  LogCapture log;
  constexpr uint32_t kLists = 6;
  std::vector<std::unique_ptr<EncryptedIndexCore>> cores;
  // Both cache sizes are below the six lists, so either cache can have to evict.
  for (uint64_t capacity : {0, 4, 2}) {
    cores.push_back(EncryptedIndexCore::CreateIndex(
        MemoryParams("property", TestKey(), kPayload, kLists,
                     capacity == 0 ? std::nullopt : std::optional<uint64_t>(capacity)),
        log.logger()));
  }
  auto shared_items = Wrap(cores[0]->items_store);
  for (size_t c = 1; c < cores.size(); ++c) {
    // The further cores take over the first one's stores, so a write through any of them reaches
    // all three.
    cores[c]->index_store = cores[0]->index_store;
    cores[c]->data_store = cores[0]->data_store;
    cores[c]->items_store = std::make_unique<RecordingKeystore>(shared_items);
  }
  // Wrapped after the stores were shared, so it records the data reads of core 1, the one with
  // capacity 4. Wrapping earlier would be undone by the assignment in the loop.
  auto cached_data = Wrap(cores[1]->data_store);
  size_t served_from_cache = 0;
  testing::internal::CaptureStdout();  // the cache's "Token not found" lines
  // The model: per list, the ids of its entries in entry order; per id, its
  // current version, or none once deleted.
  std::vector<std::vector<std::string>> entries(kLists);
  std::map<std::string, int> live;
  std::mt19937 random(20240611);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };

  // An assertion inside the loop would return with the capture still open, so the first difference
  // is kept as text and ends the loop.
  std::string mismatch;  // reported once stdout is ours again
  for (int step = 0; step < 600 && mismatch.empty(); ++step) {
    const uint32_t action = pick(100);
    // Of 100 draws, 20 upsert, 3 delete and 77 retrieve, so lists are often asked for again
    // between two writes.
    if (action < 20) {
      std::vector<TestItem> items;
      std::set<std::string> in_batch;
      for (uint32_t i = 0, n = 1 + pick(4); i < n; ++i) {
        const std::string id = "id" + std::to_string(pick(25));
        // An id occurs at most once in a batch, so the model never has to choose between two
        // versions from the same step.
        if (!in_batch.insert(id).second) continue;
        const uint32_t list = pick(kLists);
        items.push_back({id, list, step, "{\"s\":" + std::to_string(step) + "}", ""});
        // An entry is added even if the id already has one, in this list or another; the expected
        // ids below skip the repeats.
        entries[list].push_back(id);
        live[id] = step;
      }
      auto batch = MakeBatch(items, kPayload);
      cores[pick(3)]->AddItems(batch);
    } else if (action < 23) {
      std::vector<std::string> ids = {"id" + std::to_string(pick(25)),
                                      "id" + std::to_string(pick(25))};
      // Only the version goes and the entries stay. Upserting the id later makes it appear again
      // through its old entries too, not just in the new list.
      for (const auto& id : ids) live.erase(id);
      cores[pick(3)]->DeleteItemData(ids);
    } else {
      std::vector<uint32_t> tokens;
      for (uint32_t i = 0, n = 1 + pick(3); i < n; ++i) tokens.push_back(pick(kLists));
      std::vector<std::string> expected_ids;
      std::vector<uint64_t> expected_bounds = {0};
      std::set<std::string> placed;
      // Walks the entries in query order, passing over deleted ids and ids already placed. A token
      // drawn twice therefore adds no rows the second time and only repeats the bound.
      for (uint32_t token : tokens) {
        for (const std::string& id : entries[token]) {
          if (live.count(id) && placed.insert(id).second) expected_ids.push_back(id);
        }
        expected_bounds.push_back(expected_ids.size());
      }
      cached_data->ClearCalls();
      for (size_t c = 0; c < cores.size() && mismatch.empty(); ++c) {
        const CandidateSet set = cores[c]->RetrieveTokenItems(tokens);
        // The lengths are compared first, so the row loop never reads past the end of the returned
        // set.
        bool same = set.item_ids == expected_ids && set.token_indices == expected_bounds &&
                    set.metadata.size() == expected_ids.size();
        for (size_t r = 0; same && r < expected_ids.size(); ++r) {
          const int version = live[expected_ids[r]];
          same = PayloadRow(set, r) == TestPayload(expected_ids[r], version, kPayload) &&
                 set.metadata[r] == "{\"s\":" + std::to_string(version) + "}";
        }
        // The text names the core, the step and both results; with the fixed seed, the same step
        // can be reached again.
        if (!same) {
          mismatch = "core " + std::to_string(c) + " step " + std::to_string(step) + ": got " +
                     testing::PrintToString(set.item_ids) + " " +
                     testing::PrintToString(set.token_indices) + ", expected " +
                     testing::PrintToString(expected_ids) + " " +
                     testing::PrintToString(expected_bounds);
        }
      }
      // Adds 1 when rows were expected and core 1 read none from the data store. Empty results are
      // left out, as they need no reads with or without a cache.
      served_from_cache += !expected_ids.empty() && cached_data->calls().empty();
    }
  }
  // Closed before the checks, so that their messages reach the real output.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mismatch, "");
  // Guards the test itself: if the cache were never hit, the three cores would agree without
  // showing anything about it.
  EXPECT_GT(served_from_cache, 30u) << "the cache was hardly used";
}

}  // namespace
}  // namespace velquin_test
