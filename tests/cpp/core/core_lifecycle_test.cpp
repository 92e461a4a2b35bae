// The core object on the memory location: derived keys, the backing-store
// factory, the sealed CoreConfig record, creation, deletion and destruction.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>

#include "core/core_config_generated.h"
#include "core/core_test_support.h"
#include "core/encrypted_index_core.h"
#include "core/recording_keystore.h"
#include "crypto/sealing.h"
#include "foundation/thread_team.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::CreateBackingStore;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::EncryptedIndexCore;

// Two lowercase digits per byte, high half first (0x6d gives "6d"), so a mismatch prints as
// readable text.
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Computed independently with Python's hmac and hashlib (HMAC-SHA3-256) for the
// key 00 01 .. 1f and the name "known-answer-index".
TEST(CoreKeysTest, KnownAnswerForNameDigestIndexNumberSubkeysSaltsAndSeeds) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams("known-answer-index", TestKey(0), 16, 8),
                                              log.logger());
  EXPECT_EQ(Hex(core->index_name_digest, 32),
            "6d4d0ea490a50c6795a1cea0aa74ed0ad55e71f9925c15a531c100656a216cec");
  EXPECT_EQ(Hex(core->data_key, 32),
            "ff48a9b1a7c88053994cd4f896d9eb9669772f2f60eb67bbd96b888218acfc5f");
  EXPECT_EQ(Hex(core->content_key, 32),
            "b7ff05e23b4964e8da5d18ffb44c07e86020c7a2ae21397895d2acc5173943bf");
  EXPECT_EQ(Hex(core->centroid_metadata_key, 32),
            "a9edf511cfbc877331cc1c4612c64123979ac7f473a7ce7b1b563052f4d8804c");

  // Salts and seeds are filled by this call, one pair per vocabulary entry: 8 here, of which the
  // first and the last are compared. The size is asserted so that index 7 is in range.
  core->EnsureSaltsAndSeeds();
  ASSERT_EQ(core->salts_and_seeds.size(), 8u);
  EXPECT_EQ(Hex(core->salts_and_seeds[0].salt, 32),
            "c13b76a1bab0927c452be478fb1c0201f0ecb4f2ff31bd94f4ddcf04d108970c");
  EXPECT_EQ(Hex(core->salts_and_seeds[0].seed, 32),
            "ba289302ccdf9f7d0814d72cad0d10d33e6dbbb8f6d7ccd2af6b51aa7bc5b99b");
  EXPECT_EQ(Hex(core->salts_and_seeds[7].salt, 32),
            "5fabf7e15dda087ef1272d7279b3c04fa45d8d0e59fd585dc1c2c81eebe42213");
  EXPECT_EQ(Hex(core->salts_and_seeds[7].seed, 32),
            "123333d8e466215f7e7f8aa82ef119ef84dd50cbe2e5f6441a8fad9d48f362d2");

  // The id is the first eight bytes of the name digest read with the high byte first: 6d 4d 0e a4
  // 90 a5 0c 67.
  EXPECT_EQ(core->index_id(), 0x6d4d0ea490a50c67ull);
}

// Both cores share the name and the sizes, so the key is the only input that differs.
TEST(CoreKeysTest, AnotherKeyChangesEveryDerivedSecretButNotTheRecordNames) {
  LogCapture log;
  auto a = EncryptedIndexCore::CreateIndex(MemoryParams("same-name", TestKey(0), 16, 2),
                                           log.logger());
  auto b = EncryptedIndexCore::CreateIndex(MemoryParams("same-name", TestKey(1), 16, 2),
                                           log.logger());
  a->EnsureSaltsAndSeeds();
  b->EnsureSaltsAndSeeds();
  EXPECT_NE(Hex(a->index_name_digest, 32), Hex(b->index_name_digest, 32));
  EXPECT_NE(Hex(a->data_key, 32), Hex(b->data_key, 32));
  EXPECT_NE(Hex(a->salts_and_seeds[1].salt, 32), Hex(b->salts_and_seeds[1].salt, 32));
  EXPECT_NE(Hex(a->salts_and_seeds[1].seed, 32), Hex(b->salts_and_seeds[1].seed, 32));

  // Wrap puts a recording store in front of the core's own, so config writes from here on are
  // visible. Changing the payload size rewrites the config record, whose name is the plain index
  // name plus ".vei".
  auto config = Wrap(a->config_store);
  a->SetPayloadSize(32);
  EXPECT_EQ(config->calls().back().name, "same-name.vei");
}

