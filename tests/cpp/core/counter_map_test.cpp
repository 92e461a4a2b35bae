// The counter map: its sealed stored form, the compare-and-set reservation with
// its retries, and the checks on tokens and counters.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/core_test_support.h"
#include "core/encrypted_index_core.h"
#include "core/recording_keystore.h"
#include "crypto/sealing.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::EncryptedIndexCore;

// Fixture of an in-memory index with six tokens. Only the index store, where the counter map
// lives, is wrapped in a recorder, so a test can count the core's calls to it, run a step just
// before one of them, or make one fail. The tests set counter_map and map_version by hand, because
// a push sends whatever those two fields hold at that moment.
class CounterMapTest : public testing::Test {
 protected:
  void SetUp() override {
    core_ = EncryptedIndexCore::CreateIndex(MemoryParams("counters", TestKey(), 16, 6),
                                            log_.logger());
    index_ = Wrap(core_->index_store);
  }
  // The global logger pointer is cleared while log_ still exists, so later tests cannot log
  // through a destroyed capture.
  void TearDown() override { velquin::core_logger.store(nullptr); }

  // Asks the wrapped store itself, so the read does not pass through the recorder's hooks. A store
  // without a map reports version 0.
  uint64_t StoredVersion() { return index_->target().GetMap(EncryptedIndexCore::kMapKey, 42).second; }

  // A second holder of the index, sharing its index store.
  std::unique_ptr<EncryptedIndexCore> OtherHolder() {
    // The same name and key let both holders open each other's sealed maps. Each keeps its own
    // counter_map and map_version, and that is what makes a race between them possible.
    auto other = EncryptedIndexCore::CreateIndex(MemoryParams("counters", TestKey(), 16, 6),
                                                 log_.logger());
    other->index_store = index_;
    return other;
  }
  // Runs `step` (another holder's) once, just before this core's first call of
  // store operation `op`.
  void BeforeFirst(const std::string& op, std::function<void()> step) {
    index_->before = [this, op, step = std::move(step), done = false](
                         const KeystoreCall& call) mutable {
      if (call.op != op || done) return;
      // Set before the step runs: the other holder uses the same recorder, so its own calls come
      // back into this hook and would otherwise start the step again.
      done = true;
      step();
    };
  }

  // Declared first so that it is destroyed last, after the core that was given its logger.
  LogCapture log_;
  std::unique_ptr<EncryptedIndexCore> core_;
  std::shared_ptr<RecordingKeystore> index_;
};

TEST_F(CounterMapTest, MissingMapLoadsAsZerosAndTheFirstPushStoresVersionOne) {
  // Leftover values, so the zeros checked below must come from the load and not from a fresh core.
  core_->counter_map = {9};
  core_->map_version = 7;
  core_->LoadCounterMap();
  EXPECT_EQ(core_->counter_map, std::vector<uint32_t>(6, 0));
  EXPECT_EQ(core_->map_version, 0u);
  EXPECT_TRUE(log_.Contains("[WARNING] No map data found in the backing store. Creating a new map."));
  EXPECT_EQ(index_->Count("PushMap"), 0u);
  ASSERT_TRUE(core_->PushCounterMap());
  EXPECT_EQ(StoredVersion(), 1u);
  EXPECT_EQ(core_->map_version, 0u);  // a push does not move the expected version
  // The core still expects version 0 while the store now holds 1, so the compare-and-set refuses.
  EXPECT_FALSE(core_->PushCounterMap());
}

TEST_F(CounterMapTest, StoredFormIsTheLittleEndianCountersSealedUnderTheIndexKey) {
  core_->counter_map = {1, 0x01020304, 0, 0, 0, 0xffffffff};
  ASSERT_TRUE(core_->PushCounterMap());
  const auto [sealed, version] = index_->target().GetMap(EncryptedIndexCore::kMapKey, 42);
  // Six counters of 4 bytes are 24 bytes, and sealing adds 28, which gives 52.
  ASSERT_EQ(sealed.size(), 6 * 4 + 28u);
  // The column count equals the whole length, so the sealed map is opened as a single row.
  const auto plain = velquin_encrypted_index::BatchDecryptMatrix(
      DenseMatrix<uint8_t>(sealed, sealed.size()), core_->index_key);
  const std::vector<uint8_t> expected = {1, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255};
  EXPECT_EQ(plain.data, expected);

  // Emptied so that the counters compared next can only have come from the store.
  core_->counter_map.clear();
  core_->LoadCounterMap();
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{1, 0x01020304, 0, 0, 0, 0xffffffff}));
  EXPECT_EQ(core_->map_version, 1u);
  EXPECT_TRUE(log_.Contains("[INFO] Current counter_map version: 1"));
}

