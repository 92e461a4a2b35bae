// TrainIndex on the memory store: thresholds, the number of lists, versions,
// refusals and what a rebuild leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"
#include "index/failing_keystore.h"
#include "index/forwarding_keystore.h"
#include "index/index_state.h"
#include "index/index_test_support.h"

namespace velquin_index_test {
namespace {

using velquin::EncryptedIndexTestPeer;
using velquin::IndexIVFFlat;
using velquin::QueryParams;
using velquin::TrainingConfig;
using velquin_encrypted_index::QueryResults;

constexpr uint64_t kDimension = 8;

// Tests share one numbering: row i of data_ is stored as "item" followed by i, and belongs to
// cluster i % 16. Expected ids and colours are derived from the row number alone.
class TrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = UniqueName("train");
    index_ = std::make_unique<EncryptedIndex>(
        name, key_.bytes, IndexIVFFlat(kDimension),
        ParamsFor(name, key_.bytes, DBConfig(velquin::MEMORY), kDimension), log_.logger(),
        nullptr);
  }

  // Upserts items [first, first + count) of the shared data in batches.
  void Fill(uint64_t first, uint64_t count) {
    // Fill(0, 12000) sends batches of 5000, 5000 and 2000. The range must stay within the 20000
    // rows of data_.
    for (uint64_t at = first; at < first + count; at += 5000) {
      const uint64_t n = std::min<uint64_t>(5000, first + count - at);
      DenseMatrix<float> batch = RowsOf(data_, at, n);
      index_->Upsert(Ids("item", at, n), batch, {}, {});
    }
  }

  // Reads the version from the serialized state instead of a live member, so the tests check what
  // the encoded form carries.
  uint32_t StoredVersion() {
    return velquin::index_state::DecodeIndexState(
               EncryptedIndexTestPeer::SerializeIndexState(*index_))
        .quantizer_version;
  }

  // Queries row `row` of the data under `filter` and expects exactly one match,
  // the item of that row.
  void ExpectOnlyMatch(uint64_t row, const char* filter) {
    QueryParams params;
    // top_k is above one on purpose: a single hit then shows that the filter excluded the other
    // items, not that the result was cut off. Eight probes cover every list in the tests that call
    // this, which train with 8 lists.
    params.top_k = 3;
    params.n_probes = 8;
    params.filters = filter;
    const QueryResults results = index_->Query(RowsOf(data_, row, 1), params);
    // This assertion leaves only the helper, before the id of an empty row is read; the calling
    // test goes on.
    ASSERT_EQ(results.counts[0], 1u) << filter;
    EXPECT_EQ(*results.ids.row(0), "item" + std::to_string(row)) << filter;
  }

  // With n_lists left at 0 the index picks the number itself, as the test of automatic lists shows
  // with 8 lists for 10000 vectors.
  static TrainingConfig Quick(uint64_t n_lists = 0) {
    TrainingConfig config;
    config.n_lists = n_lists;
    config.max_iters = 5;
    return config;
  }

  TestKey key_;
  LogCapture log_;
  // Declared after log_ so that it is destroyed first; it keeps a raw pointer to that logger.
  std::unique_ptr<EncryptedIndex> index_;
  const DenseMatrix<float> data_ = ClusteredVectors(20000, kDimension, 16, 3);
};

TEST_F(TrainingTest, BelowTenThousandEntriesOnlyWarns) {
  // One entry short of the threshold. Training then returns normally, leaving a warning and the
  // single untrained list, so callers get no exception to catch.
  Fill(0, 9999);
  index_->TrainIndex(Quick());
  EXPECT_TRUE(log_.Contains("[WARNING] Not enough vectors to train. At least 10000 vectors are required."));
  EXPECT_FALSE(index_->is_trained());
  EXPECT_EQ(index_->index_config()->n_lists(), 1u);
}

