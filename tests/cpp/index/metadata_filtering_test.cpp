// Metadata filters through an index on the memory store, before and after
// training: stored texts that filters cannot read, empty keys, deep filters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ingest_batch.h"
#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"
#include "index/index_test_support.h"

namespace velquin_index_test {
namespace {

using velquin::EncryptedIndexTestPeer;
using velquin::QueryParams;
using velquin::TrainingConfig;
using velquin_encrypted_index::IngestBatch;

constexpr uint64_t kDimension = 8;
// Used both as the number of lists to train and as the number to probe, so a filtered result never
// misses an item because its list was left unprobed.
constexpr uint64_t kLists = 8;

// Each test starts with its own index in the memory store. Rows 0 to 9999 of data_ go in without
// metadata, and the rows from 10000 on are left for the items a test labels, so that a test can
// query by an item's own vector.
class MetadataFilteringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = UniqueName("filtering");
    index_ = std::make_unique<EncryptedIndex>(
        name, key_.bytes, velquin::IndexIVFFlat(kDimension),
        ParamsFor(name, key_.bytes, DBConfig(velquin::MEMORY), kDimension), log_.logger(),
        nullptr);
  }

  // Enough items without metadata for a training.
  void FillUnlabelled() {
    for (uint64_t at = 0; at < 10000; at += 5000) {
      DenseMatrix<float> batch = RowsOf(data_, at, 5000);
      index_->Upsert(Ids("item", at, 5000), batch, {}, {});
    }
  }

  void Train() {
    TrainingConfig config;
    config.n_lists = kLists;
    config.max_iters = 5;
    index_->TrainIndex(config);
    ASSERT_TRUE(index_->is_trained());
  }

  // The ids a query of row `row` finds under `filter`, every list probed.
  std::set<std::string> Found(uint64_t row, const std::string& filter) {
    QueryParams params;
    params.top_k = 10;
    params.n_probes = kLists;
    params.filters = filter;
    const auto results = index_->Query(RowsOf(data_, row, 1), params);
    std::set<std::string> ids;
    for (uint32_t s = 0; s < results.counts[0]; ++s) ids.insert(*(results.ids.row(0) + s));
    return ids;
  }

  TestKey key_;
  LogCapture log_;
  // Declared after log_, so it is destroyed first, while the logger it was given still exists.
  std::unique_ptr<EncryptedIndex> index_;
  const DenseMatrix<float> data_ = ClusteredVectors(10100, kDimension, 16, 5);
};

TEST_F(MetadataFilteringTest, StoredTextsFiltersCannotReadMatchNothingAndAreNotQuoted) {
  FillUnlabelled();
  DenseMatrix<float> reds = RowsOf(data_, 10000, 2);
  index_->Upsert({"red0", "red1"}, reds, {}, {R"({"tag":"red"})", R"({"tag":"red"})"});
  // Texts an older build let through, written past the upsert's refusal.
  const std::string marker = "078-05-1120";
  IngestBatch old;
  old.input_tokens = {0, 0};
  old.ids = {"old0", "old1"};
  old.payloads = DenseMatrix<uint8_t>(2, kDimension * sizeof(float));
  // Copies rows 10002 and 10003 in one go: 2 rows of 8 floats, 64 bytes. old0 and old1 thus sit
  // exactly where the queries below look, so if they stay out of the results it is the filter that
  // kept them out, not the distance.
  std::memcpy(old.payloads.data.data(), data_.row(10002), old.payloads.data.size());
  // Both texts hold a matching red tag before the part that breaks them, so a reader that kept
  // what it had parsed so far would let them through. The first breaks in an overlong number, the
  // second in a high surrogate with no partner. The marker sits in both, so that quoting either
  // one shows.
  old.metadata = {R"({"tag":"red","n":1)" + std::string(400, '0') + marker + "}",
                  R"({"tag":"red","s":")" + marker + R"(\ud800"})"};
  EncryptedIndexTestPeer::Core(*index_).AddItems(old);

  const std::string warning = "candidates cannot be read and matches no filter";
  const std::set<std::string> expected = {"red0", "red1"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(Found(10002, R"({"tag":"red"})"), expected);
  EXPECT_EQ(log_.CountOf(warning), 1u);
  const std::set<std::string> not_blue_untrained = Found(10003, R"({"$not":{"tag":"blue"}})");
  EXPECT_EQ(not_blue_untrained.count("old0") + not_blue_untrained.count("old1"), 0u);
  EXPECT_EQ(log_.CountOf(warning), 2u) << "one line per query";

  Train();  // the rebuild summarises every stored text it can read
  EXPECT_EQ(log_.CountOf("[WARNING] Skipping invalid JSON metadata at index "), 2u);
  EXPECT_EQ(Found(10002, R"({"tag":"red"})"), expected);
  // A negation rules no list out, so the old items are candidates again
  // (the query before may or may not have probed their list).
  const size_t before = log_.CountOf(warning);
  const std::set<std::string> not_blue = Found(10003, R"({"$not":{"tag":"blue"}})");
  EXPECT_EQ(not_blue.count("old0") + not_blue.count("old1"), 0u);
  EXPECT_EQ(log_.CountOf(warning), before + 1);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(index_->Get({"old0", "old1"}, {}).size(), 2u) << "still stored";
  EXPECT_EQ(log_.Text().find(marker), std::string::npos) << log_.Text();
  EXPECT_EQ(err.find(marker), std::string::npos) << err;
}

TEST_F(MetadataFilteringTest, EmptyKeysAreFoundAtEveryLevelBeforeAndAfterTraining) {
  FillUnlabelled();
  // A dot separates keys, and an empty piece stands for an empty key: ".x" is the key "" and then
  // "x", while "a.." is "a" and then two empty keys. The values differ, so each filter must find
  // its own item alone.
  const struct {
    const char* metadata;
    const char* filter;
  } cases[] = {
      {R"({"": {"x": 1}})", R"({".x": 1})"},
      {R"({"": 2})", R"({"": 2})"},
      {R"({"": {"": 3}})", R"({".": 3})"},
      {R"({"a": {"": {"": 4}}})", R"({"a..": 4})"},
  };
  std::vector<std::string> ids, metadata;
  for (const auto& c : cases) {
    ids.push_back("empty" + std::to_string(ids.size()));
    metadata.push_back(c.metadata);
  }
  DenseMatrix<float> batch = RowsOf(data_, 10000, ids.size());
  index_->Upsert(ids, batch, {}, metadata);
  for (bool trained : {false, true}) {
    if (trained) Train();
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(Found(10000 + i, cases[i].filter), std::set<std::string>{ids[i]})
          << cases[i].filter << (trained ? " trained" : " untrained");
    }
  }
}

TEST_F(MetadataFilteringTest, DeepFiltersAreRefusedAsInvalid) {
  FillUnlabelled();
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += R"({"$not":)";
  // The braces balance, 20000 closing ones for the 20000 opened above, so the text is well-formed
  // and its depth is the only ground for refusing it.
  deep += R"({"a":{"$eq":1}})" + std::string(20000, '}');
  for (bool trained : {false, true}) {
    if (trained) Train();
    QueryParams params;
    params.filters = deep;
    testing::internal::CaptureStderr();
    try {
      index_->Query(RowsOf(data_, 0, 1), params);
      // Does not return from the test, as FAIL would, so the stderr capture is still ended below
      // before the next round starts another.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "The filters argument is nested deeper than 256 levels.");
    }
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace velquin_index_test
