// The whole index on each location: end to end against a brute-force
// reference, and several objects on one stored index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/row_codec.h"
#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"
#include "index/forwarding_keystore.h"
#include "index/index_state_generated.h"
#include "index/index_test_support.h"

namespace velquin_index_test {
namespace {

using velquin::EncryptedIndexTestPeer;
using velquin::IndexIVFFlat;
using velquin::kIndexDeletedMessage;
using velquin::kIndexRebuildingMessage;
using velquin::QueryParams;
using velquin::TrainingConfig;
using velquin_encrypted_index::QueryResults;

// One table serves all the tests here, so indexes are kept apart by their UniqueName alone.
constexpr const char* kTable = "velquin_index_tests";
using Call = HookedKeystore::Call;
using When = HookedKeystore::When;
using namespace std::chrono_literals;

// The text of the std::runtime_error `call` throws; empty when it returns.
std::string ErrorOf(const std::function<void()>& call) {
  // Catches std::runtime_error and nothing else. A std::invalid_argument is a logic error and
  // passes through to the test, so it cannot be mistaken for a refusal.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Puts a hooked store in place of one of a core's stores.
void Hook(std::shared_ptr<Keystore>& store, Call call, When when, std::function<void()> hook) {
  // The wrapper holds the former store and is then put in its place. Hooking twice nests the
  // wrappers, so a test that wants the plain store back has to copy the pointer first.
  store = std::make_shared<HookedKeystore>(store, call, when, std::move(hook));
}
void Hook(std::unique_ptr<Keystore>& store, Call call, When when, std::function<void()> hook) {
  // A unique_ptr cannot be copied beforehand, so ownership moves into the wrapper and the plain
  // store lives as long as the hook does.
  store = std::make_unique<HookedKeystore>(std::shared_ptr<Keystore>(std::move(store)), call, when,
                                           std::move(hook));
}

// The parameter picks the store, so one test body runs against each location it is instantiated
// for.
class IndexStoreTest : public ::testing::TestWithParam<Store> {
 protected:
  // Errors are swallowed per index, so one that a test has already deleted, or that fails to
  // delete, does not keep the rest from being removed.
  void TearDown() override {
    for (auto& index : cleanup_) {
      try {
        if (index && !index->index_name().empty()) index->DeleteIndex();
      } catch (...) {
      }
    }
  }

  // The result of LocationOf is dereferenced without a test, which is why each test begins with
  // VELQUIN_REQUIRE_STORE.
  DBConfig Location() { return *LocationOf(GetParam(), kTable); }

  // A given config replaces the plain one entirely, and dimension then reaches only ParamsFor.
  // Callers that pass both have to keep the two dimensions equal.
  std::unique_ptr<EncryptedIndex> Create(const std::string& name, uint64_t dimension,
                                         LogCapture& log,
                                         std::optional<uint64_t> cache = std::nullopt,
                                         const IndexIVFFlat* config = nullptr) {
    const IndexIVFFlat plain(dimension);
    return std::make_unique<EncryptedIndex>(name, key_.bytes, config ? *config : plain,
                                            ParamsFor(name, key_.bytes, Location(), dimension, cache),
                                            log.logger(), nullptr);
  }

  // Passes no config and dimension 0: what the index looks like has to come from its stored state,
  // not from the caller.
  std::unique_ptr<EncryptedIndex> Open(const std::string& name, LogCapture& log,
                                       std::optional<uint64_t> cache = std::nullopt) {
    return std::make_unique<EncryptedIndex>(name, key_.bytes,
                                            ParamsFor(name, key_.bytes, Location(), 0, cache),
                                            log.logger(), nullptr);
  }

  // Deletes the stored index when the test ends, whatever happened.
  EncryptedIndex* Track(std::unique_ptr<EncryptedIndex> index) {
    // The returned pointer stays good while more indexes are tracked, because a growing vector
    // moves the unique_ptrs and not the objects they own.
    cleanup_.push_back(std::move(index));
    return cleanup_.back().get();
  }

  // A logger that outlives the indexes the test tracks.
  LogCapture& NewLog() {
    logs_.push_back(std::make_unique<LogCapture>());
    return *logs_.back();
  }

  TestKey key_;
  // Members are destroyed in reverse order, so cleanup_ has to stay below logs_. Swapping them
  // would leave indexes with a logger that is already gone.
  std::vector<std::unique_ptr<LogCapture>> logs_;
  std::vector<std::unique_ptr<EncryptedIndex>> cleanup_;
};

QueryParams Params(uint64_t top_k, uint64_t n_probes, std::string filters = "",
                   bool greedy = false) {
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.include = {0, 1};
  params.filters = std::move(filters);
  params.greedy = greedy;
  return params;
}

// Each query's ids, in rank order.
std::vector<std::vector<std::string>> Ranked(const QueryResults& results) {
  // Gives one entry per query even when a query found nothing, so callers can index by query
  // number.
  std::vector<std::vector<std::string>> all(results.num_queries);
  for (uint64_t q = 0; q < results.num_queries; ++q) {
    // Only the first counts[q] slots of a row are results; a row may be wider than what its query
    // found.
    for (uint32_t s = 0; s < results.counts[q]; ++s) all[q].push_back(*(results.ids.row(q) + s));
  }
  return all;
}

// Fraction of the reference neighbours found (recall@k over all queries).
double Recall(const QueryResults& results, const DenseMatrix<float>& data,
              const DenseMatrix<float>& queries, uint64_t k, const std::vector<bool>* allowed = nullptr) {
  // Hits are pooled over all queries before dividing. With 100 queries and 10 neighbours each,
  // 1000 are wanted, so a recall of 0.95 allows 50 misses. When nothing is wanted, the answer is
  // 1.
  uint64_t found = 0, wanted = 0;
  const auto ranked = Ranked(results);
  for (uint64_t q = 0; q < queries.rows; ++q) {
    // As a set, an id that was returned twice counts as one hit at most.
    const std::set<std::string> got(ranked[q].begin(), ranked[q].end());
    for (uint64_t i : BruteForce(data, queries.row(q), k, allowed)) {
      ++wanted;
      found += got.count("item" + std::to_string(i));
    }
  }
  return wanted == 0 ? 1.0 : static_cast<double>(found) / wanted;
}

// Exact up to ties: every result lies no further than the reference's k-th
// neighbour, and there are as many results as reference neighbours.
void ExpectExact(const QueryResults& results, const DenseMatrix<float>& data,
                 const DenseMatrix<float>& queries, uint64_t k,
                 const std::vector<bool>* allowed = nullptr) {
  const auto ranked = Ranked(results);
  for (uint64_t q = 0; q < queries.rows; ++q) {
    const std::vector<uint64_t> reference = BruteForce(data, queries.row(q), k, allowed);
    // Ends this helper only, not the calling test. The next line takes the last reference
    // neighbour, so each query needs at least one allowed item.
    ASSERT_EQ(ranked[q].size(), reference.size()) << "query " << q;
    const double kth = SquaredDistance(data.row(reference.back()), queries.row(q), data.cols);
    for (const std::string& id : ranked[q]) {
      // The number behind "item" is used as a row of data, so the caller must have stored row i
      // under the id item<i>.
      ASSERT_EQ(id.rfind("item", 0), 0u) << id;
      const uint64_t i = std::stoull(id.substr(4));
      if (allowed) {
        EXPECT_TRUE((*allowed)[i]) << id;
      }
      // The relative slack covers float rounding. The absolute part matters when the k-th distance
      // is 0, as for a probe that equals a stored row with k = 1, where a relative margin alone
      // would be nothing.
      EXPECT_LE(SquaredDistance(data.row(i), queries.row(q), data.cols), kth * (1 + 1e-5) + 1e-9)
          << "query " << q << " " << id;
    }
  }
}

// Item i lies in cluster i % 32; its group is independent of the cluster.
uint64_t Group(uint64_t i) { return (i / 32) % 4; }
std::string GroupOf(uint64_t i) {
  // Item 70 is in cluster 70 % 32 = 6 and in group (70 / 32) % 4 = 2, with tag 70 % 3 = 1, which
  // gives {"group":2,"tag":"t1"}. A group takes 32 items in a row, one of each cluster.
  return R"({"group":)" + std::to_string(Group(i)) + R"(,"tag":"t)" + std::to_string(i % 3) + "\"}";
}

TEST_P(IndexStoreTest, TwentyThousandItemsEndToEnd) {
  VELQUIN_REQUIRE_STORE(GetParam());
  constexpr uint64_t kItems = 20000, kDim = 16, kClusters = 32, kQueries = 100, kTop = 10;
  LogCapture& log = NewLog();
  EncryptedIndex* index = Track(Create(UniqueName("e2e"), kDim, log));

  const DenseMatrix<float> data = ClusteredVectors(kItems, kDim, kClusters, 11);
  for (uint64_t at = 0; at < kItems; at += 10000) {
    // A copy goes into the upsert, so data stays the untouched reference whatever happens to the
    // batch.
    DenseMatrix<float> batch = RowsOf(data, at, 10000);
    std::vector<std::string> metadata;
    for (uint64_t i = at; i < at + 10000; ++i) metadata.push_back(GroupOf(i));
    index->Upsert(Ids("item", at, 10000), batch, {}, metadata);
  }
  EXPECT_EQ(index->GetNumVectors(), kItems);

  // Queries near stored items, so every one has a crowd of close neighbours.
  DenseMatrix<float> queries = RowsOf(data, 0, kQueries);
  // Shifting each of the 16 coordinates by 0.01 puts a query at a squared distance of 0.0016 from
  // its item: close, but not a copy.
  for (float& v : queries.data) v += 0.01f;
  std::vector<bool> group2(kItems);
  // Marks by row number the items that the filter text below should let through. The two have to
  // name the same group, or the reference answers another question.
  for (uint64_t i = 0; i < kItems; ++i) group2[i] = Group(i) == 2;
  const std::string filter = R"({"group":2})";

  // Before training a single probe has to be exact already, with and without the filter.
  ExpectExact(index->Query(queries, Params(kTop, 1)), data, queries, kTop);
  ExpectExact(index->Query(queries, Params(kTop, 1, filter)), data, queries, kTop, &group2);

  TrainingConfig training;
  // No n_lists is set, so training chooses it. The 16 expected below fixes that choice for 20000
  // items.
  training.max_iters = 20;
  index->TrainIndex(training);
  ASSERT_TRUE(index->is_trained());
  const uint64_t n_lists = index->index_config()->n_lists();
  EXPECT_EQ(n_lists, 16u);

  // Probing all 16 lists leaves no item out, so the results must again be exact and not merely
  // close.
  ExpectExact(index->Query(queries, Params(kTop, n_lists)), data, queries, kTop);
  ExpectExact(index->Query(queries, Params(kTop, n_lists, filter)), data, queries, kTop, &group2);
  for (bool greedy : {false, true}) {
    SCOPED_TRACE(greedy ? "greedy" : "not greedy");
    // Probes 16 / 8 = 2 lists. Neighbours in the other 14 are missed, so recall is measured here
    // in place of exactness.
    EXPECT_GE(Recall(index->Query(queries, Params(kTop, n_lists / 8, "", greedy)), data, queries, kTop),
              0.95);
    EXPECT_GE(Recall(index->Query(queries, Params(kTop, n_lists / 8, filter, greedy)), data,
                     queries, kTop, &group2),
              0.95);
  }
  // A lone query probes the same lists greedy or not.
  const DenseMatrix<float> one = RowsOf(queries, 5, 1);
  EXPECT_EQ(Ranked(index->Query(one, Params(kTop, 2, "", true))),
            Ranked(index->Query(one, Params(kTop, 2, "", false))));
  // A filter no item can meet leaves nothing to fetch.
  const QueryResults none = index->Query(queries, Params(kTop, n_lists, R"({"group":9})"));
  // A filter that matches nothing still yields a result row for each query, with a count of 0.
  EXPECT_EQ(none.num_queries, kQueries);
  for (uint32_t count : none.counts) EXPECT_EQ(count, 0u);

  // Deleted items never come back; a re-upserted id comes back once, moved.
  index->Delete(Ids("item", 0, 100));
  DenseMatrix<float> moved = RowsOf(data, 5000, 50);  // items 100..149 take these places
  // Kept apart because the upsert below receives moved itself.
  const DenseMatrix<float> moved_queries = moved;
  index->Upsert(Ids("item", 100, 50), moved, {}, {});
  const auto after = Ranked(index->Query(queries, Params(kTop, n_lists)));
  for (const auto& ids : after) {
    for (const std::string& id : ids) {
      EXPECT_FALSE(id.empty());
      // substr throws on an id shorter than 4 characters and stoull throws on an empty rest. The
      // guard keeps a bad id from ending the test with an exception.
      if (id.size() > 4) {
        EXPECT_GE(std::stoull(id.substr(4)), 100u) << id;
      }
    }
  }
  const auto moved_ranked = Ranked(index->Query(moved_queries, Params(2, n_lists)));
  for (uint64_t j = 0; j < 50; ++j) {
    const std::string id = "item" + std::to_string(100 + j);
    const std::set<std::string> ids(moved_ranked[j].begin(), moved_ranked[j].end());
    // The moved item and the one whose place it took are equally near, so their order is open and
    // a set is compared. For j = 0 the two are item100 and item5000.
    EXPECT_EQ(ids, (std::set<std::string>{id, "item" + std::to_string(5000 + j)}));
    EXPECT_EQ(std::count(moved_ranked[j].begin(), moved_ranked[j].end(), id), 1);
  }
  // The vector count follows stored rows: the 50 rewritten items add to it and the 100 deletions
  // do not lower it, giving 20050. ListIDs counts live ids, 19900, and the next training brings
  // the vector count down to that.
  EXPECT_EQ(index->GetNumVectors(), kItems + 50);
  EXPECT_EQ(index->ListIDs().size(), kItems - 100);
  index->TrainIndex(training);
  EXPECT_EQ(index->GetNumVectors(), kItems - 100);
}

TEST_P(IndexStoreTest, AFailedCreationLeavesTheNameFree) {
  VELQUIN_REQUIRE_STORE(GetParam());
  LogCapture& log = NewLog();
  const std::string name = UniqueName("failed");
  IndexIVFFlat bad(4);
  bad.metric_ = 3;
  // Metric 3 is refused, and this must happen without the name being taken. The Create below uses
  // the same name and would otherwise find it in use.
  EXPECT_THROW(Create(name, 4, log, std::nullopt, &bad), std::invalid_argument);
  EncryptedIndex* index = Track(Create(name, 4, log));
  EXPECT_EQ(index->GetNumVectors(), 0u);
}

// Derived members are destroyed before those of the base, so a_ and b_ are gone before the log
// that log_ refers to.
class SharedIndexTest : public IndexStoreTest {
 protected:
  // Two objects a_ and b_ on a new index name_ of 4 dimensions; b_ has
  // stored items 0-9 of small_.
  void OpenTwoHolders(const std::string& prefix) {
    // The order matters: b_ opens what a_ has just stored under the name. The rows are then
    // written through b_, so a_ has not seen them through a write of its own.
    name_ = UniqueName(prefix);
    a_ = Create(name_, 4, log_);
    b_ = Open(name_, log_);
    DenseMatrix<float> first = RowsOf(small_, 0, 10);
    b_->Upsert(Ids("item", 0, 10), first, {}, {});
  }