TEST_F(TrainingTest, AutomaticListsVersionsAndRetraining) {
  // Exactly 10000 entries are enough, so the threshold is inclusive.
  Fill(0, 10000);
  index_->TrainIndex(Quick());
  EXPECT_TRUE(log_.Contains("Calculated n_lists: 8 for 10000 vectors"));
  EXPECT_TRUE(log_.Contains("No new embeddings detected. Re-quantizing existing embeddings without reloading..."));
  EXPECT_TRUE(index_->is_trained());
  EXPECT_EQ(index_->index_config()->n_lists(), 8u);
  EXPECT_EQ(StoredVersion(), 1u);
  // The core parameters must follow the new lists: ParamsFor started vocab_size at 1, and training
  // raises it to 8.
  EXPECT_EQ(EncryptedIndexTestPeer::Core(*index_).vocab_size, 8u);

  // Deleted items and re-upserts count until the next rebuild.
  index_->Delete(Ids("item", 0, 100));
  DenseMatrix<float> again = RowsOf(data_, 200, 10);
  index_->Upsert(Ids("item", 200, 10), again, {}, {});
  // The counter tracks entries written, not items present: 10000 + 10 re-upserts = 10010, with
  // nothing taken off for the 100 deletes.
  EXPECT_EQ(index_->GetNumVectors(), 10010u);

  index_->TrainIndex(Quick());
  EXPECT_TRUE(log_.Contains("Retraining IVFFLAT index..."));
  EXPECT_EQ(StoredVersion(), 2u);
  // The rebuild recounts from the stored rows. The 100 deleted items are gone and the ten
  // re-upserted ones count once, so 10000 - 100 = 9900 remain.
  EXPECT_EQ(index_->GetNumVectors(), 9900u);
}

TEST_F(TrainingTest, TooManyListsAreRefusedAndLeaveTheIndexAsItWas) {
  Fill(0, 10000);
  try {
    // 6000 lists would need 2 * 6000 = 12000 embeddings, more than the 10000 stored.
    index_->TrainIndex(Quick(6000));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Number of embeddings is less than the 2 * n_lists. Please ingest more data "
                 "before training.");
  }
  // The refusal has to come before any state changes, or the index would claim lists that hold no
  // entries.
  EXPECT_FALSE(index_->is_trained());
  EXPECT_EQ(index_->index_config()->n_lists(), 1u);

  // A later training goes through.
  index_->TrainIndex(Quick(4));
  EXPECT_TRUE(index_->is_trained());
  EXPECT_EQ(index_->index_config()->n_lists(), 4u);
}

TEST_F(TrainingTest, TooFewStoredItemsAreRefusedThoughTheCountersReachTheThreshold) {
  Fill(0, 10000);
  index_->Delete(Ids("item", 0, 9500));  // 500 rows left, 10,000 entries counted
  // The entry counter passes the first threshold, so this is not the case that merely warns; the
  // shortage shows up in the stored rows and is thrown as an exception.
  EXPECT_THROW(index_->TrainIndex(Quick()), std::invalid_argument);
  EXPECT_FALSE(index_->is_trained());
}

TEST_F(TrainingTest, TrainedIndexTakesNewItemsIntoTheirNearestList) {
  Fill(0, 12000);
  index_->TrainIndex(Quick(16));
  Fill(12000, 2000);
  // One probe searches a single list, so an item filed anywhere but in the list nearest to its
  // vector would be missed. All 2000 late items must be found this way.
  EXPECT_EQ(FoundByOwnVector(*index_, data_, 12000, 2000, 1), 2000u);
}

TEST_F(TrainingTest, ASecondTrainingRepairsAFailedOne) {
  Fill(0, 10000);
  // Core returns a reference into the index, so assigning index_store swaps the store under the
  // live object. real_store keeps the original alive until it is put back.
  auto& core = EncryptedIndexTestPeer::Core(*index_);
  const auto real_store = core.index_store;
  core.index_store = std::make_shared<FailingWrites>(real_store);  // the rebuild's entries fail
  EXPECT_THROW(index_->TrainIndex(Quick(8)), std::runtime_error);
  core.index_store = real_store;

  index_->TrainIndex(Quick(8));
  // The failed run already used up version 1, so the repair is stored as version 2.
  EXPECT_EQ(StoredVersion(), 2u);
  // Whatever the failed run left behind must not be counted twice, and with all 8 lists probed
  // each sampled item must still be found.
  EXPECT_EQ(index_->GetNumVectors(), 10000u);
  EXPECT_EQ(FoundByOwnVector(*index_, data_, 0, 1000, 8), 1000u);
}

