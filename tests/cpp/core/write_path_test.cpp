// The write path against a recording, fault-injecting store: what reaches each
// store and in which order, that a refused batch changes nothing, and that a
// failure part-way never loses an item stored before.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/core_items.h"
#include "core/core_test_support.h"
#include "core/encrypted_index_core.h"
#include "core/key_tree.h"
#include "core/recording_keystore.h"
#include "core/value_binding.h"
#include "crypto/digest.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::EncryptedIndexCore;
using velquin_encrypted_index::HashIdsToKeys;
using velquin_encrypted_index::Item;

// The index and the batches share this payload width; the refused "payload width" case breaks the
// match with kPayload + 1.
constexpr size_t kPayload = 8;

// Fixture that puts a recorder around each of the core's four stores. A test drives the core, then
// reads either the recorded calls or, through target(), the contents behind a recorder. A `before`
// hook runs ahead of the operation, so a hook that throws keeps that operation from reaching the
// store.
class WritePathTest : public testing::Test {
 protected:
  void SetUp() override { Open(0); }
  // The logger comes from log_, a member of this fixture, so the global pointer is cleared before
  // the fixture is destroyed.
  void TearDown() override { velquin::core_logger.store(nullptr); }

  // A cache of 0 is passed on as no cache setting at all. The stores are wrapped only after
  // CreateIndex returns, so calls made while creating the index are not in the records. A second
  // call replaces the core and its recorders, which is how a test switches the cache on after
  // SetUp.
  void Open(uint64_t cache) {
    core_ = EncryptedIndexCore::CreateIndex(
        MemoryParams("writes", TestKey(), kPayload, 2, cache == 0 ? std::nullopt
                                                                 : std::optional<uint64_t>(cache)),
        log_.logger());
    index_ = Wrap(core_->index_store);
    data_ = Wrap(core_->data_store);
    items_ = Wrap(core_->items_store);
    config_ = Wrap(core_->config_store);
  }
  // One ordered list of the writes that reach the index and data stores.
  void RecordWrites() {
    for (auto [store, name] : {std::pair{index_, "index"}, std::pair{data_, "data"}}) {
      // The name is copied into the hook because the loop's pair is gone by the time a store calls
      // it.
      store->before = [this, name = std::string(name)](const KeystoreCall& call) {
        if (call.op == "BatchPushVariable" || call.op == "BatchDeleteItems") {
          writes_.push_back(name + " " + call.op + " " + std::to_string(call.keys.size()));
        }
      };
    }
  }
  // Counts the recorded calls of any kind, reads included, so zero means that a refused batch was
  // turned down before any store was asked.
  size_t StoreCalls() const {
    return index_->calls().size() + data_->calls().size() + items_->calls().size() +
           config_->calls().size();
  }
  // With an empty field list the item comes back with its vector, metadata and contents. A missing
  // item is reported as a failure but still yields an empty Item, so the caller never indexes an
  // empty result.
  Item GetOne(const std::string& id) {
    auto items = core_->GetItems({id}, {});
    EXPECT_EQ(items.size(), 1u) << id;
    return items.empty() ? Item{} : items[0];
  }

  // Declared first and so destroyed last: the core, which was given this log's logger, goes before
  // it.
  LogCapture log_;
  std::unique_ptr<EncryptedIndexCore> core_;
  std::shared_ptr<RecordingKeystore> index_, data_, items_, config_;
  std::vector<std::string> writes_;
};

