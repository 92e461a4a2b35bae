// Sealed values bound to their place: what a store operator's swaps and
// deletions turn into, for an index with binding and for one of the older
// format, which keeps its sealing.
#include <gtest/gtest.h>

#include <functional>

#include "core/core_config_generated.h"
#include "core/core_items.h"
#include "core/core_test_support.h"
#include "core/encrypted_index_core.h"
#include "core/recording_keystore.h"
#include "core/value_binding.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::EncryptedIndexCore;
using velquin_encrypted_index::HashIdsToKeys;

constexpr size_t kPayload = 8;
using Values = std::vector<std::vector<uint8_t>>;

// Public: the cases below reach the fixture through a reference to it.
class ValueBindingTest : public testing::Test {
 public:
  // binding false: the core seals as indexes made before binding existed.
  void Open(bool binding) {
    core_ = EncryptedIndexCore::CreateIndex(MemoryParams("bound", TestKey(), kPayload, 2),
                                            log_.logger());
    if (!binding) core_->binding_version = 0;
    config_ = Wrap(core_->config_store);
    core_->SetPayloadSize(kPayload);  // the record as this format writes it
    auto batch = MakeBatch({{"a", 0, 1, "{\"k\":\"a\"}", "secret of a"},
                            {"b", 1, 1, "{\"k\":\"b\"}", "secret of b"}},
                           kPayload, true);
    core_->AddItems(batch);
    core_->PushCentroidMetadata({"color", "size"}, {{1, 1}, {2, 2}});
  }
  void TearDown() override { velquin::core_logger.store(nullptr); }

  // Exchanges the stored values of two keys in `store`.
  static void Swap(velquin_encrypted_index::Keystore& store, uint64_t x, uint64_t y) {
    const Values values = store.BatchGetVariable({x, y});
    store.BatchPushVariable({x, y}, {values[1], values[0]});
  }
  uint64_t DataKey(const std::string& id) { return HashIdsToKeys({id}, core_->data_key)[0]; }
  uint64_t ContentsKey(const std::string& id) {
    return HashIdsToKeys({id}, core_->content_key)[0];
  }
  uint64_t SummaryKey(const std::string& path) {
    return HashIdsToKeys({path}, core_->centroid_metadata_key)[0];
  }
  std::vector<uint8_t> StoredConfig() {
    const std::vector<uint8_t>& sealed = config_->LastConfig("bound.vei");
    return velquin_encrypted_index::BatchDecryptMatrix(
               velquin_encrypted_index::DenseMatrix<uint8_t>(sealed, sealed.size()),
               core_->index_key)
        .data;
  }

  LogCapture log_;
  std::unique_ptr<EncryptedIndexCore> core_;
  std::shared_ptr<RecordingKeystore> config_;
};

TEST_F(ValueBindingTest, SwappedOrRolledBackValuesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(ValueBindingTest&)> tamper;
    std::function<void(EncryptedIndexCore&)> read;
    const char* message;
  };
  auto get_a = [](EncryptedIndexCore& core) { core.GetItems({"a"}, {}); };
  const std::vector<Case> cases = {
      {"rows swapped, get",
       [](ValueBindingTest& t) { Swap(*t.core_->data_store, t.DataKey("a"), t.DataKey("b")); },
       get_a, velquin_encrypted_index::kRowElsewhereMessage},
      {"rows swapped, retrieval",
       [](ValueBindingTest& t) { Swap(*t.core_->data_store, t.DataKey("a"), t.DataKey("b")); },
       [](EncryptedIndexCore& core) { core.RetrieveTokenItems({0}); },
       velquin_encrypted_index::kRowElsewhereMessage},
      {"rows swapped, every item",
       [](ValueBindingTest& t) { Swap(*t.core_->data_store, t.DataKey("a"), t.DataKey("b")); },
       [](EncryptedIndexCore& core) { core.RetrieveAllEmbeddings(); },
       velquin_encrypted_index::kRowElsewhereMessage},
      {"summaries of two fields swapped",
       [](ValueBindingTest& t) {
         Swap(*t.core_->index_store, t.SummaryKey("color"), t.SummaryKey("size"));
       },
       [](EncryptedIndexCore& core) { core.GetCentroidMetadata({"color"}); },
       velquin_encrypted_index::kSummaryElsewhereMessage},
      {"counter map removed",
       [](ValueBindingTest& t) { t.core_->index_store->DeleteItem(EncryptedIndexCore::kMapKey); },
       [](EncryptedIndexCore& core) { core.LoadCounterMap(); },
       velquin_encrypted_index::kMissingMapMessage},
      {"counter map and version removed, then a write",
       [](ValueBindingTest& t) {
         t.core_->index_store->BatchDeleteItems({EncryptedIndexCore::kMapKey, 42});
       },
       [](EncryptedIndexCore& core) { core.UpdateMap({0}); },
       velquin_encrypted_index::kMissingMapMessage},
  };
  for (const Case& c : cases) {
    Open(true);
    c.tamper(*this);
    auto index = Wrap(core_->index_store);
    try {
      c.read(*core_);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
    // A damaged map is no conflict to retry (one read, and one more in case
    // another holder's first map had just landed), and nothing is pushed over it.
    EXPECT_EQ(index->Count("PushMap"), 0u) << c.what;
    EXPECT_LE(index->Count("GetMap"), 2u) << c.what;
  }
  EXPECT_FALSE(log_.Contains("secret of"));
}