TEST_F(CounterMapTest, MapUnderAnotherKeyDoesNotOpen) {
  core_->counter_map = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(core_->PushCounterMap());
  // One changed bit in the key is enough to make opening fail.
  core_->index_key[0] ^= 1;
  try {
    core_->LoadCounterMap();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to decrypt 1 ciphertexts");
  }
  // A failed load throws before it touches the counters in memory.
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(CounterMapTest, EmptyMapIsRefusedOnPush) {
  core_->counter_map.clear();
  EXPECT_THROW(core_->PushCounterMap(), std::invalid_argument);
}

TEST_F(CounterMapTest, UpdateMapReservesConsecutiveValuesPerToken) {
  core_->counter_map = {0, 0, 0, 0, 0, 7};
  ASSERT_TRUE(core_->PushCounterMap());
  // Token 5 stands at 7, so its two occurrences get 7 and 8 and leave 9. Token 2 stands at 0, gets
  // 0 and leaves 1. Results follow the order of the request.
  EXPECT_EQ(core_->UpdateMap({5, 5, 2}), (std::vector<uint32_t>{7, 8, 0}));
  core_->LoadCounterMap();
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{0, 0, 1, 0, 0, 9}));
  EXPECT_EQ(core_->map_version, 2u);
  EXPECT_TRUE(log_.Contains("[INFO] Updating Map. Num retries: 0"));
  EXPECT_TRUE(log_.Contains("[INFO] Map update succeeded."));
}

// An empty request still goes through the load and the push, so each call raises the stored
// version by one.
TEST_F(CounterMapTest, UpdateMapOfNoTokensStillAdvancesTheVersion) {
  EXPECT_TRUE(core_->UpdateMap({}).empty());
  EXPECT_EQ(StoredVersion(), 1u);
  EXPECT_TRUE(core_->UpdateMap({}).empty());
  EXPECT_EQ(StoredVersion(), 2u);
}

