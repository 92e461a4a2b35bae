// Deleting an index that other holders share, and a deletion cut short at each
// of its steps: every holder is told, the next DeleteIndex finishes it, and an
// index created again under the name holds nothing of the old one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/encrypted_index_core.h"
#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"
#include "index/forwarding_keystore.h"
#include "index/index_test_support.h"
#include "index/stepped_keystore.h"

namespace velquin_index_test {
namespace {

using velquin::EncryptedIndexTestPeer;
using velquin::IndexIVFFlat;
using velquin::QueryParams;
using namespace std::chrono_literals;

constexpr const char* kTable = "velquin_deletion_tests";
constexpr const char* kInterrupted =
    "The deletion of this index was interrupted: call delete_index() to finish it.";
constexpr const char* kDeletedElsewhere = "The index was deleted by another holder.";
constexpr const char* kInterruptedSuffix =
    ", but its deletion was interrupted: load it with load_index() and call delete_index() to "
    "finish the deletion.";
constexpr uint64_t kItems = 30, kDim = 4;

// The text of the exception `call` throws; empty when it returns.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Makes step `at` of the core's next changes fail.
void FailStep(velquin_encrypted_index::EncryptedIndexCore& core, int at) {
  HookStep(core, at, [] { throw std::runtime_error("disk on fire"); });
}

QueryParams EveryList() {
  QueryParams params;
  params.top_k = kItems;
  params.n_probes = 1;
  params.include = {0, 1};
  return params;
}

class IndexDeletionTest : public ::testing::TestWithParam<Store> {
 protected:
  void TearDown() override {
    // Whatever a test left stored under its names goes.
    if (GetParam() == Store::kMemory || !LocationOf(GetParam(), kTable)) return;
    for (const std::string& name : names_) {
      try {
        Open(name)->DeleteIndex();
      } catch (...) {
      }
    }
  }

  bool Shared() const { return GetParam() != Store::kMemory; }

  std::string NewName(const std::string& prefix) {
    names_.push_back(UniqueName(prefix));
    return names_.back();
  }

  std::unique_ptr<EncryptedIndex> Create(const std::string& name, const TestKey& key) {
    return std::make_unique<EncryptedIndex>(
        name, key.bytes, IndexIVFFlat(kDim),
        ParamsFor(name, key.bytes, *LocationOf(GetParam(), kTable), kDim), log_.logger(), nullptr);
  }
  std::unique_ptr<EncryptedIndex> Create(const std::string& name) { return Create(name, key_); }
  std::unique_ptr<EncryptedIndex> Open(const std::string& name) {
    return std::make_unique<EncryptedIndex>(
        name, key_.bytes, ParamsFor(name, key_.bytes, *LocationOf(GetParam(), kTable)),
        log_.logger(), nullptr);
  }

  // Items 0..kItems-1 with contents and metadata.
  void Fill(EncryptedIndex& index) {
    DenseMatrix<float> vectors = RowsOf(data_, 0, kItems);
    std::vector<std::vector<uint8_t>> contents;
    for (uint64_t i = 0; i < kItems; ++i) contents.push_back({'o', 'l', 'd', uint8_t(i)});
    index.Upsert(Ids("item", 0, kItems), vectors, contents,
                 std::vector<std::string>(kItems, R"({"old":true})"));
  }

  // The calls of a holder that each refuse the same way once the index goes.
  std::vector<std::pair<const char*, std::function<void()>>> Calls(EncryptedIndex& index) {
    return {
        {"upsert",
         [&] {
           DenseMatrix<float> more = RowsOf(data_, kItems, 1);
           index.Upsert({"new"}, more, {}, {});
         }},
        {"query", [&] { index.Query(RowsOf(data_, 0, 1), EveryList()); }},
        {"delete", [&] { index.Delete({"item1"}); }},
    };
  }

  void ExpectRefused(EncryptedIndex& index, const std::string& message) {
    for (const auto& [what, call] : Calls(index)) {
      SCOPED_TRACE(what);
      EXPECT_EQ(ErrorOf(call), message);
    }
  }