TEST_F(TrainingTest, AnInterruptedTrainingRefusesQueriesAndUpsertsUntilATrainingRepairsIt) {
  Fill(0, 10000);
  auto& core = EncryptedIndexTestPeer::Core(*index_);
  const auto real_store = core.index_store;
  core.index_store = std::make_shared<FailingWrites>(real_store);  // the rebuild's entries fail
  EXPECT_THROW(index_->TrainIndex(Quick(8)), std::runtime_error);
  core.index_store = real_store;

  QueryParams params;
  params.top_k = 1;
  params.n_probes = 1;
  // Returns an empty string when the call does not throw, which then fails the comparison with the
  // expected message. Exceptions other than runtime_error pass through and fail the test.
  const auto error_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error_of([&] { index_->Query(RowsOf(data_, 0, 1), params); }),
            velquin::kIndexRebuildingMessage);
  DenseMatrix<float> more = RowsOf(data_, 10000, 1);
  EXPECT_EQ(error_of([&] { index_->Upsert(Ids("item", 10000, 1), more, {}, {}); }),
            velquin::kIndexRebuildingMessage);
  // Reads by id and deletes go on; 5 items are too few for 8 new lists.
  EXPECT_EQ(index_->Get(Ids("item", 0, 5), {}).size(), 5u);
  // Leaves items 0 to 4. New lists would need at least 2 * 8 = 16 embeddings.
  index_->Delete(Ids("item", 5, 9995));

  // With so few rows training would normally be refused, but the interrupted run has already
  // stored its lists. Reusing them lets the index recover instead of staying locked against
  // queries and upserts.
  index_->TrainIndex(Quick(8));
  EXPECT_TRUE(log_.Contains("Too few items to train new lists; rebuilding the entries under the "
                            "stored ones"));
  EXPECT_EQ(StoredVersion(), 2u);
  EXPECT_EQ(index_->GetNumVectors(), 5u);
  // The same one-probe parameters that were refused above now work, so the rebuilt entries sit in
  // the lists their own vectors lead to.
  const QueryResults results = index_->Query(RowsOf(data_, 0, 5), params);
  for (uint64_t q = 0; q < 5; ++q) {
    EXPECT_EQ(results.counts[q], 1u);
    EXPECT_EQ(*results.ids.row(q), "item" + std::to_string(q));
  }
}

// Items of clusters 0-7 are red, of clusters 8-15 blue; training puts the
// clusters into lists, so only some lists hold red items.
std::string ColourOf(uint64_t i) { return i % 16 < 8 ? R"({"color":"red"})" : R"({"color":"blue"})"; }