TEST_F(CounterMapTest, LoserOfARaceRetriesAndGetsValuesAfterTheWinner) {
  // Another holder pushes first.
  auto other = OtherHolder();
  // This core has already loaded zeros at version 0 when the other holder stores 2 for token 3 as
  // version 1. The push expecting version 0 is refused, and the retry loads the map again and
  // reserves 2, so no value is handed out twice.
  BeforeFirst("PushMap", [&] { other->UpdateMap({3, 3}); });
  EXPECT_EQ(core_->UpdateMap({3}), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(log_.Contains("[WARNING] Map update failed. Retrying..."));
  EXPECT_TRUE(log_.Contains("[INFO] Updating Map. Num retries: 1"));
  index_->before = nullptr;
  core_->LoadCounterMap();
  EXPECT_EQ(core_->counter_map[3], 3u);
}

// No map beside stored entries is damage, unless another holder's first map
// landed between the map read and the look at the entries.
TEST_F(CounterMapTest, AFirstMapThatLandsDuringTheLoadIsTakenNotRefused) {
  auto other = OtherHolder();
  // The load looks at the number of entries only after finding no map. Landing both a map and an
  // entry at that point means the load must read the map again before it can call the store
  // damaged.
  BeforeFirst("GetNumItems", [&] {
    other->UpdateMap({2});
    index_->target().BatchPushVariable({77}, {std::vector<uint8_t>(8, 1)});
  });
  core_->LoadCounterMap();
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(core_->map_version, 1u);
}

TEST_F(CounterMapTest, FailedStoreStepsAreRetriedWithTheirText) {
  // The first two attempts fail on reading the map and the third goes through, hence two warnings
  // and a last retry number of 2.
  int failures = 2;
  index_->before = [&](const KeystoreCall& call) {
    if (call.op == "GetMap" && failures > 0) {
      --failures;
      throw std::runtime_error("connection lost");
    }
  };
  EXPECT_EQ(core_->UpdateMap({1}), (std::vector<uint32_t>{0}));
  EXPECT_EQ(log_.CountOf("[WARNING] Map update failed: connection lost. Retrying after "), 2u);
  EXPECT_TRUE(log_.Contains("[INFO] Updating Map. Num retries: 2"));
}

TEST_F(CounterMapTest, StoreThatAlwaysRefusesOrFailsGivesUpAfterExactlyOneHundredAttempts) {
  struct Case {
    bool refuse;  // else every push throws
    std::string line;
  };
  // A refused push and a throwing push log different lines, so the counts of the two cases stay
  // apart although they share one log.
  const std::vector<Case> cases = {
      {true, "[WARNING] Map update failed. Retrying..."},
      {false, "[WARNING] Map update failed: store gone. Retrying after "},
  };
  for (const Case& c : cases) {
    index_->ClearCalls();
    const bool refuse = c.refuse;
    index_->refuse_push_map = [refuse] { return refuse; };
    index_->before = [refuse](const KeystoreCall& call) {
      if (call.op == "PushMap" && !refuse) throw std::runtime_error("store gone");
    };
    try {
      core_->UpdateMap({0});
      ADD_FAILURE() << c.line;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to update map in 100 retries.");
    }
    // Attempts are numbered from 0, so one hundred of them end at retry number 99.
    EXPECT_EQ(index_->Count("PushMap"), 100u) << c.line;
    EXPECT_EQ(log_.CountOf(c.line), 100u);
    EXPECT_TRUE(log_.Contains("[INFO] Updating Map. Num retries: 99"));
    EXPECT_FALSE(log_.Contains("Num retries: 100"));
    EXPECT_EQ(StoredVersion(), 0u);
  }
}

TEST_F(CounterMapTest, TokenOutsideTheMapIsRefusedBeforeAnyCounterChanges) {
  core_->counter_map = {1, 1, 1, 1, 1, 1};
  ASSERT_TRUE(core_->PushCounterMap());
  // Token 0 is valid and 6 is one past the end. The whole request fails without a push, so token 0
  // keeps its counter, and the error reaches the caller instead of being retried.
  EXPECT_THROW(core_->UpdateMap({0, 6}), std::out_of_range);
  EXPECT_EQ(index_->Count("PushMap"), 1u);  // the setup's push only
  core_->LoadCounterMap();
  EXPECT_EQ(core_->counter_map, std::vector<uint32_t>(6, 1));

  // A counter that would wrap is refused the same way.
  core_->counter_map[4] = std::numeric_limits<uint32_t>::max() - 1;
  core_->map_version = 1;
  ASSERT_TRUE(core_->PushCounterMap());
  // The first occurrence would take max - 1 and leave max; the second would then wrap the counter
  // to 0. One occurrence alone still fits, as the last check shows.
  EXPECT_THROW(core_->UpdateMap({4, 4}), std::overflow_error);
  EXPECT_EQ(StoredVersion(), 2u);
  EXPECT_EQ(core_->UpdateMap({4}), std::vector<uint32_t>{std::numeric_limits<uint32_t>::max() - 1});
}

// Raising the version stores the map as it stands in the store (not this
// core's copy), retries a lost race like a reservation, and reads nothing but
// the version when asked for it.
TEST_F(CounterMapTest, BumpMapVersionStoresTheStoredCountersUnderTheNextVersion) {
  EXPECT_EQ(core_->StoredMapVersion(), 0u);
  EXPECT_EQ(core_->BumpMapVersion(), 1u);  // no map yet: zeros under version 1
  // Stored as version 2, with tokens 1 and 4 at one each.
  core_->UpdateMap({1, 4});
  core_->counter_map = {9, 9, 9, 9, 9, 9};  // stale in memory: never stored
  auto other = OtherHolder();
  BeforeFirst("PushMap", [&] { other->UpdateMap({4}); });
  // The other holder turns version 2 into 3 just before this push, so the bump is refused once,
  // loads again and stores 4.
  EXPECT_EQ(core_->BumpMapVersion(), 4u);  // after the other holder's 3
  EXPECT_TRUE(log_.Contains("[WARNING] Map version bump refused. Retrying..."));
  index_->before = nullptr;
  index_->ClearCalls();
  // Kept to show that asking for the version changes neither the counters in memory nor the
  // version the next push will expect.
  const std::vector<uint32_t> in_memory = core_->counter_map;
  const uint64_t loaded = core_->map_version;
  EXPECT_EQ(core_->StoredMapVersion(), 4u);
  EXPECT_EQ(index_->Ops(), std::vector<std::string>{"GetMap"});
  EXPECT_EQ(core_->counter_map, in_memory);
  EXPECT_EQ(core_->map_version, loaded);
  core_->LoadCounterMap();
  // Token 4 was reserved once by each holder, and the nines set in memory appear nowhere.
  EXPECT_EQ(core_->counter_map, (std::vector<uint32_t>{0, 1, 0, 0, 2, 0}));
}

TEST_F(CounterMapTest, SaltsAndSeedsFollowTheVocabularySize) {
  core_->EnsureSaltsAndSeeds();
  ASSERT_EQ(core_->salts_and_seeds.size(), 6u);
  const auto first = core_->salts_and_seeds;
  // The table already has the right size, so this call must leave it alone and log nothing.
  core_->EnsureSaltsAndSeeds();
  EXPECT_FALSE(log_.Contains("Regenerating salts_and_seeds"));
  core_->vocab_size = 8;
  core_->EnsureSaltsAndSeeds();
  EXPECT_TRUE(log_.Contains(
      "[INFO] Regenerating salts_and_seeds due to size mismatch. Current size: 6, Expected: 8"));
  ASSERT_EQ(core_->salts_and_seeds.size(), 8u);
  // Growing the vocabulary must not change the 64 bytes of an existing token.
  EXPECT_EQ(std::memcmp(first.data(), core_->salts_and_seeds.data(), 6 * 64), 0);

  // Deriving a few tokens gives the same records as the full table, in the order asked for.
  const auto some = velquin_encrypted_index::DeriveSaltsAndSeeds({5, 2}, core_->index_key,
                                                                 core_->index_name_digest);
  EXPECT_EQ(std::memcmp(&some[0], &first[5], 64), 0);
  EXPECT_EQ(std::memcmp(&some[1], &first[2], 64), 0);
}

}  // namespace
}  // namespace velquin_test
