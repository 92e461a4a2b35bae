// Reads by id, the read of every stored item and the centroid-metadata records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "core/core_items.h"
#include "core/core_test_support.h"
#include "core/encrypted_index_core.h"
#include "core/recording_keystore.h"
#include "crypto/digest.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::EncryptedIndexCore;
using velquin_encrypted_index::Item;

constexpr size_t kPayload = 8;

// Fixture with three stored items over three lists: "a" in list 0 has metadata and contents, "b"
// in list 2 has neither, and "c" in list 1 has metadata only. All three stores are wrapped in
// recorders, so tests can check which stores a read touches.
class ItemReadsTest : public testing::Test {
 protected:
  void SetUp() override {
    core_ = EncryptedIndexCore::CreateIndex(MemoryParams("items", TestKey(), kPayload, 3),
                                            log_.logger());
    data_ = Wrap(core_->data_store);
    items_ = Wrap(core_->items_store);
    index_ = Wrap(core_->index_store);
    auto batch = MakeBatch({{"a", 0, 1, "{\"k\":\"a\"}", "A-contents"}, {"b", 2, 1, "", ""}},
                           kPayload, true);
    core_->AddItems(batch);
    auto bare = MakeBatch({{"c", 1, 1, "{\"k\":\"c\"}", ""}}, kPayload);
    core_->AddItems(bare);
    // Forgets the calls made while adding the items, so tests count only their own reads.
    data_->ClearCalls();
    items_->ClearCalls();
  }
  void TearDown() override { velquin::core_logger.store(nullptr); }

  LogCapture log_;
  std::unique_ptr<EncryptedIndexCore> core_;
  std::shared_ptr<RecordingKeystore> data_, items_, index_;
};

TEST_F(ItemReadsTest, RepeatedAndUnknownIds) {
  // A repeated id is returned once per occurrence and an unknown one is left out without an error,
  // so three ids give two items. The log line counts the ids asked for, not those found.
  const auto items = core_->GetItems({"a", "x", "a"}, {});
  ASSERT_EQ(items.size(), 2u);
  for (const Item& item : items) {
    EXPECT_EQ(item.id, "a");
    EXPECT_EQ(item.vector, TestPayload("a", 1, kPayload));
    EXPECT_EQ(std::string(item.contents.begin(), item.contents.end()), "A-contents");
  }
  EXPECT_TRUE(log_.Contains("[INFO] Retrieving 3 items"));
}

TEST_F(ItemReadsTest, IncludeCodesSelectTheFields) {
  struct Case {
    std::vector<int32_t> include;
    bool metadata, vector, contents;
  };
  // Code 0 selects the vector, 1 the metadata and 2 the contents. An empty list selects all three,
  // unknown codes select nothing, and a repeated code changes nothing. The id is filled in
  // whatever the codes.
  const std::vector<Case> cases = {
      {{}, true, true, true},    {{1}, true, false, false}, {{0}, false, true, false},
      {{2}, false, false, true}, {{0, 2}, false, true, true}, {{5}, false, false, false},
      {{7, 1, 1}, true, false, false},
  };
  for (const Case& c : cases) {
    items_->ClearCalls();
    const auto items = core_->GetItems({"a"}, c.include);
    ASSERT_EQ(items.size(), 1u);
    const Item& a = items[0];
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(!a.metadata.empty(), c.metadata) << testing::PrintToString(c.include);
    EXPECT_EQ(!a.vector.empty(), c.vector) << testing::PrintToString(c.include);
    EXPECT_EQ(!a.contents.empty(), c.contents) << testing::PrintToString(c.include);
    // Contents are read only when asked for.
    EXPECT_EQ(items_->Count("BatchGetVariable"), c.contents ? 1u : 0u)
        << testing::PrintToString(c.include);
  }
}