TEST_F(WritePathTest, LargeBatchesGoOutInTensOfThousandsEntriesBeforeRows) {
  RecordWrites();
  // 20001 items make chunks of 10000, 10000 and 1. Entries and rows alternate chunk by chunk; the
  // entries of the whole batch do not go out ahead of all rows.
  auto batch = ManyItems("item-", 20001, 1, kPayload);
  core_->AddItems(batch);
  EXPECT_EQ(writes_, (std::vector<std::string>{
                         "index BatchPushVariable 10000", "data BatchPushVariable 10000",
                         "index BatchPushVariable 10000", "data BatchPushVariable 10000",
                         "index BatchPushVariable 1", "data BatchPushVariable 1"}));
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{0, 20001}));
  EXPECT_EQ(data_->target().GetNumItems(), 20001u);
  // The last item sits alone in the third chunk, so this shows that the remainder is readable and
  // not just pushed.
  EXPECT_EQ(GetOne("item-20000").vector, TestPayload("item-20000", 0, kPayload));

  writes_.clear();
  // A count that is an exact multiple of the chunk size must not be followed by an empty push.
  auto exact = ManyItems("exact-", 10000, 0, kPayload);
  core_->AddItems(exact);
  EXPECT_EQ(writes_, (std::vector<std::string>{"index BatchPushVariable 10000",
                                               "data BatchPushVariable 10000"}));
}

TEST_F(WritePathTest, EmptyBatchOnlyAdvancesTheCounterMap) {
  // With no ids, payloads or tokens the batch is accepted, and the counter map is still pushed
  // although no counter moved.
  IngestBatch empty;
  core_->AddItems(empty);
  EXPECT_TRUE(log_.Contains("[INFO] Adding 0 Items"));
  EXPECT_TRUE(log_.Contains("[WARNING] No token payload provided, using empty payload"));
  // No map yet: the load first makes sure the index store holds nothing either.
  EXPECT_EQ(index_->Ops(), (std::vector<std::string>{"GetMap", "GetNumItems", "PushMap"}));
  EXPECT_TRUE(data_->calls().empty());
  EXPECT_TRUE(items_->calls().empty());
}

TEST_F(WritePathTest, ReupsertReplacesRowAndContentsAndAddsAnEntry) {
  // Each entry gives id, list, payload version, metadata and contents. "a" starts in list 0 and is
  // written again into list 1.
  auto first = MakeBatch({{"a", 0, 1, "{\"v\":1}", "old"}, {"b", 0, 1, "", "b-stuff"}}, kPayload,
                         true);
  core_->AddItems(first);
  auto again = MakeBatch({{"a", 1, 2, "{\"v\":2}", "new"}}, kPayload, true);
  core_->AddItems(again);
  // List 0 counted "a" and "b", and list 1 then counts "a" once. The old entry in list 0 is not
  // subtracted, so counters tell how many entries were written, not how many items exist.
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{2, 1}));
  Item a = GetOne("a");
  EXPECT_EQ(a.vector, TestPayload("a", 2, kPayload));
  EXPECT_EQ(a.metadata, "{\"v\":2}");
  EXPECT_EQ(std::string(a.contents.begin(), a.contents.end()), "new");

  // Written again without contents, the item keeps none; "b" is untouched.
  auto bare = MakeBatch({{"a", 1, 3, "", ""}}, kPayload);
  core_->AddItems(bare);
  a = GetOne("a");
  EXPECT_TRUE(a.contents.empty());
  EXPECT_TRUE(a.metadata.empty());
  EXPECT_EQ(GetOne("b").contents, std::vector<uint8_t>({'b', '-', 's', 't', 'u', 'f', 'f'}));
}

TEST_F(WritePathTest, ContentsAreSealedOncePerItemEvenWhenEmpty) {
  auto batch = MakeBatch({{"x", 0, 0, "", ""}, {"y", 0, 0, "", ""}}, kPayload, true);
  core_->AddItems(batch);
  const auto keys = HashIdsToKeys({"x", "y"}, core_->content_key);
  const auto stored = items_->target().BatchGetVariable(keys);
  ASSERT_EQ(stored.size(), 2u);
  // Both contents are empty, so the 28 bytes are what sealing alone adds. An item with empty
  // contents therefore still has a stored value.
  EXPECT_EQ(stored[0].size(), 28u);
  EXPECT_EQ(stored[1].size(), 28u);
  EXPECT_EQ(items_->Count("BatchPushVariable"), 1u);

  // Without contents nothing is pushed to the items store.
  items_->ClearCalls();
  auto bare = MakeBatch({{"z", 0, 0, "", ""}}, kPayload);
  core_->AddItems(bare);
  EXPECT_EQ(items_->Count("BatchPushVariable"), 0u);
  // Still only "x" and "y": the item written without contents has no value here.
  EXPECT_EQ(items_->target().GetNumItems(), 2u);
}

