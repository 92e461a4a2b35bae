/*
 * Runs the shared keystore conformance suite on the in-memory store, then pins down behaviour
 * particular to it: default answers, the stored version format, empty values, deletes and exact
 * log lines. The fixture opens the default logger to INFO around each test, and Lines collects
 * what one call prints, so a test can tell apart outcomes that return the same value. Each test
 * gets a fresh store, and nothing is shared between store objects.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "backing_store/keystore_conformance.h"
#include "backing_store/memory_keystore.h"
#include "foundation/logger.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::internal::backing_store::INDEX;
using velquin_encrypted_index::internal::backing_store::MemoryKeystore;
using Bytes = std::vector<uint8_t>;

INSTANTIATE_TEST_SUITE_P(
    Memory, KeystoreConformance,
    testing::Values(KeystoreFactory{
        "Memory",
        [](const std::string&, uint64_t id, int role) {
          return std::make_unique<MemoryKeystore>(id, role);
        },
        false}),
    FactoryName);

class MemoryKeystoreTest : public testing::Test {
 protected:
  void SetUp() override { velquin::DefaultLogger().configure("info", false); }
  void TearDown() override { velquin::DefaultLogger().Reset(velquin::ERROR, false); }

  template <typename Fn>
  std::string Lines(Fn&& fn) {
    // Both captures must be ended before another begins, so `fn` must not let an exception out;
    // tests that expect one catch it inside. Stdout is put before stderr in the result, so order
    // across the two streams is lost.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::string err = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout() + err;
  }

  MemoryKeystore store_{41, INDEX};
};

TEST_F(MemoryKeystoreTest, NewStoreAnswersWithDefaults) {
  DenseMatrix<uint8_t> rows;
  std::string lines = Lines([&] { rows = store_.BatchGetItems({1, 2, 3}); });
  EXPECT_NE(lines.find("Index not found in MemoryKeystore. Returning default values."),
            std::string::npos);
  // Three absent keys at the default width of 8 bytes give 3 * 8 = 24 zero bytes.
  EXPECT_EQ(rows.data, Bytes(24, 0));
  lines = Lines([&] { EXPECT_FALSE(store_.PushMap(1, {1}, 2, 5)); });
  EXPECT_NE(lines.find("Version mismatch: expected 5, got 0"), std::string::npos);
}

TEST_F(MemoryKeystoreTest, VersionOfWrongLengthReadsAsZero) {
  store_.PushItem(2, Bytes{1, 0, 0, 0});
  std::pair<Bytes, uint64_t> map;
  std::string lines = Lines([&] { map = store_.GetMap(1, 2); });
  EXPECT_NE(lines.find("Version data has incorrect size"), std::string::npos);
  EXPECT_EQ(map.second, 0u);
  // The four-byte version reads as 0, so expected version 0 matches; the push replaces it with a
  // proper version, 0 + 1 = 1.
  EXPECT_TRUE(store_.PushMap(1, Bytes{7}, 2, 0));
  EXPECT_EQ(store_.GetMap(1, 2).second, 1u);
}

TEST_F(MemoryKeystoreTest, VersionIsEightBytesInMachineOrder) {
  ASSERT_TRUE(store_.PushMap(1, Bytes{7}, 2, 0));
  ASSERT_TRUE(store_.PushMap(1, Bytes{7}, 2, 1));
  Bytes raw = store_.GetItem(2);
  ASSERT_EQ(raw.size(), 8u);
  uint64_t v;
  // The stored bytes are the number's own memory image, so they are copied back without any byte
  // swapping. Two accepted pushes took it from 0 to 2.
  std::memcpy(&v, raw.data(), 8);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(store_.GetNumItems(), 2u);  // map and version are counted
}

TEST_F(MemoryKeystoreTest, EmptyValuesStoredByPushItemSkippedByBatch) {
  // A batch of empty values writes nothing, so the index number stays absent.
  store_.BatchPushVariable({1, 2}, {Bytes{}, Bytes{}});
  std::string lines = Lines([&] { store_.GetItem(1); });
  EXPECT_NE(lines.find("Index name not found in MemoryKeystore"), std::string::npos) << lines;

  store_.PushItem(1, Bytes{});
  // The single push does store the empty value, which also creates the index entry; the batch
  // after it adds nothing, so the count stays at 1.
  EXPECT_EQ(store_.GetNumItems(), 1u);
  store_.BatchPushVariable({2}, {Bytes{}});
  EXPECT_EQ(store_.GetNumItems(), 1u);
}

TEST_F(MemoryKeystoreTest, WhichDeleteRemovesTheEmptiedEntry) {
  store_.PushItem(1, Bytes{1});
  // Emptying the index by a batch delete drops its entry too, so the next read misses the index
  // itself. DeleteItem below leaves the empty entry, and the read then misses only the key.
  store_.BatchDeleteItems({1});
  std::string lines = Lines([&] { store_.GetItem(1); });
  EXPECT_NE(lines.find("Index name not found in MemoryKeystore"), std::string::npos);

  store_.PushItem(1, Bytes{1});
  store_.DeleteItem(1);
  lines = Lines([&] { store_.GetItem(1); });
  EXPECT_NE(lines.find("Key not found in MemoryKeystore for index"), std::string::npos);
}

TEST_F(MemoryKeystoreTest, WrongWidthReadFailsWithPrefix) {
  store_.PushItem(1, Bytes(16, 1));
  std::string lines = Lines([&] {
    try {
      store_.BatchGetItems({1});
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Exception in BatchGetItems: Key 1 has unexpected value size: 16 (expected 8)");
    }
  });
  // The width problem's own line, then the operation's.
  const size_t own = lines.find("[ERROR] Key 1 has unexpected value size: 16 (expected 8)\n");
  // The search text starts at the level tag, so the first line cannot be found inside this longer
  // one and the order check compares two separate lines.
  const size_t wrapped = lines.find(
      "[ERROR] Exception in BatchGetItems: Key 1 has unexpected value size: 16 (expected 8)\n");
  ASSERT_NE(own, std::string::npos) << lines;
  ASSERT_NE(wrapped, std::string::npos) << lines;
  EXPECT_LT(own, wrapped);
}

TEST_F(MemoryKeystoreTest, ArgumentErrorsLogTheNumbers) {
  store_.SetValueSize(4);
  std::string lines = Lines([&] {
    // Four bytes in rows of four make one row for two keys. In the next case five bytes make one
    // row for one key, so the counts agree and the width test is reached: 5 is not a multiple of
    // 4.
    EXPECT_THROW(store_.BatchPushItems({1, 2}, DenseMatrix<uint8_t>(Bytes(4), 4)),
                 std::invalid_argument);
    EXPECT_THROW(store_.BatchPushItems({1}, DenseMatrix<uint8_t>(Bytes(5), 5)),
                 std::invalid_argument);
    EXPECT_THROW(store_.BatchPushVariable({1, 2}, {Bytes{1}}), std::invalid_argument);
  });
  EXPECT_NE(lines.find("Mismatch between number of keys (2) and batch size (1)"),
            std::string::npos);
  EXPECT_NE(lines.find("Amount of data (5) must be divisible by the size of each value (4)"),
            std::string::npos);
  // The variable push's line carries no numbers.
  EXPECT_NE(lines.find("[ERROR] Mismatch between number of keys and batch size\n"),
            std::string::npos);
}

TEST_F(MemoryKeystoreTest, ConfigRecordsAreNotKept) {
  // The push neither throws nor stores anything; only the load reports that records are
  // unsupported.
  store_.PushConfigItem("a.vei", Bytes{1});
  EXPECT_FALSE(store_.ConfigItemExists("a.vei"));
  try {
    store_.LoadConfigItem("a.vei");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
  }
}

TEST_F(MemoryKeystoreTest, IndexNumberIsIdPlusRoleWithWrapAround) {
  // The largest 64-bit id plus role 1 overflows to 0, the same index number as id 0 with role 0,
  // so only the separation of the objects keeps the item out of `b`.
  MemoryKeystore a(~uint64_t{0}, 1);  // wraps to 0
  MemoryKeystore b(0, 0);
  a.PushItem(1, Bytes{1});
  EXPECT_TRUE(b.GetItem(1).empty());  // separate objects share nothing
}

}  // namespace
}  // namespace velquin_test
