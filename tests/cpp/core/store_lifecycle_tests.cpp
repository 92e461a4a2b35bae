// The core's lifecycle and counter map on the PostgreSQL and Redis test
// servers (scripts/services.sh): records survive the process's core, names are
// refused twice, deletion leaves nothing, and concurrent writers never share a
// counter value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "core/core_items.h"
#include "core/core_test_support.h"
#include "core/encrypted_index_core.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"
#include "test_servers.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::CreateBackingStore;
using velquin_encrypted_index::EncryptedIndexCore;
using velquin_encrypted_index::CandidateSet;
using velquin_encrypted_index::IndexParams;

// The location function returns no value when its server is not configured, which SetUp checks
// before a test dereferences the result.
struct Server {
  std::string name;
  std::function<std::optional<DBConfig>(const std::string& table)> location;
};

class StoreLifecycleTest : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    items_ = GetParam().location("core_test_items");
    config_ = GetParam().location("core_test_config");
    VELQUIN_REQUIRE_CONFIGURED(items_.has_value(), GetParam().name);
    // The servers are shared and index names are exclusive, so each test takes a name of its own
    // to keep clear of records left by others.
    name_ = UniqueName("core-life");
  }
  // Runs before the fixture's members are destroyed, so the global pointer is not left on a logger
  // that goes away with log_.
  void TearDown() override { velquin::core_logger.store(nullptr); }

  // The final 4 is the vocabulary size, which is why the counter maps expected below have four
  // entries. An empty name stands for the fixture's own.
  IndexParams Params(const Key32& key, const std::string& name = {}) {
    return ParamsFor(name.empty() ? name_ : name, key, *items_, *config_, *items_, 64, 4);
  }
  // A store of `role` on the index's own number, to look at what is stored.
  std::unique_ptr<velquin_encrypted_index::Keystore> Peek(uint64_t index_id, int role) {
    // Opens a separate store, so a check reads what is on the server and not what a core holds in
    // memory. Role 1 uses the config location, the other roles the items location.
    return CreateBackingStore(role == 1 ? *config_ : *items_, name_, index_id, role);
  }

  LogCapture log_;
  std::optional<DBConfig> items_;
  std::optional<DBConfig> config_;
  std::string name_;
};

TEST_P(StoreLifecycleTest, CreateDestroyLoadGivesTheSameIndex) {
  uint8_t data_key[32];
  uint64_t index_id = 0;
  {
    auto core = EncryptedIndexCore::CreateIndex(Params(TestKey(3)), log_.logger());
    // Each token gets its counter's value from before the increment: token 2 gets 0 and then 1,
    // token 0 gets 0. That leaves the map {1, 0, 2, 0}, which the loaded core must show.
    EXPECT_EQ(core->UpdateMap({2, 2, 0}), (std::vector<uint32_t>{0, 1, 0}));
    core->SetPayloadSize(128);
    // The key and the number are copied out because the core is destroyed at the end of this
    // block, and the reload has to be compared with them.
    std::memcpy(data_key, core->data_key, 32);
    index_id = core->index_id();
  }
  // A log of its own, so that the messages checked below can come only from loading.
  LogCapture load_log;
  auto core = EncryptedIndexCore::LoadIndex(Params(TestKey(3)), load_log.logger());
  EXPECT_EQ(core->tree_depth, 32u);
  EXPECT_EQ(core->vocab_size, 4u);
  EXPECT_EQ(core->payload_size, 128u);
  EXPECT_EQ(core->value_size, 8u);
  EXPECT_EQ(core->index_id(), index_id);
  EXPECT_EQ(std::memcmp(core->data_key, data_key, 32), 0);
  EXPECT_EQ(core->counter_map, (std::vector<uint32_t>{1, 0, 2, 0}));
  EXPECT_EQ(core->map_version, 1u);  // the destructor pushes nothing
  EXPECT_TRUE(load_log.Contains("[INFO] Loading existing index with db: "));
  EXPECT_TRUE(load_log.Contains("[INFO] Index successfully loaded"));
  // The log line about the database must not show the connection password.
  EXPECT_FALSE(load_log.Contains("password=velquin"));
  core->DeleteIndex(true);
}