TEST(CoreKeysTest, EmptyNameIsAcceptedAndNamesItsRecordsBySuffixAlone) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams(""), log.logger());
  // Wrapped only after creation, so the list holds just the two writes below: the index state goes
  // to ".vvs" and the payload size change to ".vei".
  auto config = Wrap(core->config_store);
  core->PushIndexState({1, 2, 3});
  core->SetPayloadSize(8);
  ASSERT_EQ(config->calls().size(), 2u);
  EXPECT_EQ(config->calls()[0].name, ".vvs");
  EXPECT_EQ(config->calls()[1].name, ".vei");
}

TEST(BackingStoreFactoryTest, RefusesUnknownAndMissingLocations) {
  LogCapture log;
  // No core is created here to install the logger, so the test sets the global one itself and
  // clears it again before the log goes out of scope.
  velquin::core_logger.store(log.logger());
  // The two bad locations differ in exception type though not in text: an unlisted code throws
  // std::invalid_argument, the default-built location std::runtime_error. Neither type derives
  // from the other, so a swap would escape the handlers and fail the test.
  const velquin::DBConfig code3(static_cast<velquin::Location>(3));
  try {
    CreateBackingStore(code3, "x", 1, 0);
    FAIL() << "code 3 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid location for backing store");
  }
  try {
    CreateBackingStore(velquin::DBConfig(), "x", 1, 0);
    FAIL() << "NONE accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid location for backing store");
  }
  EXPECT_TRUE(log.Contains("[CRITICAL] Failed to create backing store: Invalid location"));

  // A store that cannot be built: its own text, as std::runtime_error.
  const velquin::DBConfig redis_without_string(velquin::REDIS, std::string("t"));
  try {
    CreateBackingStore(redis_without_string, "x", 1, 0);
    FAIL() << "Redis store without a connection string built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Redis connection string not provided");
  }
  velquin::core_logger.store(nullptr);

  auto memory = CreateBackingStore(Memory(), "x", 7, 2);
  ASSERT_NE(memory, nullptr);
  memory->BatchPushVariable({1}, {{9}});
  EXPECT_EQ(memory->GetNumItems(), 1u);
}

TEST(CoreConfigTest, RoundTripsANewIndexAndKeepsOnlyNonZeroScalars) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams("cfg", TestKey(), 512), log.logger());
  const std::vector<uint8_t> bytes = core->SerializeCoreConfig();

  auto other = EncryptedIndexCore::CreateIndex(MemoryParams("cfg2", TestKey(), 4, 3), log.logger());
  auto index = Wrap(other->index_store);
  other->DeserializeCoreConfig(bytes);
  EXPECT_EQ(other->tree_depth, 32u);
  EXPECT_EQ(other->vocab_size, 1u);
  EXPECT_EQ(other->payload_size, 512u);
  EXPECT_EQ(other->value_size, 8u);
  EXPECT_EQ(other->config_string, "");
  ASSERT_EQ(index->Count("SetValueSize"), 1u);
  EXPECT_EQ(index->calls().back().keys, std::vector<uint64_t>{8});

  // All scalars 0: only the string is in the table.
  other->tree_depth = other->vocab_size = other->payload_size = other->value_size = 0;
  other->config_string = "kept";
  const std::vector<uint8_t> zero = other->SerializeCoreConfig();
  const auto* table = velquin_encrypted_index::fb::GetCoreConfig(zero.data());
  using velquin_encrypted_index::fb::CoreConfig;
  const auto* raw = reinterpret_cast<const flatbuffers::Table*>(table);
  EXPECT_EQ(raw->GetOptionalFieldOffset(CoreConfig::VT_TREE_DEPTH), 0);
  EXPECT_EQ(raw->GetOptionalFieldOffset(CoreConfig::VT_VOCAB_SIZE), 0);
  EXPECT_EQ(raw->GetOptionalFieldOffset(CoreConfig::VT_PAYLOAD_SIZE), 0);
  EXPECT_EQ(raw->GetOptionalFieldOffset(CoreConfig::VT_VALUE_SIZE), 0);
  EXPECT_NE(raw->GetOptionalFieldOffset(CoreConfig::VT_CONFIG_STRING), 0);
  core->DeserializeCoreConfig(zero);
  EXPECT_EQ(core->tree_depth, 0u);
  EXPECT_EQ(core->config_string, "kept");

  // The deletion mark: absent from a live index's record, as before it existed.
  const auto* fresh = reinterpret_cast<const flatbuffers::Table*>(
      velquin_encrypted_index::fb::GetCoreConfig(bytes.data()));
  EXPECT_EQ(fresh->GetOptionalFieldOffset(CoreConfig::VT_DELETING), 0);
  EXPECT_FALSE(core->deleting);
  other->deleting = true;
  core->DeserializeCoreConfig(other->SerializeCoreConfig());
  EXPECT_TRUE(core->deleting);
}