  static TrainingConfig EightLists() {
    // Fixes the number of lists at 8, so tests can probe 8 lists and know they have covered the
    // whole index.
    TrainingConfig training;
    training.max_iters = 5;
    training.n_lists = 8;
    return training;
  }

  // A new index holding the first `items` rows of `data` as item0..., trained
  // into 8 lists.
  EncryptedIndex* TrainedIndex(const std::string& name, const DenseMatrix<float>& data,
                               uint64_t items, LogCapture& log) {
    EncryptedIndex* index = Track(Create(name, data.cols, log));
    DenseMatrix<float> batch = RowsOf(data, 0, items);
    index->Upsert(Ids("item", 0, items), batch, {}, {});
    index->TrainIndex(EightLists());
    return index;
  }

  // Rows 0 to 9 are stored at the start. Rows 10 to 19 are left for a test's second write, so the
  // two sets can be told apart.
  const DenseMatrix<float> small_ = ClusteredVectors(20, 4, 2);
  LogCapture& log_ = NewLog();
  std::string name_;
  // Neither is handed to cleanup_, so a test may delete the index or reset a holder midway without
  // TearDown touching it.
  std::unique_ptr<EncryptedIndex> a_, b_;
};

TEST_P(SharedIndexTest, TheSameNameIsRefusedWhileItExists) {
  VELQUIN_REQUIRE_STORE(GetParam());
  LogCapture& log = NewLog();
  const std::string name = UniqueName("twice");
  Track(Create(name, 4, log));
  // FAIL returns from the test at once. If the second Create threw anything but a runtime_error,
  // that would escape and fail the test as well.
  try {
    Create(name, 4, log);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Index name " + name + " already exists");
  }
}

TEST_P(SharedIndexTest, ADimensionFixedElsewhereIsRespected) {
  VELQUIN_REQUIRE_STORE(GetParam());
  LogCapture& log = NewLog();
  const std::string name = UniqueName("dim");
  // Created with dimension 0, so the first upsert decides it. The second holder opens before that
  // and still knows 0 when the width becomes 8.
  EncryptedIndex* first = Track(Create(name, 0, log));
  auto second = Open(name, log);
  DenseMatrix<float> wide = ClusteredVectors(3, 8, 1);
  first->Upsert(Ids("w", 0, 3), wide, {}, {});
  DenseMatrix<float> narrow = ClusteredVectors(3, 4, 1);
  try {
    second->Upsert(Ids("n", 0, 3), narrow, {}, {});
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "The dimension of the vectors provided (4) doesn't match the index configuration (8).");
  }
  // Still the 3 wide vectors: the refused upsert stored no row. The refusal also left the second
  // holder with the dimension it had to learn.
  EXPECT_EQ(second->GetNumVectors(), 3u);
  EXPECT_EQ(second->index_config()->dimension(), 8u);
}

TEST_P(SharedIndexTest, ObjectsFollowEachOthersTraining) {
  VELQUIN_REQUIRE_STORE(GetParam());
  constexpr uint64_t kItems = 12000, kDim = 8;
  LogCapture& log_a = NewLog();
  LogCapture& log_b = NewLog();
  const std::string name = UniqueName("sync");
  EncryptedIndex* a = Track(Create(name, kDim, log_a));
  // The 500 rows beyond kItems are kept back for b's upsert after the training. Until then the
  // reference takes only the first 12000.
  const DenseMatrix<float> data = ClusteredVectors(kItems + 500, kDim, 16, 21);
  DenseMatrix<float> first = RowsOf(data, 0, kItems);
  a->Upsert(Ids("item", 0, kItems), first, {}, {});
  // b caches lists, so a stale cache would show after a's retraining.
  auto b = Open(name, log_b, 64);
  EXPECT_FALSE(b->is_trained());
  const DenseMatrix<float> probes = RowsOf(data, 0, 200);
  ExpectExact(b->Query(probes, Params(1, 1)), RowsOf(data, 0, kItems), probes, 1);

  TrainingConfig training;
  training.max_iters = 10;
  training.n_lists = 8;
  a->TrainIndex(training);
  // b was opened before the training. Its query has to pick up the new centroids and lists first,
  // and the messages below show that it did.
  ExpectExact(b->Query(probes, Params(1, 8)), RowsOf(data, 0, kItems), probes, 1);
  EXPECT_TRUE(log_b.Contains(
      "Training status changed. Local: untrained, Stored: trained. Reloading config..."));
  EXPECT_TRUE(log_b.Contains("Resized vocabulary to match n_lists: 8"));
  EXPECT_TRUE(b->is_trained());

  // b writes on the trained path; a finds the items in their lists.
  DenseMatrix<float> more = RowsOf(data, kItems, 500);
  b->Upsert(Ids("item", kItems, 500), more, {}, {});
  const DenseMatrix<float> more_probes = RowsOf(data, kItems, 500);
  // Each probe equals a stored row, so with one probed list it is found only if b put it where a
  // looks for it. That holds when both assign by the same centroids.
  ExpectExact(a->Query(more_probes, Params(1, 1)), data, more_probes, 1);

  training.n_lists = 16;
  a->TrainIndex(training);
  ExpectExact(b->Query(probes, Params(1, 16)), data, probes, 1);
  EXPECT_TRUE(log_b.Contains("Quantizer version mismatch detected. Current: 1, Stored: 2"));
  EXPECT_TRUE(log_b.Contains("Reloading quantizers due to version change..."));
  EXPECT_TRUE(log_b.Contains("Successfully reloaded quantizers with version 2"));
  EXPECT_EQ(b->index_config()->n_lists(), 16u);

  // A stale object's training still moves the version up past the stored one.
  auto c = Open(name, log_b);
  a->TrainIndex(training);
  c->TrainIndex(training);
  // c opens at version 2 and a's training makes it 3. Had c counted on from its own 2 it would
  // store 3 again, and holders could not tell the two trainings apart. The result has to be 4.
  EXPECT_EQ(velquin::EncryptedIndexTestPeer::QuantizerVersion(*c), 4u);
  ExpectExact(a->Query(probes, Params(1, 16)), data, probes, 1);
}

// Builds from before the binding of sealed values opened a stored state only
// when it named its type "IVFFLAT".
bool OpenedByBuildsBeforeBinding(EncryptedIndex& index) {
  const std::vector<uint8_t> state = EncryptedIndexTestPeer::Core(index).LoadIndexState();
  const auto* config = velquin::index_state_fb::GetIndexState(state.data())->config();
  return config->index_type()->str() == "IVFFLAT";
}

TEST_P(SharedIndexTest, BuildsBeforeTheBindingCannotOpenAnIndexCreatedNow) {
  VELQUIN_REQUIRE_STORE(GetParam());
  constexpr uint64_t kItems = 10000, kDim = 4;
  LogCapture& log = NewLog();
  const std::string name = UniqueName("bound");
  EncryptedIndex* a = Track(Create(name, kDim, log));
  EXPECT_FALSE(OpenedByBuildsBeforeBinding(*a));
  const DenseMatrix<float> data = ClusteredVectors(kItems, kDim, 8, 5);
  DenseMatrix<float> rows = RowsOf(data, 0, kItems);
  a->Upsert(Ids("item", 0, kItems), rows, {}, {});
  TrainingConfig training;
  training.max_iters = 5;
  training.n_lists = 8;
  a->TrainIndex(training);
  EXPECT_FALSE(OpenedByBuildsBeforeBinding(*a));
  // This build opens what it stored.
  auto b = Open(name, log);
  EXPECT_TRUE(b->is_trained());
  EXPECT_EQ(b->index_config()->n_lists(), 8u);

  // An index of the old sealing keeps the type those builds open.
  EncryptedIndexTestPeer::Core(*a).binding_version = 0;
  a->TrainIndex(training);
  EXPECT_TRUE(OpenedByBuildsBeforeBinding(*a));
}

TEST_P(SharedIndexTest, AHolderOfADeletedIndexIsRefusedAndANewIndexOfTheNameStartsEmpty) {
  VELQUIN_REQUIRE_STORE(GetParam());
  OpenTwoHolders("gone");
  a_->DeleteIndex();

  const struct {
    const char* what;
    std::function<void()> call;
  } attempts[] = {
      {"upsert",
       [&] {
         DenseMatrix<float> more = RowsOf(small_, 10, 10);
         b_->Upsert(Ids("item", 10, 10), more, {}, {});
       }},
      {"query", [&] { b_->Query(RowsOf(small_, 0, 1), Params(1, 1)); }},
      {"delete", [&] { b_->Delete({"item1"}); }},
      {"get", [&] { b_->Get(Ids("item", 0, 10), {}); }},
  };
  EncryptedIndex* again = nullptr;
  for (const char* phase : {"deleted", "created again"}) {
    SCOPED_TRACE(phase);
    for (const auto& attempt : attempts) {
      SCOPED_TRACE(attempt.what);
      EXPECT_EQ(ErrorOf(attempt.call), kIndexDeletedMessage);
    }
    if (!again) again = Track(Create(name_, 4, log_));
  }
  b_.reset();  // nothing of the old holder reaches the new index
  EXPECT_EQ(again->GetNumVectors(), 0u);
  EXPECT_TRUE(again->ListIDs().empty());
  EXPECT_TRUE(again->Get(Ids("item", 0, 20), {}).empty());
}

TEST_P(SharedIndexTest, AHolderOfAnIndexCreatedAgainGetsNoneOfItsItems) {
  VELQUIN_REQUIRE_STORE(GetParam());
  OpenTwoHolders("reborn");
  a_->DeleteIndex();
  EncryptedIndex* again = Track(Create(name_, 4, log_));
  DenseMatrix<float> rows = RowsOf(small_, 0, 10);
  again->Upsert(Ids("item", 0, 10), rows, {}, {});
  using velquin_encrypted_index::ItemField;
  for (const std::vector<int32_t>& include :
       {std::vector<int32_t>{}, std::vector<int32_t>{static_cast<int32_t>(ItemField::VECTOR)}}) {
    EXPECT_EQ(ErrorOf([&] { b_->Get(Ids("item", 0, 10), include); }), kIndexDeletedMessage);
  }
  EXPECT_EQ(again->Get(Ids("item", 0, 10), {}).size(), 10u);
}

// Fails the `nth` call (from 1) of the state read or the map read after it is
// armed, once, as a connection lost in that moment does.
class FailingRead : public ForwardingKeystore {
 public:
  enum class Read { kState, kMap };
  FailingRead(std::shared_ptr<Keystore> target, Read read, int nth)
      : ForwardingKeystore(std::move(target)), read_(read), left_(nth) {}
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override {
    if (read_ == Read::kState) Count();
    return target_->LoadConfigItem(name);
  }
  std::pair<std::vector<uint8_t>, uint64_t> GetMap(const uint64_t& a, const uint64_t& b) override {
    if (read_ == Read::kMap) Count();
    return target_->GetMap(a, b);
  }