// A row write that fails leaves the item's old row. Written again without
// contents, its old contents stay too; new contents, which go first, name the
// row they were written with, so beside the old row they are refused (the
// item is left out) rather than read as the item's, until it is written whole.
TEST_F(WritePathTest, FailedRowWriteLeavesTheOldRowAndNoMismatchedContents) {
  auto first = MakeBatch({{"a", 0, 1, "{\"v\":1}", "old"}}, kPayload, true);
  core_->AddItems(first);
  data_->before = [](const KeystoreCall& call) {
    if (call.op == "BatchPushVariable") throw std::runtime_error("data store down");
  };
  for (bool with_contents : {false, true}) {
    auto again = MakeBatch({{"a", 1, 2, "{\"v\":2}", "new"}}, kPayload, with_contents);
    EXPECT_THROW(core_->AddItems(again), std::runtime_error);
    const auto rows = core_->GetItems({"a"}, {0, 1});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].vector, TestPayload("a", 1, kPayload));
    EXPECT_EQ(rows[0].metadata, "{\"v\":1}");
    if (!with_contents) {
      EXPECT_EQ(GetOne("a").contents, std::vector<uint8_t>({'o', 'l', 'd'}));
      continue;
    }
    EXPECT_TRUE(core_->GetItems({"a"}, {2}).empty()) << "contents of another row were read";
    EXPECT_TRUE(log_.Contains(velquin_encrypted_index::kContentsElsewhereMessage));
  }
  data_->before = nullptr;
  auto whole = MakeBatch({{"a", 1, 3, "{\"v\":3}", "new"}}, kPayload, true);
  core_->AddItems(whole);
  EXPECT_EQ(GetOne("a").contents, std::vector<uint8_t>({'n', 'e', 'w'}));
}