  // A new index under the name: nothing of the old one is found in any way.
  void ExpectCreatedEmpty(const std::string& name) {
    std::unique_ptr<EncryptedIndex> again = Create(name);
    EXPECT_EQ(again->GetNumVectors(), 0u);
    EXPECT_TRUE(again->ListIDs().empty());
    EXPECT_TRUE(again->Get(Ids("item", 0, kItems), {}).empty());
    EXPECT_EQ(again->Query(RowsOf(data_, 0, 1), EveryList()).counts[0], 0u);
    // Written again without contents, an old id has none.
    DenseMatrix<float> one = RowsOf(data_, 0, 1);
    again->Upsert({"item0"}, one, {}, {});
    const std::vector<velquin::RetrievedItem> got = again->Get({"item0"}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].contents.empty());
    EXPECT_EQ(got[0].metadata, "");
    EXPECT_EQ(again->GetNumVectors(), 1u);
  }

  const DenseMatrix<float> data_ = ClusteredVectors(kItems + 1, kDim, 3);
  TestKey key_;
  LogCapture log_;
  std::vector<std::string> names_;
};

// The steps of a deletion that change what is stored, in order.
enum Step {
  kMarkConfig, kMarkState, kIndexStore, kDataStore, kConfigRewrite, kItemsStore, kRecords
};
const char* const kStepNames[] = {"mark config",    "mark state",  "index store", "data store",
                                  "config rewrite", "items store", "records"};

TEST_P(IndexDeletionTest, ADeletionCutShortAtEachStepIsToldAndFinishedByTheNextDeleteIndex) {
  VELQUIN_REQUIRE_STORE(GetParam());
  for (int step = kMarkConfig; step <= kRecords; ++step) {
    SCOPED_TRACE(kStepNames[step]);
    const std::string name = NewName("cut");
    std::unique_ptr<EncryptedIndex> deleter = Create(name);
    Fill(*deleter);
    std::unique_ptr<EncryptedIndex> holder = Shared() ? Open(name) : nullptr;
    FailStep(EncryptedIndexTestPeer::Core(*deleter), step);
    ASSERT_EQ(ErrorOf([&] { deleter->DeleteIndex(); }), "disk on fire");

    if (step == kMarkConfig) {
      // Nothing changed: the deleter goes on as before and may try again.
      EXPECT_EQ(deleter->Get(Ids("item", 0, kItems), {}).size(), kItems);
      deleter->DeleteIndex();
      if (Shared()) ExpectRefused(*holder, kDeletedElsewhere);
      if (Shared()) ExpectCreatedEmpty(name);
      continue;
    }
    // The deleter itself only finishes the deletion from now on.
    ExpectRefused(*deleter, kInterrupted);
    EXPECT_EQ(ErrorOf([&] { deleter->ListIDs(); }), kInterrupted);
    EXPECT_EQ(ErrorOf([&] { deleter->GetNumVectors(); }), kInterrupted);
    if (!Shared()) {  // the memory stores keep no records to tell others by
      deleter->DeleteIndex();
      EXPECT_EQ(ErrorOf([&] { deleter->ListIDs(); }), velquin::kNotConnectedMessage);
      continue;
    }
    // Holders of the index see it deleted once its state is marked.
    if (step > kMarkState) ExpectRefused(*holder, kDeletedElsewhere);

    // Opening gives an object that can only finish the deletion; creating
    // the name says why it is refused (not to a key that cannot tell).
    std::unique_ptr<EncryptedIndex> opened = Open(name);
    EXPECT_TRUE(log_.Contains("[WARNING] " + std::string(kInterrupted)));
    ExpectRefused(*opened, kInterrupted);
    EXPECT_EQ(ErrorOf([&] { opened->Get({"item0"}, {}); }), kInterrupted);
    const std::string taken = "Index name " + name + " already exists";
    EXPECT_EQ(ErrorOf([&] { Create(name); }), taken + kInterruptedSuffix);
    EXPECT_EQ(ErrorOf([&] { Create(name, TestKey(99)); }), taken);

    opened->DeleteIndex();
    EXPECT_EQ(opened->index_name(), "");
    // The others find nothing left to delete.
    EXPECT_EQ(ErrorOf([&] { deleter->DeleteIndex(); }), "");
    EXPECT_EQ(ErrorOf([&] { holder->DeleteIndex(); }), "");
    ExpectCreatedEmpty(name);
  }
}

// The same with other holders and records to open again (not on memory).
class SharedDeletionTest : public IndexDeletionTest {};

TEST_P(SharedDeletionTest, AMarkThatFailedIsNotWrittenByALaterWriteOfTheRecord) {
  VELQUIN_REQUIRE_STORE(GetParam());
  const std::string name = NewName("unmarked");
  // Dimension 0: the first upsert stores the core's record again with its width.
  std::unique_ptr<EncryptedIndex> index = std::make_unique<EncryptedIndex>(
      name, key_.bytes, IndexIVFFlat(),
      ParamsFor(name, key_.bytes, *LocationOf(GetParam(), kTable)),
      log_.logger(), nullptr);
  FailStep(EncryptedIndexTestPeer::Core(*index), kMarkConfig);
  ASSERT_EQ(ErrorOf([&] { index->DeleteIndex(); }), "disk on fire");
  Fill(*index);
  EXPECT_EQ(Open(name)->ListIDs().size(), kItems);
}

TEST_P(SharedDeletionTest, AHolderFinishesADeletionItWasToldOf) {
  VELQUIN_REQUIRE_STORE(GetParam());
  const std::string name = NewName("finish");
  std::unique_ptr<EncryptedIndex> deleter = Create(name);
  Fill(*deleter);
  std::unique_ptr<EncryptedIndex> holder = Open(name);
  FailStep(EncryptedIndexTestPeer::Core(*deleter), kItemsStore);
  ASSERT_EQ(ErrorOf([&] { deleter->DeleteIndex(); }), "disk on fire");
  ExpectRefused(*holder, kDeletedElsewhere);
  holder->DeleteIndex();
  ExpectCreatedEmpty(name);
}

TEST_P(SharedDeletionTest, AnIndexDeletedPartWayWithoutTheMarkOpensAndDeletesAsBefore) {
  VELQUIN_REQUIRE_STORE(GetParam());
  const std::string name = NewName("unmarked-cut");
  std::unique_ptr<EncryptedIndex> index = Create(name);
  Fill(*index);
  // What an earlier build's deletion cut short left: entries and rows gone,
  // contents and unmarked records still there.
  auto& core = EncryptedIndexTestPeer::Core(*index);
  core.index_store->DeleteIndex();
  core.data_store->DeleteIndex();
  std::unique_ptr<EncryptedIndex> opened = Open(name);
  EXPECT_TRUE(opened->ListIDs().empty());
  EXPECT_EQ(opened->GetNumVectors(), 0u);
  opened->DeleteIndex();
  ExpectCreatedEmpty(name);
}

TEST_P(SharedDeletionTest, TwoDeletersAtOnceBothSucceed) {
  VELQUIN_REQUIRE_STORE(GetParam());
  const std::string name = NewName("both");
  std::unique_ptr<EncryptedIndex> a = Create(name);
  Fill(*a);
  std::unique_ptr<EncryptedIndex> b = Open(name);
  {
    Background first([&] { a->DeleteIndex(); });
    Background second([&] { b->DeleteIndex(); });
    ASSERT_TRUE(first.done.Wait(120s));
    ASSERT_TRUE(second.done.Wait(120s));
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(second.error, "");
  }
  EXPECT_EQ(a->index_name(), "");
  EXPECT_EQ(b->index_name(), "");
  ExpectCreatedEmpty(name);
}

TEST_P(SharedDeletionTest, AHolderOfADeletedIndexDoesNotDeleteTheOneCreatedAgain) {
  VELQUIN_REQUIRE_STORE(GetParam());
  const std::string name = NewName("stale");
  std::unique_ptr<EncryptedIndex> a = Create(name);
  std::unique_ptr<EncryptedIndex> b = Open(name);
  a->DeleteIndex();
  for (const TestKey& key : {key_, TestKey(99)}) {  // created again under either key
    SCOPED_TRACE(int{key.bytes[0]});
    std::unique_ptr<EncryptedIndex> again = Create(name, key);
    Fill(*again);
    EXPECT_EQ(ErrorOf([&] { b->DeleteIndex(); }), kDeletedElsewhere);
    EXPECT_EQ(again->ListIDs().size(), kItems);
    EXPECT_EQ(again->Get({"item3"}, {}).size(), 1u);
    again->DeleteIndex();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, IndexDeletionTest,
                         ::testing::Values(Store::kMemory, Store::kPostgres, Store::kRedis),
                         [](const auto& info) { return std::string(StoreName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Stores, SharedDeletionTest,
                         ::testing::Values(Store::kPostgres, Store::kRedis),
                         [](const auto& info) { return std::string(StoreName(info.param)); });

}  // namespace
}  // namespace velquin_index_test