 private:
  void Count() {
    if (--left_ == 0) throw std::runtime_error("server closed the connection");
  }
  const Read read_;
  int left_;
};

TEST_P(SharedIndexTest, AFailedRefreshAfterAnotherHoldersTrainingFailsItsCallAndIsMadeAtTheNext) {
  VELQUIN_REQUIRE_STORE(GetParam());
  constexpr uint64_t kItems = 2000;
  const DenseMatrix<float> data = ClusteredVectors(kItems, 8, 16);
  using Read = FailingRead::Read;
  const struct {
    const char* what;
    Read read;
    int nth;  // the query reads the map once before the state
  } cases[] = {{"the state read", Read::kState, 1}, {"the counter map read", Read::kMap, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture& log = NewLog();
    const std::string name = UniqueName("refresh");
    EncryptedIndex* idle = TrainedIndex(name, data, kItems, log);
    ASSERT_EQ(FoundByOwnVector(*idle, data, 0, kItems, 8), kItems);
    EncryptedIndex* trainer = Track(Open(name, log));
    TrainingConfig sixteen = EightLists();
    sixteen.n_lists = 16;
    trainer->TrainIndex(sixteen);

    velquin_encrypted_index::EncryptedIndexCore& core = EncryptedIndexTestPeer::Core(*idle);
    if (c.read == Read::kState) {
      core.config_store = std::make_unique<FailingRead>(
          std::shared_ptr<Keystore>(std::move(core.config_store)), c.read, c.nth);
    } else {
      core.index_store = std::make_shared<FailingRead>(core.index_store, c.read, c.nth);
    }
    // The call that met the failure answers nothing rather than from the
    // old lists; the next one takes the new lists in whole.
    uint64_t found = kItems + 1;
    const std::string error = ErrorOf([&] { found = FoundByOwnVector(*idle, data, 0, kItems, 16); });
    EXPECT_EQ(error, "server closed the connection") << "found " << found << " of " << kItems;
    EXPECT_EQ(FoundByOwnVector(*idle, data, 0, kItems, 16), kItems);
    EXPECT_EQ(idle->GetNumVectors(), kItems);
  }
}

TEST_P(SharedIndexTest, AHolderWeighsEveryStateStoredSinceItsLastCall) {
  VELQUIN_REQUIRE_STORE(GetParam());
  OpenTwoHolders("states");
  // A query is the probe for what b_ makes of the stored state, since it has to look at that state
  // before it answers.
  const auto query = [&] { b_->Query(RowsOf(small_, 0, 1), Params(1, 1)); };
  ASSERT_EQ(ErrorOf(query), "");  // b_ has read and opened the state
  velquin_encrypted_index::EncryptedIndexCore& core = EncryptedIndexTestPeer::Core(*a_);
  auto& records = *core.config_store;
  const std::string record = core.index_name + ".vvs";
  const std::vector<uint8_t> read_before = records.LoadConfigItem(record);
  std::vector<uint8_t> one_bit_off = read_before;
  // Flips one bit in the middle and keeps the length, so comparing sizes would not notice the
  // change. Only the content differs.
  one_bit_off[one_bit_off.size() / 2] ^= 0x10;

  // The order counts: the second state has to lift the refusal that the first one caused, and the
  // third arrives when b_ has just accepted the good bytes.
  const struct {
    const char* what;
    std::function<void()> store;
    std::string error;
  } states[] = {
      {"marked as rebuilding",
       [&] {
         EncryptedIndexTestPeer::SetRebuilding(*a_, true);
         core.PushIndexState(EncryptedIndexTestPeer::SerializeIndexState(*a_));
       },
       kIndexRebuildingMessage},
      {"the bytes read before, back", [&] { records.PushConfigItem(record, read_before); }, ""},
      {"the same width, one bit off", [&] { records.PushConfigItem(record, one_bit_off); }, ""},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    state.store();
    EXPECT_EQ(ErrorOf(query), state.error);
  }
  // Opened, not taken for the bytes before it: a record that does not open
  // is told, and the holder goes on with its own state.
  EXPECT_TRUE(log_.Contains("Failed to check/reload quantizers: "));
  // Puts the intact record back and takes the mark off a_, so the deletion does not start from the
  // altered states above.
  records.PushConfigItem(record, read_before);
  EncryptedIndexTestPeer::SetRebuilding(*a_, false);
  a_->DeleteIndex();
}

TEST_P(SharedIndexTest, ObjectsOpenedBeforeTheFirstUpsertReadQueryAndTrain) {
  VELQUIN_REQUIRE_STORE(GetParam());
  constexpr uint64_t kItems = 12000, kDim = 8;
  LogCapture& log = NewLog();
  const std::string name = UniqueName("early");
  EncryptedIndex* writer = Track(Create(name, 0, log));
  // Dimension 0 and payload width 0, each to be used for one thing first.
  auto getter = Open(name, log), lister = Open(name, log), early = Open(name, log);
  DenseMatrix<float> data = ClusteredVectors(kItems, kDim, 16, 31);
  // The reference copy is taken before the matrix goes to the upsert.
  const DenseMatrix<float> all = data;
  std::vector<std::string> metadata;
  for (uint64_t i = 0; i < kItems; ++i) metadata.push_back(R"({"n":)" + std::to_string(i) + "}");
  writer->Upsert(Ids("item", 0, kItems), data, {}, metadata);

  const auto items = getter->Get(Ids("item", 0, 3), {});
  ASSERT_EQ(items.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].vector, std::vector<float>(all.row(i), all.row(i) + kDim));
    EXPECT_EQ(items[i].metadata, metadata[i]);
  }
  EXPECT_EQ(lister->ListIDs().size(), kItems);