TEST_F(TrainingTest, SummariesLetQueriesSkipListsThatCannotMatch) {
  for (uint64_t at = 0; at < 12000; at += 6000) {
    DenseMatrix<float> batch = RowsOf(data_, at, 6000);
    std::vector<std::string> metadata;
    // The colour follows the absolute row number, not the position in the batch, so it agrees with
    // the cluster formula in both batches.
    for (uint64_t i = at; i < at + 6000; ++i) metadata.push_back(ColourOf(i));
    index_->Upsert(Ids("item", at, 6000), batch, {}, metadata);
  }
  index_->TrainIndex(Quick(16));
  ASSERT_TRUE(index_->is_trained());

  velquin::PreFilterResult all = EncryptedIndexTestPeer::PreFiltering(*index_, "");
  EXPECT_TRUE(log_.Contains("No filters, returning all 16 centroids"));
  EXPECT_EQ(all.centroid_ids.size(), 16u);
  // This filter also keeps all 16 lists, but by another path than the empty one, as the different
  // log line shows.
  all = EncryptedIndexTestPeer::PreFiltering(*index_, R"({"$nor":[{"color":"red"}]})");
  EXPECT_TRUE(log_.Contains("Client metadata buffers are empty, returning all 16 centroids"));
  EXPECT_EQ(all.centroid_ids.size(), 16u);

  const velquin::PreFilterResult red = EncryptedIndexTestPeer::PreFiltering(*index_, R"({"color":"red"})");
  EXPECT_GE(red.centroid_ids.size(), 1u);
  // The exact number is left open, because training need not give each of the 16 clusters a list
  // of its own. Some lists must remain and some must be dropped.
  EXPECT_LT(red.centroid_ids.size(), 16u);
  ASSERT_EQ(red.quantizers.coarse.size(), 1u);
  EXPECT_EQ(red.quantizers.coarse[0].num_centroids, static_cast<int32_t>(red.centroid_ids.size()));
  const auto& full = EncryptedIndexTestPeer::QuantizersOf(*index_).coarse[0].centroids;
  // The reduced quantizer is renumbered: its row p is the centroid of list centroid_ids[p] in the
  // full one. If the two orders drifted apart, a probe would open the wrong list.
  for (size_t p = 0; p < red.centroid_ids.size(); ++p) {
    EXPECT_EQ(std::vector<float>(red.quantizers.coarse[0].centroids.row(p),
                                 red.quantizers.coarse[0].centroids.row(p) + kDimension),
              std::vector<float>(full.row(red.centroid_ids[p]), full.row(red.centroid_ids[p]) + kDimension));
  }

  // Blue queries filtered to red find the nearest red items.
  const DenseMatrix<float> queries = RowsOf(data_, 8, 8);  // clusters 8-15
  QueryParams params;
  params.top_k = 5;
  // Enough probes for every list that can survive the filter, so the search is exhaustive and must
  // agree with brute force. A list wrongly skipped would show as a missing neighbour.
  params.n_probes = 16;
  params.include = {1};
  params.filters = R"({"color":"red"})";
  const QueryResults results = index_->Query(queries, params);
  // One flag for each of the 12000 stored rows. The reference search gets the same rows, since
  // data_ also holds 8000 that were never upserted.
  std::vector<bool> reds(12000);
  for (uint64_t i = 0; i < 12000; ++i) reds[i] = i % 16 < 8;
  for (uint64_t q = 0; q < queries.rows; ++q) {
    ASSERT_EQ(results.counts[q], 5u);
    // Sets compare which items were found and leave their order open.
    std::set<std::string> got, want;
    for (uint32_t s = 0; s < 5; ++s) {
      got.insert(*(results.ids.row(q) + s));
      EXPECT_EQ(results.metadata[q][s], R"({"color":"red"})");
    }
    for (uint64_t i : BruteForce(RowsOf(data_, 0, 12000), queries.row(q), 5, &reds)) {
      want.insert("item" + std::to_string(i));
    }
    EXPECT_EQ(got, want);
  }

  // A field no item carries rules every list out.
  params.filters = R"({"size":3})";
  // With no list left to search, the query still succeeds and reports zero matches for each row.
  const QueryResults none = index_->Query(queries, params);
  EXPECT_TRUE(log_.Contains("Pre-filtered to 0 centroids."));
  for (uint32_t count : none.counts) EXPECT_EQ(count, 0u);
}

TEST_F(TrainingTest, TrainedUpsertsFoldMetadataIntoSummaries) {
  Fill(0, 10000);
  index_->TrainIndex(Quick(8));
  DenseMatrix<float> batch = RowsOf(data_, 10000, 3);
  // Empty text, an empty object and an empty array are all accepted, yet none has a field to add
  // to a summary.
  index_->Upsert(Ids("item", 10000, 3), batch, {}, {"", "{}", "[]"});
  EXPECT_TRUE(log_.Contains("No valid metadata found to update, skipping metadata update"));

  batch = RowsOf(data_, 10003, 1);
  index_->Upsert(Ids("item", 10003, 1), batch, {}, {R"({"shade":"green"})"});
  // Fill stored no metadata, so this match depends on the upsert itself having updated the summary
  // of its list, with no retraining between.
  ExpectOnlyMatch(10003, R"({"shade":"green"})");
}