TEST_F(WritePathTest, RefusedBatchTouchesNoStore) {
  struct Case {
    const char* what;
    std::function<void(IngestBatch&)> spoil;
    std::string message;
  };
  // Each case spoils one property of a valid batch of three items: two metadata values, one
  // contents value, two tokens or two payload rows against three ids. With two lists, tokens 0 and
  // 1 are valid, so 2 is the first value out of range.
  const std::vector<Case> cases = {
      {"metadata count", [](IngestBatch& b) { b.metadata = {"{}", "{}"}; },
       "Mismatch between size of metadata and item IDs"},
      {"contents count", [](IngestBatch& b) { b.contents = {{1}}; },
       "Mismatch between size of contents and item IDs"},
      {"token count", [](IngestBatch& b) { b.input_tokens.pop_back(); },
       "Mismatch between size of input tokens and item IDs"},
      {"payload rows", [](IngestBatch& b) { b.payloads = ManyItems("p", 2, 0, kPayload).payloads; },
       "Mismatch between size of payload tokens and item IDs"},
      {"payload width",
       [](IngestBatch& b) { b.payloads = ManyItems("p", 3, 0, kPayload + 1).payloads; },
       "Payload column size does not match expected payload size"},
      {"token range", [](IngestBatch& b) { b.input_tokens[2] = 2; },
       "Token 2 is out of range for an index of 2 lists"},
  };
  // Stores "kept" first. The spoiled batches carry it again with another list and payload, so a
  // partial write would show in its row or in the counters.
  auto seed = MakeBatch({{"kept", 0, 0, "", "c"}}, kPayload, true);
  core_->AddItems(seed);
  for (const Case& c : cases) {
    // The records are emptied for each case, so the count below belongs to that case alone and
    // leaves out the seeding.
    index_->ClearCalls();
    data_->ClearCalls();
    items_->ClearCalls();
    config_->ClearCalls();
    auto batch = MakeBatch({{"a", 0, 0, "", ""}, {"b", 1, 0, "", ""}, {"kept", 1, 1, "", ""}},
                           kPayload);
    c.spoil(batch);
    try {
      core_->AddItems(batch);
      ADD_FAILURE() << c.what << " accepted";
    } catch (const std::logic_error& e) {
      // Only logic errors are expected here; a runtime error, which the tests use for store
      // failures, would escape and fail the test.
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
    EXPECT_EQ(StoreCalls(), 0u) << c.what;
  }
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(GetOne("kept").vector, TestPayload("kept", 0, kPayload));
}

TEST_F(WritePathTest, RebuildWritesOneEntryPerItemFromCounterZero) {
  auto batch = MakeBatch({{"p", 0, 0, "", ""}, {"q", 1, 0, "", ""}, {"r", 1, 0, "", ""}}, kPayload);
  core_->AddItems(batch);
  core_->PushCentroidMetadata({"color"}, {{1, 2, 3}});

  // "p" and "q" trade lists while "r" stays, so the counts are {1, 2} before and after. Counters
  // that went on instead of restarting would reach {2, 4}.
  auto moved = MakeBatch({{"p", 1, 0, "", ""}, {"q", 0, 0, "", ""}, {"r", 1, 0, "", ""}}, kPayload);
  // Read through target() so that the recorder does not see it. The second part of the pair is the
  // version that RebuildIndex must carry on from.
  const uint64_t version = index_->target().GetMap(EncryptedIndexCore::kMapKey, 42).second;
  core_->RebuildIndex(moved);
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{1, 2}));
  // The version goes on from where it was (the rebuilt counters, then the
  // closing raise once the entries stand): it never starts again.
  EXPECT_EQ(index_->target().GetMap(EncryptedIndexCore::kMapKey, 42).second, version + 2);
  EXPECT_EQ(index_->Count("DeleteIndex"), 0u);
  EXPECT_TRUE(log_.Contains("[INFO] Rebuilding index with 3 items"));
  EXPECT_TRUE(log_.Contains("[INFO] Index rebuild completed"));
  // The rebuild drops the summaries pushed earlier. Asking for one afterwards gives an empty
  // value, not an error.
  EXPECT_TRUE(core_->GetCentroidMetadata({"color"})[0].empty());

  // Exactly the entries (1, 0), (0, 0), (1, 1), masking p, q and r.
  const auto hash_ids = HashIdsToKeys({"p", "q", "r"}, core_->data_key);
  // Pairs of list and counter in the order of p, q, r; "r" gets counter 1 because "p" took counter
  // 0 of list 1 before it.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 0}, {0, 0}, {1, 1}};
  std::vector<uint64_t> keys;
  for (size_t i = 0; i < 3; ++i) {
    const auto entry = velquin_encrypted_index::DeriveEntry(
        core_->salts_and_seeds[expected[i].first], expected[i].second, 32);
    keys.push_back(entry.key);
    const auto value = index_->target().BatchGetItems({entry.key});
    uint64_t masked = 0;
    // The value is read with its lowest byte first: byte 1 lands in bits 8 to 15. XOR with the
    // entry's pad then gives the item's key in the data store.
    for (int b = 0; b < 8; ++b) masked |= uint64_t{value.data[b]} << (8 * b);
    EXPECT_EQ(masked ^ entry.pad, hash_ids[i]) << i;
  }
  auto stored = index_->target().GetAllKeys();
  // The counter map and its version live in the index store too and are not entries, so both keys
  // are taken out before comparing.
  stored.erase(std::remove_if(stored.begin(), stored.end(),
                              [](uint64_t k) { return k == EncryptedIndexCore::kMapKey || k == 42; }),
               stored.end());
  std::sort(stored.begin(), stored.end());
  std::sort(keys.begin(), keys.end());
  // Sorting makes this a comparison of sets. A summary left behind, or an entry at any other
  // counter, would make them differ.
  EXPECT_EQ(stored, keys);
  // Rows are not rewritten.
  EXPECT_EQ(data_->Count("BatchPushVariable"), 1u);
}