  const DenseMatrix<float> probes = RowsOf(all, 0, 300);
  ExpectExact(early->Query(probes, Params(1, 1)), all, probes, 1);
  TrainingConfig training;
  training.max_iters = 10;
  training.n_lists = 8;
  // This holder has written no rows itself, so it trains on what the writer stored.
  early->TrainIndex(training);
  // Every item sits in the list of its nearest centroid, as both holders see.
  ExpectExact(writer->Query(probes, Params(1, 1)), all, probes, 1);
  ExpectExact(early->Query(probes, Params(1, 1)), all, probes, 1);
}

// The three items of the width tests' first upsert, whole: rows of `all`,
// metadata {"n":<i>}.
void ExpectTheFirstUpsert(const std::vector<velquin::RetrievedItem>& items,
                          const DenseMatrix<float>& all) {
  ASSERT_EQ(items.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    // Both callers use vectors of 8 dimensions, and the range end relies on it. A row read at a
    // wrong width gives a vector of another length or content.
    EXPECT_EQ(items[i].vector, std::vector<float>(all.row(i), all.row(i) + 8));
    EXPECT_EQ(items[i].metadata, R"({"n":)" + std::to_string(i) + "}");
  }
}

TEST_P(SharedIndexTest, AnObjectOpenedDuringTheFirstUpsertReadsRowsAtTheirWidth) {
  VELQUIN_REQUIRE_STORE(GetParam());
  LogCapture& log = NewLog();
  const std::string name = UniqueName("torn");
  EncryptedIndex* writer = Track(Create(name, 0, log));
  // The core's record as an object opening now reads it, before the first
  // upsert stores the payload width there ...
  auto& config_store = *EncryptedIndexTestPeer::Core(*writer).config_store;
  // Keeps the record as it was before any row existed. Pushing it back after the upsert gives an
  // opener the old core record together with the new index state, without having to win a race.
  const std::vector<uint8_t> before = config_store.LoadConfigItem(name + ".vei");
  DenseMatrix<float> data = ClusteredVectors(3, 8, 1);
  const DenseMatrix<float> all = data;
  writer->Upsert(Ids("item", 0, 3), data, {}, {R"({"n":0})", R"({"n":1})", R"({"n":2})"});
  // ... and the index state as it reads it a moment later, with the dimension.
  config_store.PushConfigItem(name + ".vei", before);
  auto reader = Open(name, log);
  const auto items = reader->Get(Ids("item", 0, 3), {});
  ExpectTheFirstUpsert(items, all);
}