// Hands back damaged sealed values for every variable-length read of the
// index store, which is where the summaries live.
class DamagedSummaries : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& k) override {
    // Returns one value per key, so the number of results is right and the failure comes from
    // their content.
    return std::vector<std::vector<uint8_t>>(k.size(), std::vector<uint8_t>(48, 0x5a));
  }
};

TEST_F(TrainingTest, AFailedSummaryUpdateStoresNoItem) {
  Fill(0, 10000);
  index_->TrainIndex(Quick(8));
  auto& core = EncryptedIndexTestPeer::Core(*index_);
  const auto real_store = core.index_store;
  core.index_store = std::make_shared<DamagedSummaries>(real_store);
  DenseMatrix<float> batch = RowsOf(data_, 10000, 2);
  try {
    // Just the first item has metadata. The second must be rejected with it, since the batch is
    // stored as a whole or not at all.
    index_->Upsert(Ids("item", 10000, 2), batch, {}, {R"({"shade":"plum"})", ""});
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // underlying cause open.
    EXPECT_EQ(std::string(e.what()).rfind("Error ingesting: Error updating metadata: ", 0), 0u)
        << e.what();
  }
  // The real store has to be back before the checks below, which ask what was actually kept.
  core.index_store = real_store;
  // Neither item nor counter: nothing a filtered query could miss.
  EXPECT_TRUE(index_->Get(Ids("item", 10000, 2), {}).empty());
  EXPECT_EQ(index_->GetNumVectors(), 10000u);

  batch = RowsOf(data_, 10000, 2);
  index_->Upsert(Ids("item", 10000, 2), batch, {}, {R"({"shade":"plum"})", ""});
  // The same ids go in on the second try, so the failed attempt left nothing that blocks or
  // duplicates them.
  ExpectOnlyMatch(10000, R"({"shade":"plum"})");
}

TEST_F(TrainingTest, UnreadableMetadataIsRefusedAndNothingIsStored) {
  Fill(0, 10000);
  index_->TrainIndex(Quick(8));
  // The largest double is about 1.8e308, so 1e400 overflows with either sign. Text of blanks alone
  // is a parse error, whereas the empty string means no metadata and is accepted.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {R"({"n":1e400})", "number overflow"},  // no double holds it
      {R"({"a":1} // note)", "parse error"},   // comments are not JSON
      {"{oops", "parse error"},
      {R"({"n":-1e400})", "number overflow"},
      {"  \n", "parse error"},
  };
  const std::vector<std::string> ids = Ids("item", 10000, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DenseMatrix<float> batch = RowsOf(data_, 10000, 2);
    try {
      // The readable metadata comes first, so the checks below also prove that a good item is not
      // stored ahead of a bad one.
      index_->Upsert(ids, batch, {}, {R"({"shade":"teal"})", c.text});
      // ADD_FAILURE records the problem and carries on, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // The number is the position in the batch: item 1 is the second entry, whose id is
      // "item10001".
      EXPECT_EQ(what.rfind("Metadata of item 1 cannot be read: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
      // The message must name the kind of error without repeating the metadata value, which would
      // otherwise reach whoever reads the error.
      EXPECT_EQ(what.find("1e400"), std::string::npos) << what;
    }
    EXPECT_TRUE(index_->Get(ids, {}).empty());
    EXPECT_EQ(index_->GetNumVectors(), 10000u);
  }
  DenseMatrix<float> batch = RowsOf(data_, 10000, 2);
  index_->Upsert(ids, batch, {}, {R"({"shade":"teal"})", ""});
  // Exactly one match after five refused attempts with the same "teal" value shows that none of
  // them left an entry behind.
  ExpectOnlyMatch(10000, R"({"shade":"teal"})");
}

}  // namespace
}  // namespace velquin_index_test