TEST(CoreConfigTest, RefusedBytesLeaveTheFieldsAlone) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams("cfg", TestKey(), 64), log.logger());
  try {
    // Empty input has its own exception type, std::invalid_argument; bytes that are not a valid
    // record give std::runtime_error.
    core->DeserializeCoreConfig({});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Could not deserialize index config: buffer is empty");
  }
  std::vector<uint8_t> junk(64);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 200);
  try {
    core->DeserializeCoreConfig(junk);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not deserialize index config: buffer is invalid");
  }
  // A truncated valid record is no record either.
  std::vector<uint8_t> cut = core->SerializeCoreConfig();
  cut.resize(cut.size() / 2);
  EXPECT_THROW(core->DeserializeCoreConfig(cut), std::runtime_error);
  // After three refusals the fields still have their creation values, so a record has to be
  // verified before a field is assigned.
  EXPECT_EQ(core->payload_size, 64u);
  EXPECT_EQ(core->tree_depth, 32u);
  EXPECT_TRUE(log.Contains("[ERROR] Could not deserialize index config: buffer is invalid"));
}

TEST(CoreConfigTest, ConfigStringStopsAtItsFirstNul) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams("cfg"), log.logger());
  // The explicit length keeps the NUL and the "cd" behind it in the string; without it the
  // constructor itself would stop at "ab" and the round trip would prove nothing.
  core->config_string = std::string("ab\0cd", 5);
  const auto bytes = core->SerializeCoreConfig();
  core->config_string.clear();
  core->DeserializeCoreConfig(bytes);
  EXPECT_EQ(core->config_string, "ab");
}