TEST_P(SharedIndexTest, AGetOverlappingTheFirstUpsertReadsRowsAtTheirWidth) {
  VELQUIN_REQUIRE_STORE(GetParam());
  LogCapture& log = NewLog();
  const std::string name = UniqueName("first");
  EncryptedIndex* writer = Track(Create(name, 0, log));
  // Opened before the first upsert, so dimension and width are both unknown to it when its Get
  // begins.
  auto reader = Open(name, log);
  DenseMatrix<float> data = ClusteredVectors(3, 8, 1);
  const DenseMatrix<float> all = data;
  // The reader has found no dimension yet when the first upsert stores its
  // rows, just before the reader reads them (vector and metadata only: no
  // lock keeps the writer out).
  Hook(EncryptedIndexTestPeer::Core(*reader).data_store, Call::kBatchGetVariable, When::kBefore,
       [&] { writer->Upsert(Ids("item", 0, 3), data, {}, {R"({"n":0})", R"({"n":1})", R"({"n":2})"}); });
  using velquin_encrypted_index::ItemField;
  // The hook fires within this call, so the rows it fetches are newer than what the reader knew at
  // its start. It has to settle their width before it splits them.
  const auto items = reader->Get(Ids("item", 0, 3), {static_cast<int32_t>(ItemField::VECTOR),
                                                     static_cast<int32_t>(ItemField::METADATA)});
  ExpectTheFirstUpsert(items, all);
}