TEST_P(StoreLifecycleTest, NameIsRefusedTwiceAlsoForAMemoryIndexLocation) {
  auto first = EncryptedIndexCore::CreateIndex(Params(TestKey(1)), log_.logger());
  const std::string message = "Index name " + name_ + " already exists";
  try {
    // The second attempt uses another key, and so another index number, yet it is refused: the
    // name alone decides.
    EncryptedIndexCore::CreateIndex(Params(TestKey(2)), log_.logger());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
  // An index kept in memory must not overwrite another index's records either.
  IndexParams in_memory = ParamsFor(name_, TestKey(2), Memory(), *config_, Memory());
  EXPECT_THROW(EncryptedIndexCore::CreateIndex(in_memory, log_.logger()), std::runtime_error);
  // A memory config location keeps no records and finds none.
  IndexParams no_records = ParamsFor(name_, TestKey(2), *items_, Memory(), *items_);
  // Declared outside the macro so that the index can still be deleted afterwards. Its key differs
  // from that of first, so its rows lie under another index number and deleting them leaves first
  // loadable, as the last check confirms.
  std::unique_ptr<EncryptedIndexCore> unrecorded;
  EXPECT_NO_THROW(unrecorded = EncryptedIndexCore::CreateIndex(no_records, log_.logger()));
  // The pointer stays null if creation threw, which the line above has already reported.
  if (unrecorded) unrecorded->DeleteIndex(true);
  EXPECT_TRUE(log_.Contains("[ERROR] " + message));
  EXPECT_NO_THROW(EncryptedIndexCore::LoadIndex(Params(TestKey(1)), log_.logger()));
  first->DeleteIndex(true);
}

TEST_P(StoreLifecycleTest, WrongKeyFailsOnTheConfigRecordBeforeTheCounterMap) {
  uint64_t index_id = 0;
  {
    auto core = EncryptedIndexCore::CreateIndex(Params(TestKey(5)), log_.logger());
    // One update brings the stored map to version 1; the check after the failed load expects
    // exactly that version.
    core->UpdateMap({1});
    index_id = core->index_id();
  }
  LogCapture load_log;
  try {
    EncryptedIndexCore::LoadIndex(Params(TestKey(6)), load_log.logger());
    FAIL();
  } catch (const std::runtime_error& e) {
    // The count of 1 is the single config record. Had the load gone on to the counter map, the log
    // would mention it, which the next two checks rule out.
    EXPECT_STREQ(e.what(), "Failed to decrypt 1 ciphertexts");
  }
  EXPECT_FALSE(load_log.Contains("counter_map"));
  EXPECT_FALSE(load_log.Contains("No map data found"));
  // Nothing was pushed by the failed core, under either index number.
  EXPECT_EQ(Peek(index_id, 0)->GetMap(EncryptedIndexCore::kMapKey, 42).second, 1u);
  // An index number is the HMAC-SHA3-256 of the name under the key, cut to 64 bits. The wrong key
  // therefore leads to a different number, and a map pushed by the failed load would appear there
  // with a version above 0.
  const Key32 wrong = TestKey(6);
  uint8_t digest[32];
  velquin_encrypted_index::HmacSha3_256(
      wrong.bytes, std::vector<uint8_t>(name_.begin(), name_.end()), digest);
  auto wrong_index = Peek(velquin_encrypted_index::DigestToU64(digest), 0);
  EXPECT_EQ(wrong_index->GetMap(EncryptedIndexCore::kMapKey, 42).second, 0u);
  // The right key must still open the index after the failed attempt.
  auto core = EncryptedIndexCore::LoadIndex(Params(TestKey(5)), log_.logger());
  core->DeleteIndex(true);
}

TEST_P(StoreLifecycleTest, DeleteLeavesNoRowOrRecordAndTheNameCanBeTakenAgain) {
  uint64_t index_id = 0;
  {
    auto core = EncryptedIndexCore::CreateIndex(Params(TestKey(7)), log_.logger());
    index_id = core->index_id();
    // This and the next three calls put something in the counter map, the index state, the data
    // store and the items store, so that the deletion has something to remove from each.
    core->UpdateMap({0, 3});
    core->PushIndexState({1, 2, 3});
    core->data_store->BatchPushVariable({11, 12}, {{1}, {2}});
    core->items_store->BatchPushVariable({13}, {{3}});
    // Deleted inside the block, so the destructor has also run before the checks and would be
    // caught if it wrote anything back.
    core->DeleteIndex(true);
  }
  for (int role : {0, 2, 3}) {  // the config role keeps records by name (below)
    auto store = Peek(index_id, role);
    EXPECT_EQ(store->GetNumItems(), 0u) << "role " << role;
    EXPECT_TRUE(store->GetAllKeys().empty()) << "role " << role;
    // Version 0 with an empty map is what an index that was never written gives.
    const auto map = store->GetMap(EncryptedIndexCore::kMapKey, 42);
    EXPECT_TRUE(map.first.empty()) << "role " << role;
    EXPECT_EQ(map.second, 0u) << "role " << role;
  }
  auto config = Peek(index_id, 1);
  // These records are found by name and not by index number, so one left behind would meet the
  // next index of this name whatever its key.
  EXPECT_FALSE(config->ConfigItemExists(name_ + ".vei"));
  EXPECT_FALSE(config->ConfigItemExists(name_ + ".vvs"));

  // The same name under another key starts from an empty counter map.
  auto again = EncryptedIndexCore::CreateIndex(Params(TestKey(8)), log_.logger());
  EXPECT_EQ(again->UpdateMap({0}), std::vector<uint32_t>{0});
  again->DeleteIndex(true);
}

TEST_P(StoreLifecycleTest, ConcurrentWritersNeverShareACounterValue) {
  auto setup = EncryptedIndexCore::CreateIndex(Params(TestKey(9)), log_.logger());
  constexpr int kWriters = 3;
  constexpr int kRounds = 12;
  // Each thread writes only to its own slot of got and errors, so no lock is needed; the main
  // thread reads them after the joins.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> got(kWriters);
  std::vector<std::string> errors(kWriters);
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The writer number is captured by value because the loop changes w while threads are still
      // starting.
      writers.emplace_back([&, w] {
        try {
          // Each writer loads its own core, so the reservations meet on the server and not inside
          // one shared object.
          auto core = EncryptedIndexCore::LoadIndex(Params(TestKey(9)), log_.logger());
          for (int round = 0; round < kRounds; ++round) {
            // Token 0 appears twice, so values must also differ within a single call, not just
            // between writers.
            const std::vector<uint32_t> tokens = {0, 0, 3};
            const auto values = core->UpdateMap(tokens);
            for (size_t i = 0; i < tokens.size(); ++i) got[w].emplace_back(tokens[i], values[i]);
          }
        } catch (const std::exception& e) {
          // An exception that left the thread function would end the whole process, so its text is
          // kept and checked after the joins.
          errors[w] = e.what();
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }
  // The set folds equal pairs together. Three writers, 12 rounds and 3 tokens must leave 3 * 12 *
  // 3 = 108 pairs; one shared value would leave fewer.
  std::set<std::pair<uint32_t, uint32_t>> all;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(errors[w], "") << "writer " << w;
    all.insert(got[w].begin(), got[w].end());
  }
  EXPECT_EQ(all.size(), size_t{kWriters * kRounds * 3});
  // This core still holds the map from before the writers ran and has to load it again. Token 0
  // then stands at 2 * 36 = 72 and token 3 at 36.
  setup->LoadCounterMap();
  EXPECT_EQ(setup->counter_map, (std::vector<uint32_t>{2 * kWriters * kRounds, 0, 0,
                                                       kWriters * kRounds}));
  setup->DeleteIndex(true);
}

TEST_P(StoreLifecycleTest, ItemsWrittenByOneCoreAreReadByAnother) {
  auto writer = EncryptedIndexCore::CreateIndex(Params(TestKey(11)), log_.logger());
  std::vector<TestItem> items;
  for (int i = 0; i < 1200; ++i) {
    items.push_back({"it" + std::to_string(i), static_cast<uint32_t>(i % 2), 0,
                     i % 3 == 0 ? "{\"i\":" + std::to_string(i) + "}" : "", "c" + std::to_string(i)});
  }
  auto batch = MakeBatch(items, 64, true);
  writer->AddItems(batch);
  // Moves it1 from list 1 to list 3 with a new payload, new metadata and no contents, so each of
  // these can be told from the first write.
  auto again = MakeBatch({{"it1", 3, 1, "{\"moved\":true}", ""}}, 64);
  writer->AddItems(again);
  writer->DeleteItemData({"it2"});
  writer->PushCentroidMetadata({"i"}, {{4, 5, 6}});

  auto reader = EncryptedIndexCore::LoadIndex(Params(TestKey(11)), log_.logger());
  // Counters do not go down: list 1 still shows 600 after it1 moved away, and list 0 still shows
  // 600 after it2 was deleted.
  EXPECT_EQ(reader->counter_map, (std::vector<uint32_t>{600, 600, 0, 1}));
  CandidateSet set = reader->RetrieveTokenItems({3, 1, 0});
  EXPECT_EQ(set.item_ids.size(), 1199u);
  // Offsets follow the order in which the tokens were asked for. List 3 fills position 0, list 1
  // takes 1 to 599 and list 0 takes 600 to 1198. Both lists of 600 have come down to 599, and it1
  // appears only under list 3.
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 1, 600, 1199}));
  EXPECT_EQ(set.item_ids[0], "it1");
  EXPECT_EQ(set.metadata[0], "{\"moved\":true}");
  EXPECT_EQ(std::vector<uint8_t>(set.payloads.row(0), set.payloads.row(0) + 64),
            TestPayload("it1", 1, 64));

  // The deleted it2 is left out of the result, not replaced by an empty item, so two items answer
  // three ids.
  const auto got = reader->GetItems({"it0", "it1", "it2"}, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].metadata, "{\"i\":0}");
  EXPECT_EQ(std::string(got[0].contents.begin(), got[0].contents.end()), "c0");
  // The second write of it1 carried no contents, and it replaces the earlier ones instead of
  // leaving them.
  EXPECT_TRUE(got[1].contents.empty());
  EXPECT_EQ(reader->RetrieveAllEmbeddings().ids.size(), 1199u);
  EXPECT_EQ(reader->GetCentroidMetadata({"i"}), (std::vector<std::vector<uint8_t>>{{4, 5, 6}}));

  // Rebuild from every stored item, each into list 2.
  IngestBatch all = reader->RetrieveAllEmbeddings();
  all.input_tokens.assign(all.ids.size(), 2);
  reader->RebuildIndex(all);
  // A rebuild clears the centroid metadata; the lookup still answers with one entry for the key,
  // an empty one.
  EXPECT_TRUE(reader->GetCentroidMetadata({"i"})[0].empty());
  // Reads through the writer, which loaded its map before the other core rebuilt, so it must pick
  // up the new lists by itself.
  set = writer->RetrieveTokenItems({0, 1, 2, 3});
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 0, 0, 1199, 1199}));
  reader->DeleteIndex(true);
}