TEST(CoreLifecycleTest, CreateOnMemoryLogsStoresTheSealedConfigAndHoldsZeroCounters) {
  LogCapture log;
  velquin_encrypted_index::IndexParams params = MemoryParams("life", TestKey(), 48, 3, 5);
  params.cpu_threads = 2;
  auto core = EncryptedIndexCore::CreateIndex(params, log.logger());
  EXPECT_EQ(core->tree_depth, 32u);
  EXPECT_EQ(core->vocab_size, 3u);
  EXPECT_EQ(core->payload_size, 48u);
  EXPECT_EQ(core->cpu_threads, 2);
  EXPECT_FALSE(core->gpu_accelerated);
  EXPECT_EQ(core->counter_map, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(core->map_version, 0u);
  EXPECT_EQ(core->value_size, 8u);
  EXPECT_EQ(velquin::core_logger.load(), log.logger());
  for (const char* line : {"[INFO] Creating new index with db: Memory", "[INFO] Creating backing stores",
                           "[INFO] Backing stores successfully created",
                           "[INFO] Index successfully created"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }

  // The sealed record opens under the index key to this core's CoreConfig.
  auto config = Wrap(core->config_store);
  core->SetPayloadSize(96);
  const std::vector<uint8_t>& sealed = config->LastConfig("life.vei");
  const DenseMatrix<uint8_t> row(sealed, sealed.size());
  const auto plain = velquin_encrypted_index::BatchDecryptMatrix(row, core->index_key);
  EXPECT_EQ(plain.data, core->SerializeCoreConfig());
  EXPECT_EQ(velquin_encrypted_index::fb::GetCoreConfig(plain.data.data())->payload_size(), 96u);
  velquin::core_logger.store(nullptr);
}

TEST(CoreLifecycleTest, ThreadCountIsTheIndexsAndLeavesTheCallersAlone) {
  LogCapture log;
  struct Case {
    std::optional<int32_t> threads;
    int64_t field;
    int expected;  // 0: the calling thread's setting, left as it was
  };
  const std::vector<Case> cases = {{3, 3, 3}, {0, 0, 0}, {std::nullopt, 1, 1}, {-2, -2, 1}};
  const int threads_before = omp_get_max_threads();
  for (const Case& c : cases) {
    omp_set_num_threads(5);
    velquin_encrypted_index::IndexParams params = MemoryParams("threads");
    params.cpu_threads = c.threads;
    auto core = EncryptedIndexCore::CreateIndex(params, log.logger());
    EXPECT_EQ(core->cpu_threads, c.field) << c.field;
    EXPECT_EQ(core->Threads(), c.expected == 0 ? 5 : c.expected) << c.field;
    // The count is the index's, set per call: the creating thread's stays.
    EXPECT_EQ(omp_get_max_threads(), 5) << c.field;
  }
  omp_set_num_threads(threads_before);
  velquin::core_logger.store(nullptr);
}

TEST(CoreLifecycleTest, MemoryConfigLocationCannotBeOpenedAgain) {
  LogCapture log;
  { auto core = EncryptedIndexCore::CreateIndex(MemoryParams("once"), log.logger()); }
  try {
    EncryptedIndexCore::LoadIndex(MemoryParams("once"), log.logger());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
  }
  // This line shows that the load got as far as building a store; it is the access to the config
  // record that fails.
  EXPECT_TRUE(log.Contains("[INFO] Backing store successfully created"));
}

// Every reservation stores the map; a map held only in memory (never stored,
// zeroed by a resize, or of an index deleted since) must not reach the store.
TEST(CoreLifecycleTest, DestructorPushesNothing) {
  LogCapture log;
  struct Case {
    const char* what;
    std::function<void(EncryptedIndexCore&)> use;
  };
  const std::vector<Case> cases = {
      {"created", [](EncryptedIndexCore&) {}},
      {"read", [](EncryptedIndexCore& core) { core.LoadCounterMap(); }},
      {"resized", [](EncryptedIndexCore& core) { core.ResizeVocabulary(4); }},
      {"deleted", [](EncryptedIndexCore& core) { core.DeleteIndex(true); }},
  };
  for (const Case& c : cases) {
    // Declared outside the inner scope, so the recorder outlives the core and still holds what the
    // destructor did.
    std::shared_ptr<RecordingKeystore> index;
    {
      auto core = EncryptedIndexCore::CreateIndex(MemoryParams("push"), log.logger());
      index = Wrap(core->index_store);
      // Two reservations for token 0 give counters 0 and 1 and store the map, the state from which
      // each case starts.
      EXPECT_EQ(core->UpdateMap({0, 0}), (std::vector<uint32_t>{0, 1}));
      c.use(*core);
      // Must stay the last statement in the scope: from here on only the destructor can add a
      // call.
      index->ClearCalls();
    }
    EXPECT_TRUE(index->calls().empty()) << c.what;
    // Read through target(), past the recorder. The second value is 1 after the one stored
    // reservation and 0 once the index was deleted, so a map brought back after deletion would
    // show.
    const auto stored = index->target().GetMap(EncryptedIndexCore::kMapKey, 42);
    EXPECT_EQ(stored.second, std::string(c.what) == "deleted" ? 0u : 1u) << c.what;
  }
}

TEST(CoreLifecycleTest, DeleteIndexClearsAllFourStoresAndRewritesTheConfig) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams("del", TestKey(), 16, 2), log.logger());
  auto index = Wrap(core->index_store);
  auto data = Wrap(core->data_store);
  auto config = Wrap(core->config_store);
  auto items = Wrap(core->items_store);
  core->data_store->BatchPushVariable({1, 2}, {{1}, {2}});
  core->items_store->BatchPushVariable({3}, {{3}});
  core->counter_map = {5, 6};
  ASSERT_TRUE(core->PushCounterMap());
  core->DeleteIndex(true);
  EXPECT_EQ(index->target().GetNumItems(), 0u);
  EXPECT_EQ(data->target().GetNumItems(), 0u);
  EXPECT_EQ(items->target().GetNumItems(), 0u);
  EXPECT_EQ(core->counter_map, (std::vector<uint32_t>{0, 0}));
  // The recorded order is a rewrite of the config record, the deletion on the config store, then
  // two lookups for records that might remain.
  EXPECT_EQ(config->Ops(), (std::vector<std::string>{"PushConfigItem", "DeleteIndex",
                                                      "ConfigItemExists", "ConfigItemExists"}));
  EXPECT_EQ(config->calls()[0].name, "del.vei");
  EXPECT_TRUE(log.Contains("[INFO] Deleting index del"));

  // Without delete_config the config and items stores are left alone.
  items->target().BatchPushVariable({3}, {{3}});
  // Cleared so that the second deletion is judged alone: with false it writes the config record
  // and makes no other call on the config store.
  config->ClearCalls();
  core->DeleteIndex(false);
  EXPECT_EQ(items->target().GetNumItems(), 1u);
  EXPECT_EQ(config->Ops(), (std::vector<std::string>{"PushConfigItem"}));
}