TEST_P(SharedIndexTest, AQueryOverlappingAnotherHoldersTrainingIsRefusedNotAnsweredShort) {
  VELQUIN_REQUIRE_STORE(GetParam());
  LogCapture& log = NewLog();
  const std::string name = UniqueName("race");
  const DenseMatrix<float> data = ClusteredVectors(12000, 8, 16, 41);
  EncryptedIndex* trainer = TrainedIndex(name, data, 12000, log);
  const TrainingConfig training = EightLists();
  auto reader = Open(name, log);
  const DenseMatrix<float> probes = RowsOf(data, 0, 200);
  // Shows that the reader works before the race, so a later error comes from the training.
  ExpectExact(reader->Query(probes, Params(1, 8)), data, probes, 1);

  // The reader has read the state and starts fetching lists when the other
  // holder's training runs: to the middle of its rebuild, or to its end.
  for (const bool to_the_end : {false, true}) {
    SCOPED_TRACE(to_the_end ? "training ended" : "training rebuilding");
    // The index took writes since its last training.
    DenseMatrix<float> again = RowsOf(data, 0, 10);
    trainer->Upsert(Ids("item", 0, 10), again, {}, {});
    auto& reader_core = EncryptedIndexTestPeer::Core(*reader);
    auto& trainer_core = EncryptedIndexTestPeer::Core(*trainer);
    // Copies of the shared pointers, taken so that the plain stores can be put back at the end of
    // each round.
    const auto reader_store = reader_core.index_store;
    const auto trainer_store = trainer_core.index_store;
    // Declared before training_run, so they outlive the background thread that waits on them.
    Gate rebuilding, release;
    if (!to_the_end) {
      // Runs on the training thread and holds it just before its first write of lists, until the
      // reader has had its answer.
      Hook(trainer_core.index_store, Call::kBatchPushVariable, When::kBefore, [&] {
        rebuilding.Open();
        EXPECT_TRUE(release.Wait(120s));
      });
    }
    std::unique_ptr<Background> training_run;
    // Runs within the reader's query, after it chose its lists and before it fetches them. The
    // query goes on only once the training has reached the wanted point.
    Hook(reader_core.index_store, Call::kBatchGetItems, When::kBefore, [&] {
      training_run = std::make_unique<Background>([&] { trainer->TrainIndex(training); });
      EXPECT_TRUE(to_the_end ? training_run->done.Wait(120s) : rebuilding.Wait(120s));
    });
    // Both rounds expect the same refusal. Even when the training has finished, the reader's
    // choice of lists rests on the state before it, so an answer could be missing items.
    EXPECT_EQ(ErrorOf([&] { reader->Query(probes, Params(1, 8)); }), kIndexRebuildingMessage);
    // Has to come before the wait for the end, since the trainer stands still until this gate
    // opens.
    release.Open();
    ASSERT_TRUE(training_run);
    ASSERT_TRUE(training_run->done.Wait(120s));
    EXPECT_EQ(training_run->error, "");
    // The thread has to be gone before the stores are swapped back, because it works through the
    // trainer's store.
    training_run.reset();
    reader_core.index_store = reader_store;
    trainer_core.index_store = trainer_store;
    // The same reader answers exactly on its next call, so the refusal did not leave it unusable.
    ExpectExact(reader->Query(probes, Params(1, 8)), data, probes, 1);
  }
}

// The metadata a writer tags each of its items with.
std::vector<std::string> Tagged(const std::string& writer, uint64_t count) {
  return std::vector<std::string>(count, R"({"writer":")" + writer + "\"}");
}