TEST_F(ItemReadsTest, ItemWithoutContentsAndNoIds) {
  // An item without contents is still returned when only contents are asked for, with that field
  // empty.
  const auto items = core_->GetItems({"c"}, {2});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].contents.empty());

  data_->ClearCalls();
  items_->ClearCalls();
  // With no ids the call logs its line and returns before reaching the data or items store.
  EXPECT_TRUE(core_->GetItems({}, {}).empty());
  EXPECT_TRUE(log_.Contains("[INFO] Retrieving 0 items"));
  EXPECT_TRUE(data_->calls().empty());
  EXPECT_TRUE(items_->calls().empty());
}

// Writers are held off only where a read without them cannot tell a torn
// pair: around a read again of the items found torn, and, without binding
// (which tells nothing), around every read of contents.
TEST_F(ItemReadsTest, WritersAreHeldOffOnlyWhereAReadCannotTellATornPair) {
  int held = 0;
  const EncryptedIndexCore::HoldWriters hold = [&held] {
    ++held;
    return std::unique_ptr<velquin_encrypted_index::StoreLock>();
  };
  struct Case {
    const char* what;
    uint64_t binding;
    std::vector<int32_t> include;
    bool write_between;  // "a" written again between the reads of rows and contents
    int held;
  };
  const std::vector<Case> cases = {
      {"whole items", 1, {}, false, 0},
      {"rows alone", 1, {0, 1}, false, 0},
      {"a write between the reads", 1, {}, true, 1},
      {"without binding", 0, {}, false, 1},
      {"rows alone, without binding", 0, {0, 1}, false, 0},
  };
  int version = 1;
  const auto write_a = [&] {
    core_->binding_version = 1;
    auto again = MakeBatch({{"a", 0, ++version, "{}", "A-contents"}}, kPayload, true);
    core_->AddItems(again);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.binding == 0) {
      // As an index made before binding holds it.
      core_->binding_version = 0;
      auto old = MakeBatch({{"a", 0, ++version, "{}", "A-contents"}, {"b", 2, 1, "", ""}},
                           kPayload, true);
      core_->AddItems(old);
    }
    bool fired = false;
    items_->before = [&](const velquin_test::KeystoreCall& call) {
      if (!c.write_between || fired || call.op != "BatchGetVariable") return;
      fired = true;
      write_a();
    };
    held = 0;
    const auto items = core_->GetItems({"a", "b", "c"}, c.include, hold);
    items_->before = nullptr;
    EXPECT_EQ(held, c.held);
    ASSERT_EQ(items.size(), 3u);
    if (c.include.empty()) {
      EXPECT_EQ(items[0].vector, TestPayload("a", version, kPayload));
      EXPECT_EQ(std::string(items[0].contents.begin(), items[0].contents.end()), "A-contents");
    }
  }
}

TEST_F(ItemReadsTest, RetrieveAllEmbeddingsReportsEveryStoredItemWithItsLastList) {
  // Adding "b" again under the same id moves it from list 2 to list 1 and replaces its metadata
  // and payload, so it must be reported once, with the new values.
  auto moved = MakeBatch({{"b", 1, 2, "{\"moved\":1}", ""}}, kPayload);
  core_->AddItems(moved);
  core_->DeleteItemData({"c"});
  const auto& all = core_->RetrieveAllEmbeddings();
  ASSERT_EQ(all.ids.size(), 2u);
  // Rows are looked up by id, so the test does not depend on the order in which the store returns
  // them.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < all.ids.size(); ++i) at[all.ids[i]] = i;
  // Must hold before the lookups below, since operator[] would quietly map an absent id to row 0.
  ASSERT_EQ(at.count("a") + at.count("b"), 2u);
  EXPECT_EQ(all.input_tokens[at["a"]], 0u);
  EXPECT_EQ(all.input_tokens[at["b"]], 1u);
  EXPECT_EQ(all.metadata[at["b"]], "{\"moved\":1}");
  EXPECT_EQ(all.payloads.cols, kPayload);
  EXPECT_EQ(std::vector<uint8_t>(all.payloads.row(at["b"]), all.payloads.row(at["b"]) + kPayload),
            TestPayload("b", 2, kPayload));
  // This read leaves contents out, even though "a" has some stored.
  EXPECT_TRUE(all.contents.empty());
  EXPECT_TRUE(log_.Contains("[INFO] Found 2 embeddings"));
  EXPECT_TRUE(log_.Contains("[INFO] Retrieved 2 embeddings"));
}