TEST_F(WritePathTest, DeleteItemDataRemovesRowsAndContentsOnly) {
  auto batch = MakeBatch({{"a", 0, 0, "", "c"}, {"b", 0, 0, "", "d"}}, kPayload, true);
  core_->AddItems(batch);
  data_->ClearCalls();
  items_->ClearCalls();
  // An empty list of ids returns without a call to either store.
  core_->DeleteItemData({});
  EXPECT_TRUE(data_->calls().empty());
  EXPECT_TRUE(items_->calls().empty());

  // An id that was never stored is no error and does not stop the deletion of the others.
  core_->DeleteItemData({"a", "never-stored"});
  EXPECT_EQ(core_->GetItems({"a"}, {}).size(), 0u);
  EXPECT_EQ(GetOne("b").contents, std::vector<uint8_t>{'d'});
  EXPECT_EQ(items_->target().GetNumItems(), 1u);
  // Loaded again from the store: both entries still count, since deleting item data leaves the
  // index entries in place.
  core_->LoadCounterMap();
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{2, 0}));
}

// No list may serve a deleted item once its delete started, even when a
// store delete fails; other holders learn of the delete from the version,
// raised after both deletes.
TEST_F(WritePathTest, DeleteItemDataErasesCachedListsFirstAndRaisesTheVersionLast) {
  // Replaces the core from SetUp, which has no cache, before anything is stored.
  Open(4);
  auto batch = MakeBatch({{"a", 0, 0, "", "c"}, {"b", 0, 0, "", "d"}, {"x", 1, 0, "", "e"},
                          {"y", 1, 0, "", "f"}},
                         kPayload, true);
  core_->AddItems(batch);
  QuietStdout quiet;
  // Reads both lists so that each is cached before the delete.
  core_->RetrieveTokenItems({0, 1});
  std::vector<std::string> order;
  for (auto [store, name] : {std::pair{index_, "index"}, std::pair{data_, "data"},
                             std::pair{items_, "items"}}) {
    store->before = [&, name = std::string(name)](const KeystoreCall& call) {
      if (call.op != "BatchDeleteItems" && call.op != "PushMap") return;
      order.push_back(name + " " + call.op +
                      (core_->token_cache.Contains(0) ? " with list 0 cached" : ""));
    };
  }
  core_->DeleteItemData({"a"});
  EXPECT_EQ(order, (std::vector<std::string>{"data BatchDeleteItems", "items BatchDeleteItems",
                                             "index PushMap"}));
  // List 1 does not hold "a" and stays cached, so the failing delete below really starts with a
  // cached list containing "x".
  ASSERT_TRUE(core_->token_cache.Contains(1));

  items_->before = [](const KeystoreCall& call) {
    if (call.op == "BatchDeleteItems") throw std::runtime_error("items store down");
  };
  // The row of "x" is deleted before the items store fails, so list 1 must come back with "y"
  // alone and not from the old cached copy.
  EXPECT_THROW(core_->DeleteItemData({"x"}), std::runtime_error);
  EXPECT_EQ(core_->RetrieveTokenItems({1}).item_ids, std::vector<std::string>{"y"});
}

TEST_F(WritePathTest, CacheOffWritesNothingToStandardOutput) {
  testing::internal::CaptureStdout();
  auto batch = ManyItems("s", 3, 0, kPayload);
  core_->AddItems(batch);
  core_->RetrieveTokenItems({0});
  // Writing the same batch again after a read covers the write path on both sides of a retrieval.
  core_->AddItems(batch);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Token not found"), std::string::npos);
}

}  // namespace
}  // namespace velquin_test