TEST_P(SharedIndexTest, TrainedUpsertsOfTwoHoldersKeepEachOthersSummaries) {
  VELQUIN_REQUIRE_STORE(GetParam());
  constexpr uint64_t kItems = 10000, kTagged = 100;
  LogCapture& log = NewLog();
  const std::string name = UniqueName("summaries");
  // Rows 0 to 9999 are trained on, 10000 to 10099 are a's and 10100 to 10199 are b's.
  const DenseMatrix<float> data = ClusteredVectors(kItems + 2 * kTagged, 8, 16, 51);
  EncryptedIndex* a = TrainedIndex(name, data, kItems, log);
  auto b = Open(name, log);

  // b upserts while a sits between reading the summaries and writing its merge.
  auto& a_core = EncryptedIndexTestPeer::Core(*a);
  const auto a_store = a_core.index_store;
  std::unique_ptr<Background> b_run;
  Hook(a_core.index_store, Call::kBatchGetVariable, When::kAfter, [&] {
    b_run = std::make_unique<Background>([&] {
      DenseMatrix<float> mine = RowsOf(data, kItems + kTagged, kTagged);
      b->Upsert(Ids("item", kItems + kTagged, kTagged), mine, {}, Tagged("b", kTagged));
    });
    // The wait is limited because b may need something that a holds, and a cannot move on while it
    // is inside this hook. Waiting without end could lock both.
    b_run->done.Wait(3s);  // a holder that must wait for a's merge is no failure
  });
  DenseMatrix<float> mine = RowsOf(data, kItems, kTagged);
  a->Upsert(Ids("item", kItems, kTagged), mine, {}, Tagged("a", kTagged));
  ASSERT_TRUE(b_run);
  // The wait inside the hook may have run out, so the end of b's upsert is awaited here, before
  // its error is read.
  ASSERT_TRUE(b_run->done.Wait(120s));
  EXPECT_EQ(b_run->error, "");
  a_core.index_store = a_store;

  for (const char* writer : {"a", "b"}) {
    SCOPED_TRACE(writer);
    const uint64_t first = kItems + (writer[0] == 'a' ? 0 : kTagged);
    const DenseMatrix<float> probes = RowsOf(data, first, kTagged);
    const std::string filter = std::string(R"({"writer":")") + writer + "\"}";
    for (EncryptedIndex* holder : {a, b.get()}) {
      const auto ranked = Ranked(holder->Query(probes, Params(1, 1, filter)));
      for (uint64_t q = 0; q < kTagged; ++q) {
        // Each probe equals a row of this writer, so with its filter and one result the answer
        // must be that very item. For b, probe 5 has to give item10105.
        EXPECT_EQ(ranked[q], std::vector<std::string>{"item" + std::to_string(first + q)});
      }
    }
  }
}

TEST_P(SharedIndexTest, AnUpsertDuringAnIndexDeletionLeavesNothingBehind) {
  VELQUIN_REQUIRE_STORE(GetParam());
  OpenTwoHolders("wipe");

  // a deletes the index while b writes its rows.
  auto& b_core = EncryptedIndexTestPeer::Core(*b_);
  std::unique_ptr<Background> deletion;
  Hook(b_core.data_store, Call::kBatchPushVariable, When::kBefore, [&] {
    deletion = std::make_unique<Background>([&] { a_->DeleteIndex(); });
    // If the deletion needs b's upsert to end first, it cannot finish while b stands in this hook.
    // The limit lets b continue after 3 seconds.
    deletion->done.Wait(3s);  // the deletion may have to wait for b
  });
  DenseMatrix<float> more = RowsOf(small_, 10, 10);
  const std::string upsert_error = ErrorOf([&] { b_->Upsert(Ids("item", 10, 10), more, {}, {}); });
  ASSERT_TRUE(deletion);
  ASSERT_TRUE(deletion->done.Wait(120s));
  EXPECT_EQ(deletion->error, "");
  // Either order is right: the upsert ends before the deletion, or it finds the index deleted. Any
  // other error is a failure.
  EXPECT_TRUE(upsert_error.empty() || upsert_error == kIndexDeletedMessage) << upsert_error;

  EncryptedIndex* again = Track(Create(name_, 4, log_));
  // Looks for both sets of ids, so rows that were written while the deletion ran would show up
  // under the new index.
  EXPECT_TRUE(again->Get(Ids("item", 0, 20), {}).empty());
  EXPECT_EQ(again->GetNumVectors(), 0u);
}

// Items 0-9 as writer `w` stores them: rows 0-9 of small_ for "a", 10-19 for
// "b", contents "<w>:<id>" and metadata {"w":"<w>"}.
struct Writing {
  std::vector<std::string> ids = Ids("item", 0, 10);
  std::vector<std::vector<uint8_t>> Contents(const std::string& w) const {
    std::vector<std::vector<uint8_t>> contents;
    for (const std::string& id : ids) {
      const std::string text = w + ":" + id;
      contents.emplace_back(text.begin(), text.end());
    }
    return contents;
  }
  std::vector<std::string> Metadata(const std::string& w) const {
    return std::vector<std::string>(ids.size(), R"({"w":")" + w + "\"}");
  }
  // Without contents, the writer is one of `bare`.
  void Upsert(EncryptedIndex& index, const std::string& w, const DenseMatrix<float>& rows,
              bool with_contents = true) {
    DenseMatrix<float> vectors = RowsOf(rows, w == "a" ? 0 : 10, 10);
    if (!with_contents) bare.insert(w);
    index.Upsert(ids, vectors, with_contents ? Contents(w) : std::vector<std::vector<uint8_t>>(),
                 Metadata(w));
  }
  // Each item is one writer's whole: its vector, contents and metadata; with
  // `only`, that writer's.
  void ExpectWhole(const std::vector<velquin::RetrievedItem>& items, const DenseMatrix<float>& rows,
                   const std::string& only = "") const {
    ASSERT_EQ(items.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      const std::string w = items[i].metadata == Metadata("a")[i] ? "a" : "b";
      if (!only.empty()) {
        EXPECT_EQ(w, only);
      }
      EXPECT_EQ(items[i].metadata, Metadata(w)[i]);
      const uint64_t row = (w == "a" ? 0 : 10) + i;
      EXPECT_EQ(items[i].vector, std::vector<float>(rows.row(row), rows.row(row) + rows.cols));
      EXPECT_EQ(items[i].contents,
                bare.count(w) != 0 ? std::vector<uint8_t>() : Contents(w)[i]);
    }
  }
  std::set<std::string> bare;
};

// While a_ stands still after its first write of rows or contents, `during`
// runs on another thread for up to `patience` (it may have to wait for a_);
// `finished` tells whether it ended meanwhile.
void StopAfterFirstItemWrite(velquin_encrypted_index::EncryptedIndexCore& core,
                             std::unique_ptr<Background>& run, std::function<void()> during,
                             std::chrono::milliseconds patience = 3s, bool* finished = nullptr) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const auto let_run = [stopped, &run, during, patience, finished] {
    if (stopped->exchange(true)) return;
    run = std::make_unique<Background>(during);
    const bool ended = run->done.Wait(patience);
    if (finished != nullptr) *finished = ended;
  };
  Hook(core.data_store, Call::kBatchPushVariable, When::kAfter, let_run);
  Hook(core.items_store, Call::kBatchPushVariable, When::kAfter, let_run);
}