// Contents that are not their row's leave their item out of a get, which
// returns the others and says where the ids of the left out stand.
TEST_F(ValueBindingTest, AnItemWhoseContentsAreAnotherRowsIsLeftOut) {
  const struct {
    const char* what;
    std::function<void(ValueBindingTest&)> tamper;
  } cases[] = {
      {"contents of another item",
       [](ValueBindingTest& t) {
         const Values b = t.core_->items_store->BatchGetVariable({t.ContentsKey("b")});
         t.core_->items_store->BatchPushVariable({t.ContentsKey("a")}, b);
       }},
      {"contents of an earlier row of the item",
       [](ValueBindingTest& t) {
         const Values old = t.core_->items_store->BatchGetVariable({t.ContentsKey("a")});
         auto again = MakeBatch({{"a", 0, 2, "", "new secret of a"}}, kPayload, true);
         t.core_->AddItems(again);
         t.core_->items_store->BatchPushVariable({t.ContentsKey("a")}, old);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(true);
    c.tamper(*this);
    const auto items = core_->GetItems({"b", "a", "x"}, {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "b");
    EXPECT_EQ(std::string(items[0].contents.begin(), items[0].contents.end()), "secret of b");
    // Without its contents the item's row is read as it is.
    EXPECT_EQ(core_->GetItems({"b", "a"}, {0, 1}).size(), 2u);
  }
  EXPECT_EQ(log_.CountOf(std::string("[WARNING] Left out 1 item, at position 1 of the ids asked "
                                     "for. ") +
                         velquin_encrypted_index::kContentsElsewhereMessage),
            2u);
  EXPECT_FALSE(log_.Contains("secret of"));
}

TEST_F(ValueBindingTest, NewIndexesRecordTheirBindingAndSealContentsAndSummariesBound) {
  Open(true);
  EXPECT_EQ(core_->binding_version, EncryptedIndexCore::kBindingVersion);
  const std::vector<uint8_t> record = StoredConfig();
  EXPECT_EQ(velquin_encrypted_index::fb::GetCoreConfig(record.data())->binding_version(), 1u);
  // Neither value opens without the bytes that name its place.
  const std::vector<uint8_t> contents = core_->items_store->GetItem(ContentsKey("a"));
  std::string error;
  EXPECT_THROW(velquin_encrypted_index::Decrypt(contents, core_->content_key, error),
               std::runtime_error);
  const std::vector<uint8_t> summary = core_->index_store->GetItem(SummaryKey("color"));
  EXPECT_THROW(velquin_encrypted_index::Decrypt(summary, core_->centroid_metadata_key, error),
               std::runtime_error);
  EXPECT_EQ(core_->GetCentroidMetadata({"size", "color"}), (Values{{2, 2}, {1, 1}}));
  const auto items = core_->GetItems({"b", "a"}, {2});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::string(items[1].contents.begin(), items[1].contents.end()), "secret of a");

  // The binding is read back with the record; a newer one is not opened.
  core_->binding_version = 0;
  core_->DeserializeCoreConfig(record);
  EXPECT_EQ(core_->binding_version, 1u);
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(velquin_encrypted_index::fb::CreateCoreConfig(builder, 32, 2, kPayload, 8,
                                                               builder.CreateString(""), 2));
  EXPECT_THROW(core_->DeserializeCoreConfig(std::vector<uint8_t>(
                   builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize())),
               std::runtime_error);
  EXPECT_EQ(core_->binding_version, 1u);
}

// An index made before binding existed keeps its record's bytes and its
// sealing, so older builds still read what this one writes into it.
TEST_F(ValueBindingTest, OlderIndexesKeepTheirRecordAndSealing) {
  Open(false);
  const std::vector<uint8_t> record = StoredConfig();
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(
      velquin_encrypted_index::fb::GetCoreConfig(record.data()));
  EXPECT_EQ(table->GetOptionalFieldOffset(velquin_encrypted_index::fb::CoreConfig::VT_BINDING_VERSION),
            0);
  std::string error;
  const auto contents = velquin_encrypted_index::Decrypt(
      core_->items_store->GetItem(ContentsKey("a")), core_->content_key, error);
  EXPECT_EQ(std::string(contents.begin(), contents.end()), "secret of a");
  const auto summary = velquin_encrypted_index::Decrypt(
      core_->index_store->GetItem(SummaryKey("size")), core_->centroid_metadata_key, error);
  EXPECT_EQ(summary, (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(core_->GetCentroidMetadata({"color"}), (Values{{1, 1}}));
  // A row in another item's place is refused whatever the format.
  Swap(*core_->data_store, DataKey("a"), DataKey("b"));
  EXPECT_THROW(core_->GetItems({"b"}, {0}), std::runtime_error);
}

}  // namespace
}  // namespace velquin_test