TEST_F(ItemReadsTest, RetrieveAllEmbeddingsReusesOneRecordPerThreadAndEmptiesIt) {
  // The result is a reference to a record that the next call on this thread overwrites, whichever
  // index makes it. Anything needed later has to be read or copied before then.
  const auto& first = core_->RetrieveAllEmbeddings();
  EXPECT_EQ(first.ids.size(), 3u);

  // Another, empty index on the same thread: nothing of the first stays.
  LogCapture other_log;
  auto empty = EncryptedIndexCore::CreateIndex(MemoryParams("empty"), other_log.logger());
  const auto& second = empty->RetrieveAllEmbeddings();
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(second.ids.empty());
  EXPECT_TRUE(second.input_tokens.empty());
  EXPECT_TRUE(second.metadata.empty());
  EXPECT_TRUE(second.payloads.data.empty());
  EXPECT_TRUE(other_log.Contains("[WARNING] No embeddings found in data backing store"));

  // Another thread has a record of its own.
  const IngestBatch* elsewhere = nullptr;
  // The count is copied inside the thread, because the record belongs to that thread; after the
  // join only its address is compared.
  size_t elsewhere_ids = 0;
  std::thread([&] {
    const auto& record = core_->RetrieveAllEmbeddings();
    elsewhere = &record;
    elsewhere_ids = record.ids.size();
  }).join();
  EXPECT_NE(elsewhere, &second);
  EXPECT_EQ(elsewhere_ids, 3u);
  // The read on the other thread did not refill this thread's record.
  EXPECT_TRUE(second.ids.empty());
}

TEST_F(ItemReadsTest, CentroidMetadataRecordsRoundTripSealed) {
  // A name that was never stored gives an empty buffer in its place, not an error or a shorter
  // result.
  EXPECT_EQ(core_->GetCentroidMetadata({"never"}), std::vector<std::vector<uint8_t>>{{}});
  const std::vector<std::vector<uint8_t>> buffers = {{1, 2, 3, 0, 255}, {}};
  core_->PushCentroidMetadata({"color", "size.cm"}, buffers);
  // Results follow the order of the names asked for. A stored empty buffer and a missing name both
  // read back as empty, so a caller cannot tell them apart.
  EXPECT_EQ(core_->GetCentroidMetadata({"size.cm", "missing", "color"}),
            (std::vector<std::vector<uint8_t>>{{}, {}, {1, 2, 3, 0, 255}}));
  // Stored sealed in the index store, beside the entries.
  const auto keys = velquin_encrypted_index::HashIdsToKeys({"color"}, core_->centroid_metadata_key);
  const auto stored = index_->target().BatchGetVariable(keys);
  // The five plain bytes grow by 28 when sealed, to 33.
  EXPECT_EQ(stored[0].size(), 5u + 28u);
  const std::vector<uint8_t> plain = {1, 2, 3, 0, 255};
  // std::search returns the end when the plain bytes occur nowhere in the stored ones.
  EXPECT_EQ(std::search(stored[0].begin(), stored[0].end(), plain.begin(), plain.end()),
            stored[0].end());
  // Pushing under an existing name replaces the old buffer.
  core_->PushCentroidMetadata({"color"}, {{9}});
  EXPECT_EQ(core_->GetCentroidMetadata({"color"}), std::vector<std::vector<uint8_t>>{{9}});
  // Names and buffers are paired by position, so two names with one buffer are refused.
  EXPECT_THROW(core_->PushCentroidMetadata({"a", "b"}, {{1}}), std::invalid_argument);
}

}  // namespace
}  // namespace velquin_test