TEST_P(SharedIndexTest, TwoWritersOfTheSameIdsLeaveWholeItems) {
  VELQUIN_REQUIRE_STORE(GetParam());
  OpenTwoHolders("same");
  Writing writing;
  std::unique_ptr<Background> b_run;
  StopAfterFirstItemWrite(EncryptedIndexTestPeer::Core(*a_), b_run,
                          [&] { writing.Upsert(*b_, "b", small_); });
  writing.Upsert(*a_, "a", small_);
  ASSERT_TRUE(b_run);
  ASSERT_TRUE(b_run->done.Wait(120s));
  EXPECT_EQ(b_run->error, "");
  writing.ExpectWhole(Open(name_, log_)->Get(writing.ids, {}), small_);
}

// While another holder stands still inside its write, holding the writers'
// turn: a get of the ids it writes waits for that write and sees its items
// whole; a get of other ids does not wait.
TEST_P(SharedIndexTest, AGetBesideAnotherHoldersWriteWaitsOnlyForTheIdsItWrites) {
  VELQUIN_REQUIRE_STORE(GetParam());
  for (const bool same_ids : {true, false}) {
    SCOPED_TRACE(same_ids ? "the same ids" : "other ids");
    OpenTwoHolders(same_ids ? "beside" : "unrelated");
    Writing writing;
    writing.Upsert(*b_, "b", small_);
    std::vector<velquin::RetrievedItem> seen;
    std::unique_ptr<Background> get_run;
    bool prompt = false;
    StopAfterFirstItemWrite(EncryptedIndexTestPeer::Core(*a_), get_run,
                            [&] { seen = b_->Get(writing.ids, {}); }, same_ids ? 3s : 10s,
                            &prompt);
    if (same_ids) {
      writing.Upsert(*a_, "a", small_);
    } else {
      DenseMatrix<float> other = RowsOf(small_, 10, 10);
      a_->Upsert(Ids("other", 0, 10), other, writing.Contents("a"), {});
    }
    ASSERT_TRUE(get_run);
    ASSERT_TRUE(get_run->done.Wait(120s));
    EXPECT_EQ(get_run->error, "");
    EXPECT_EQ(prompt, !same_ids);
    writing.ExpectWhole(seen, small_, same_ids ? "a" : "b");
    a_->DeleteIndex();
  }
}

// Another holder's whole write of the same ids lands between a get's reads of
// rows and of contents, with or without contents either time: the get returns
// the new items whole, never the old row with what the write left of contents,
// and the write does not wait for the get.
TEST_P(SharedIndexTest, AWriteBetweenAGetsReadsOfRowsAndContentsLeavesItsItemsWhole) {
  VELQUIN_REQUIRE_STORE(GetParam());
  for (const bool first_with : {true, false}) {
    for (const bool second_with : {true, false}) {
      SCOPED_TRACE(std::string(first_with ? "with" : "without") + " contents, then " +
                   (second_with ? "with" : "without"));
      OpenTwoHolders("between");
      Writing writing;
      writing.Upsert(*b_, "b", small_, first_with);
      std::unique_ptr<Background> write_run;
      bool prompt = false;
      Hook(EncryptedIndexTestPeer::Core(*b_).data_store, Call::kBatchGetVariable, When::kAfter,
           [&] {
             write_run = std::make_unique<Background>(
                 [&] { writing.Upsert(*a_, "a", small_, second_with); });
             prompt = write_run->done.Wait(10s);
           });
      const std::vector<velquin::RetrievedItem> seen = b_->Get(writing.ids, {});
      ASSERT_TRUE(write_run);
      EXPECT_TRUE(prompt);
      ASSERT_TRUE(write_run->done.Wait(120s));
      EXPECT_EQ(write_run->error, "");
      writing.ExpectWhole(seen, small_, "a");
      a_->DeleteIndex();
    }
  }
}

// An upsert cut short between the contents and the row of an item it
// re-writes leaves that item's pair torn: a get leaves that item out (with
// one warning that names its position, not its id) and returns the others.
TEST_P(SharedIndexTest, AGetLeavesOutAHalfWrittenItemAndReturnsTheOthers) {
  VELQUIN_REQUIRE_STORE(GetParam());
  OpenTwoHolders("half");
  Writing writing;
  writing.Upsert(*b_, "b", small_);
  Hook(EncryptedIndexTestPeer::Core(*a_).data_store, Call::kBatchPushVariable, When::kBefore,
       [] { throw std::runtime_error("killed before its rows"); });
  DenseMatrix<float> again = RowsOf(small_, 13, 2);
  const std::vector<std::vector<uint8_t>> fresh = {{'n', 'e', 'w'}, {'n', 'e', 'w'}};
  ASSERT_NE(ErrorOf([&] { a_->Upsert({"item3", "item7"}, again, fresh, {}); }), "");
  using velquin_encrypted_index::ItemField;
  for (EncryptedIndex* holder : {a_.get(), b_.get()}) {
    const std::vector<velquin::RetrievedItem> items = holder->Get(writing.ids, {});
    std::vector<std::string> got;
    for (const auto& item : items) got.push_back(item.id);
    EXPECT_EQ(got, (std::vector<std::string>{"item0", "item1", "item2", "item4", "item5", "item6",
                                             "item8", "item9"}));
    EXPECT_EQ(holder->Get(writing.ids, {static_cast<int32_t>(ItemField::VECTOR)}).size(), 10u);
  }
  EXPECT_EQ(log_.CountOf("Left out 2 items, at positions 3, 7 of the ids asked for. "), 2u);
  EXPECT_FALSE(log_.Contains("item3"));
  EXPECT_FALSE(log_.Contains("item7"));

  // Written whole again, the items read back.
  again = RowsOf(small_, 13, 2);
  a_->Upsert({"item3", "item7"}, again, fresh, {});
  EXPECT_EQ(b_->Get(writing.ids, {}).size(), 10u);
}

// TEST_P ties a test to its suite, so deriving SharedIndexTest from this fixture does not run
// these tests again. The suite with several holders leaves out kMemory.
INSTANTIATE_TEST_SUITE_P(Stores, IndexStoreTest,
                         ::testing::Values(Store::kMemory, Store::kPostgres, Store::kRedis),
                         [](const auto& info) { return std::string(StoreName(info.param)); });
// The store's name becomes the suffix of the test name, so StoreName has to give letters and
// digits that differ for each store.
INSTANTIATE_TEST_SUITE_P(Stores, SharedIndexTest, ::testing::Values(Store::kPostgres, Store::kRedis),
                         [](const auto& info) { return std::string(StoreName(info.param)); });

}  // namespace
}  // namespace velquin_index_test