// A holder that loaded the map right after one training's rebuild and then
// only read must not, when it goes, store that map over a later rebuild's.
TEST_P(StoreLifecycleTest, RebuiltMapOutlivesAHolderOfAnEarlierOne) {
  constexpr size_t kItems = 40;
  auto writer = EncryptedIndexCore::CreateIndex(Params(TestKey(12)), log_.logger());
  auto batch = ManyItems("r", kItems, 0, 64);
  writer->AddItems(batch);
  IngestBatch all = writer->RetrieveAllEmbeddings();
  // Spreads the 40 items over lists 0, 1 and 2 as 14, 13 and 13, a map easily told from the one
  // the second rebuild leaves.
  for (size_t i = 0; i < all.ids.size(); ++i) all.input_tokens[i] = i % 3;
  writer->RebuildIndex(all);
  const uint64_t first_epoch = writer->StoredMapVersion();

  auto reader = EncryptedIndexCore::LoadIndex(Params(TestKey(12)), log_.logger());
  EXPECT_EQ(reader->RetrieveTokenItems({0, 1, 2, 3}).item_ids.size(), kItems);
  // Another holder resizes in memory only, as training does before it rebuilds.
  auto resizer = EncryptedIndexCore::LoadIndex(Params(TestKey(12)), log_.logger());
  // The resized map is all zeros, so storing it when this holder goes would lose track of every
  // entry.
  resizer->ResizeVocabulary(8);
  EXPECT_EQ(resizer->counter_map, std::vector<uint32_t>(8, 0));

  all.input_tokens.assign(all.ids.size(), 3);
  writer->RebuildIndex(all);
  EXPECT_GT(writer->StoredMapVersion(), first_epoch);
  // Both holders are destroyed before the fresh load, so a map stored by either destructor would
  // show up in the checks that follow.
  reader.reset();
  resizer.reset();

  auto fresh = EncryptedIndexCore::LoadIndex(Params(TestKey(12)), log_.logger());
  // All 40 entries are now in list 3. A map put back by reader would read {14, 13, 13, 0}, one put
  // back by resizer would have eight zeros.
  EXPECT_EQ(fresh->counter_map, (std::vector<uint32_t>{0, 0, 0, kItems}));
  const CandidateSet set = fresh->RetrieveTokenItems({0, 1, 2, 3});
  EXPECT_EQ(set.item_ids.size(), kItems);
  EXPECT_EQ(set.token_indices, (std::vector<uint64_t>{0, 0, 0, 0, kItems}));
  // Later reservations follow the live entries instead of reusing their values.
  EXPECT_EQ(fresh->UpdateMap({3, 0}), (std::vector<uint32_t>{kItems, 0}));
  fresh->DeleteIndex(true);
}