TEST(CoreLifecycleTest, DeleteIndexReportsAStoreThatKeepsItems) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams("stuck"), log.logger());
  auto data = Wrap(core->data_store);
  // The hook runs ahead of a recorded call and slips an item into the data store just before it is
  // counted, so the count after deletion is not 0. data is captured by reference: a copy held
  // inside its own hook would keep the recorder alive for good.
  data->before = [&](const KeystoreCall& call) {
    if (call.op == "GetNumItems") data->target().BatchPushVariable({9}, {{9}});
  };
  try {
    core->DeleteIndex(true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Some items in the index backing store weren't deleted");
  }
  EXPECT_TRUE(log.Contains("[ERROR] Some items in the data backing store weren't deleted"));
}

TEST(CoreLifecycleTest, ResizeVocabularyKeepsAMatchingStoredMapAndZeroesAnother) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams("resize"), log.logger());
  // Four counters are stored while the vocabulary is still 1, so the resize to 4 finds a map of
  // fitting size in the store and takes it over.
  core->counter_map = {3, 1, 4, 1};
  ASSERT_TRUE(core->PushCounterMap());
  core->ResizeVocabulary(4);
  EXPECT_EQ(core->vocab_size, 4u);
  EXPECT_EQ(core->counter_map, (std::vector<uint32_t>{3, 1, 4, 1}));
  EXPECT_EQ(core->salts_and_seeds.size(), 4u);
  EXPECT_TRUE(log.Contains("[INFO] Resizing vocabulary from 1 to 4"));
  EXPECT_TRUE(log.Contains("[INFO] Loaded existing counter map with correct size (4)"));

  // 2 does not match the four stored counters, so the map starts again at zero instead of being
  // cut to {3, 1}.
  core->ResizeVocabulary(2);
  EXPECT_EQ(core->counter_map, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(core->salts_and_seeds.size(), 2u);
  EXPECT_TRUE(log.Contains(
      "[INFO] Counter map size mismatch (has 4, needs 2), creating new empty counter map"));
  EXPECT_TRUE(log.Contains("[INFO] Vocabulary resized and salts/seeds regenerated"));
  // Only memory changed: the store still holds the four counters.
  core->LoadCounterMap();
  EXPECT_EQ(core->counter_map.size(), 4u);
}

TEST(CoreLifecycleTest, ConfigRecordsAreSealedUnderTheIndexKey) {
  LogCapture log;
  auto core = EncryptedIndexCore::CreateIndex(MemoryParams("sealed"), log.logger());
  auto config = Wrap(core->config_store);
  const std::vector<uint8_t> state = {'s', 't', 'a', 't', 'e'};
  core->PushIndexState(state);
  const auto& sealed = config->LastConfig("sealed.vvs");
  // Sealing adds 28 bytes, so the five bytes of state become 33.
  ASSERT_EQ(sealed.size(), state.size() + 28);
  // std::search returns the end iterator when the plaintext does not occur in the sealed bytes.
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), state.begin(), state.end()), sealed.end());
  EXPECT_THROW(core->PushIndexState({}), std::invalid_argument);
}

}  // namespace
}  // namespace velquin_test