// A holder with a token cache sees another holder's delete and re-upsert (into
// another list, with other metadata) at once: each retrieval gives exactly
// what a holder without a cache gets.
TEST_P(StoreLifecycleTest, CachedHolderSeesAnotherHoldersChangesAtOnce) {
  auto writer = EncryptedIndexCore::CreateIndex(Params(TestKey(13)), log_.logger());
  auto first = MakeBatch({{"a", 0, 1, "{\"v\":1}", ""}, {"b", 0, 1, "{\"v\":1}", ""},
                          {"m", 1, 1, "", ""}},
                         64);
  writer->AddItems(first);
  IndexParams with_cache = Params(TestKey(13));
  with_cache.lru_cache_size = 4;
  auto cached = EncryptedIndexCore::LoadIndex(with_cache, log_.logger());
  auto plain = EncryptedIndexCore::LoadIndex(Params(TestKey(13)), log_.logger());
  // Asks both holders the same question and compares all four columns, then returns the cached
  // holder's answer so that the caller can check it against known values.
  auto retrieve_both = [&](const std::vector<uint32_t>& tokens) {
    const CandidateSet got = cached->RetrieveTokenItems(tokens);
    const CandidateSet want = plain->RetrieveTokenItems(tokens);
    EXPECT_EQ(got.item_ids, want.item_ids);
    EXPECT_EQ(got.token_indices, want.token_indices);
    EXPECT_EQ(got.metadata, want.metadata);
    EXPECT_EQ(got.payloads.data, want.payloads.data);
    return got;
  };
  QuietStdout quiet;
  // The first call can fill the cache and the second can be answered from it.
  retrieve_both({0, 1});
  retrieve_both({0, 1});
  // Without a cached entry for token 0 the rest of the test would prove nothing about stale data,
  // so it stops here.
  ASSERT_TRUE(cached->token_cache.Contains(0));

  writer->DeleteItemData({"a"});
  EXPECT_EQ(retrieve_both({0}).item_ids, std::vector<std::string>{"b"});
  // Writes b again under list 1. A search of list 0 is still expected to give b, but with the new
  // metadata and payload and not the row cached earlier.
  auto moved = MakeBatch({{"b", 1, 2, "{\"v\":2}", ""}}, 64);
  writer->AddItems(moved);
  const CandidateSet set = retrieve_both({0});
  ASSERT_EQ(set.item_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(set.metadata[0], "{\"v\":2}");
  EXPECT_EQ(std::vector<uint8_t>(set.payloads.row(0), set.payloads.row(0) + 64),
            TestPayload("b", 2, 64));
  // Both lists can now lead to b, yet it must appear only once in the result.
  EXPECT_EQ(retrieve_both({1, 0}).item_ids, (std::vector<std::string>{"m", "b"}));
  writer->DeleteIndex(true);
}

// Two creators of one name under different keys at once: one is told it
// created the index, the other is refused and writes nothing, and the winner
// can open its index again.
TEST_P(StoreLifecycleTest, OfTwoCreatorsOfOneNameExactlyOneWins) {
  constexpr int kTrials = 20;
  // Different keys give different index numbers, so the creators can collide only on the records
  // kept by name.
  const Key32 keys[2] = {TestKey(20), TestKey(40)};
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string name = UniqueName("core-race");
    // Acts as a starting gate: each thread counts it down and spins until it reaches 0, so both
    // enter CreateIndex as nearly together as possible.
    std::atomic<int> waiting{2};
    std::unique_ptr<EncryptedIndexCore> made[2];
    std::string errors[2];
    {
      std::vector<std::thread> creators;
      for (int w = 0; w < 2; ++w) {
        creators.emplace_back([&, w] {
          // Built before the gate, so that preparing the parameters does not put one thread ahead.
          IndexParams params = Params(keys[w], name);
          --waiting;
          while (waiting.load() > 0) std::this_thread::yield();
          try {
            made[w] = EncryptedIndexCore::CreateIndex(params, log_.logger());
          } catch (const std::exception& e) {
            errors[w] = e.what();
          }
        });
      }
      for (auto& creator : creators) creator.join();
    }
    // Comparing the two null tests demands exactly one created index; two successes or two
    // refusals both make them equal and stop the test.
    ASSERT_NE(made[0] == nullptr, made[1] == nullptr) << "trial " << trial << ": " << errors[0]
                                                      << " / " << errors[1];
    const int winner = made[0] ? 0 : 1;
    const int loser = 1 - winner;
    EXPECT_EQ(errors[loser], "Index name " + name + " already exists") << "trial " << trial;
    uint8_t digest[32];
    // Works out the index number the loser would have used, so that its stores can be searched for
    // rows although it never got a core.
    velquin_encrypted_index::HmacSha3_256(keys[loser].bytes,
                                          std::vector<uint8_t>(name.begin(), name.end()), digest);
    const uint64_t loser_id = velquin_encrypted_index::DigestToU64(digest);
    for (int role : {0, 2, 3}) {
      EXPECT_EQ(CreateBackingStore(*items_, name, loser_id, role)->GetNumItems(), 0u)
          << "trial " << trial << " role " << role;
    }
    // The winner's core goes first, so the reopening below depends only on what is stored on the
    // server.
    made[winner].reset();
    // The record under this name is sealed with the winner's key, so the loser's key must not open
    // it.
    EXPECT_THROW(EncryptedIndexCore::LoadIndex(Params(keys[loser], name), log_.logger()),
                 std::runtime_error);
    auto reopened = EncryptedIndexCore::LoadIndex(Params(keys[winner], name), log_.logger());
    EXPECT_EQ(reopened->vocab_size, 4u);
    reopened->DeleteIndex(true);
  }
}

// An index whose record carries no binding (written before binding existed)
// loads, reads and takes upserts in its own sealing; a new index's binding
// holds from one holder to the next.
TEST_P(StoreLifecycleTest, IndexesOfEitherSealingLoadReadAndTakeUpserts) {
  for (bool binding : {false, true}) {
    const std::string name = UniqueName(binding ? "core-bound" : "core-older");
    {
      auto writer = EncryptedIndexCore::CreateIndex(Params(TestKey(14), name), log_.logger());
      if (!binding) {
        // Changing the field affects only this core; the SetPayloadSize call after it stores the
        // record again, which hands the 0 on to later holders. Both come before AddItems, so the
        // rows are sealed in the same way.
        writer->binding_version = 0;
        writer->SetPayloadSize(64);
      }
      auto batch = MakeBatch({{"a", 0, 1, "{\"k\":1}", "ca"}, {"b", 2, 1, "", "cb"}}, 64, true);
      writer->AddItems(batch);
      writer->PushCentroidMetadata({"k"}, {{7, 7}});
    }
    auto holder = EncryptedIndexCore::LoadIndex(Params(TestKey(14), name), log_.logger());
    EXPECT_EQ(holder->binding_version, binding ? 1u : 0u);
    auto contents_of = [](const std::vector<velquin_encrypted_index::Item>& items) {
      std::vector<std::string> texts;
      for (const auto& item : items) texts.emplace_back(item.contents.begin(), item.contents.end());
      return texts;
    };
    // Code 2 asks for contents only.
    EXPECT_EQ(contents_of(holder->GetItems({"a", "b"}, {2})),
              (std::vector<std::string>{"ca", "cb"}));
    EXPECT_EQ(holder->RetrieveTokenItems({2, 0}).item_ids, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(holder->GetCentroidMetadata({"k"}), (std::vector<std::vector<uint8_t>>{{7, 7}}));
    // Replaces a, moving it from list 0 to list 1, and adds c, while b stays as the first writer
    // sealed it. The next holder thus reads rows written by two holders.
    auto more = MakeBatch({{"a", 1, 2, "", "ca2"}, {"c", 1, 2, "", "cc"}}, 64, true);
    holder->AddItems(more);
    holder->PushCentroidMetadata({"k"}, {{8}});

    auto next = EncryptedIndexCore::LoadIndex(Params(TestKey(14), name), log_.logger());
    EXPECT_EQ(contents_of(next->GetItems({"a", "b", "c"}, {2})),
              (std::vector<std::string>{"ca2", "cb", "cc"}));
    EXPECT_EQ(next->RetrieveTokenItems({1}).item_ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(next->GetCentroidMetadata({"k"}), (std::vector<std::vector<uint8_t>>{{8}}));
    if (!binding) {
      // Sealed as before, so an older build reads what this one added.
      const uint64_t key = velquin_encrypted_index::HashIdsToKeys({"c"}, next->content_key)[0];
      std::string error;
      // Decrypts the stored bytes with the content key alone, without passing anything the
      // contents might be bound to, so it gives back "cc" only if they were sealed without a
      // binding.
      const auto plain = velquin_encrypted_index::Decrypt(next->items_store->GetItem(key),
                                                          next->content_key, error);
      EXPECT_EQ(std::string(plain.begin(), plain.end()), "cc");
    }
    next->DeleteIndex(true);
  }
}

// The index locks as two holders see them: shared writers coexist, an
// exclusive holder keeps the other holder out of that lock (not out of the
// other lock) until it lets go, and a held lock is nothing an item count or a
// counter-map load would take for stored entries.
TEST_P(StoreLifecycleTest, IndexLocksExcludeOtherHoldersUntilReleased) {
  using velquin_encrypted_index::LockMode;
  // Long enough for a free lock to be granted, short enough for refusals not to hold up the run;
  // the expected message shows it as 0.2 s.
  constexpr auto kShort = std::chrono::milliseconds(200);
  constexpr uint32_t kWrite = EncryptedIndexCore::kWriteLock;
  constexpr uint32_t kMetadata = EncryptedIndexCore::kMetadataLock;
  auto a = EncryptedIndexCore::CreateIndex(Params(TestKey(15)), log_.logger());
  auto b = EncryptedIndexCore::LoadIndex(Params(TestKey(15)), log_.logger());
  // A granted lock is released at once because the returned object is discarded, so a probe that
  // succeeds does not disturb later ones.
  auto refused = [&](EncryptedIndexCore& core, uint32_t lock, LockMode mode) {
    try {
      core.LockIndex(lock, mode, kShort);
      return std::string("granted");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  };
  const std::string timed_out = "Timed out after 0.2 s waiting for another holder of the index";
  {
    auto shared_a = a->LockIndex(kWrite, LockMode::kShared, kShort);
    auto shared_b = b->LockIndex(kWrite, LockMode::kShared, kShort);
    // Searching backwards from position 0 finds the text only at the very start, so this checks a
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(refused(*b, kWrite, LockMode::kExclusive).rfind(timed_out, 0), 0u);
  }
  {
    auto exclusive = a->LockIndex(kWrite, LockMode::kExclusive, kShort);
    EXPECT_EQ(refused(*b, kWrite, LockMode::kShared).rfind(timed_out, 0), 0u);
    EXPECT_EQ(refused(*b, kWrite, LockMode::kExclusive).rfind(timed_out, 0), 0u);
    // The metadata lock is separate from the write lock, so b gets it while a still holds the
    // other exclusively.
    auto metadata = b->LockIndex(kMetadata, LockMode::kExclusive, kShort);
    // Both locks are held at this point and must not be counted as stored items.
    EXPECT_EQ(b->index_store->GetNumItems(), 0u);
    EXPECT_NO_THROW(b->LoadCounterMap());
  }
  // The block above ended and released a's exclusive lock, so the request refused there now
  // succeeds.
  EXPECT_EQ(refused(*b, kWrite, LockMode::kExclusive), "granted");
  a->DeleteIndex(true);
}

INSTANTIATE_TEST_SUITE_P(Servers, StoreLifecycleTest,
                         testing::Values(Server{"PostgreSQL", PostgresLocation},
                                         Server{"Redis", RedisLocation}),
                         [](const testing::TestParamInfo<Server>& info) {
                           // This becomes part of the test name, where GoogleTest accepts only
                           // letters, digits and underscores, so a new server's name must keep to
                           // these.
                           return info.param.name;
                         });

}  // namespace
}  // namespace velquin_test
