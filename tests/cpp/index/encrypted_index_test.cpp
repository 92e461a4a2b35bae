// EncryptedIndex on the memory store: lifecycle, refusals, the dimension,
// n_probes, get/delete/listing and post-filtering.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"
#include "index/index_state.h"
#include "index/failing_keystore.h"
#include "index/index_test_support.h"

namespace velquin_index_test {
namespace {

using velquin::AutomaticNLists;
using velquin::AutomaticNProbes;
using velquin::EncryptedIndexTestPeer;
using velquin::IndexIVFFlat;
using velquin::QueryParams;
using velquin::RetrievedItem;
using velquin::TrainingConfig;
using velquin_encrypted_index::CandidateSet;
using velquin_encrypted_index::QueryResults;

// Builds an index on the memory store under a fresh name. Name, key and dimension go into both the
// constructor and ParamsFor, so the two always describe the same index. Dimension 0 leaves the
// width open until the first upsert. The index keeps logging to `log` in later calls, so declare
// the capture before the index and let it be destroyed after it.
std::unique_ptr<EncryptedIndex> CreateMemoryIndex(LogCapture& log, uint64_t dimension = 0,
                                                  std::optional<uint64_t> cache = std::nullopt) {
  const TestKey key;
  const std::string name = UniqueName("mem");
  const IndexIVFFlat config(dimension);
  return std::make_unique<EncryptedIndex>(
      name, key.bytes, config, ParamsFor(name, key.bytes, DBConfig(velquin::MEMORY), dimension, cache),
      log.logger(), nullptr);
}

// Runs `call` and returns the text of the exception of type E it must throw.
template <typename E, typename Call>
std::string ThrownText(Call&& call) {
  // The handler for E has to come before the general one, which would otherwise catch it too.
  // Classes derived from E also pass. Each other outcome returns a text that matches no expected
  // message, so a plain EXPECT_EQ on the result checks type and wording at once.
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "nothing thrown";
}

// An n_probes of 0 asks the index to choose the number itself. The default of 1 keeps that choice,
// and the warning it can log, out of tests that don't study it.
QueryParams Params(uint64_t top_k, uint64_t n_probes = 1, std::string filters = "") {
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.include = {0, 1};
  params.filters = std::move(filters);
  return params;
}

// Reads only the first counts[query] slots of the row, since a query may find fewer than top_k
// items. The ids keep their result order, so callers can check the ranking as well.
std::vector<std::string> ResultIds(const QueryResults& results, uint64_t query) {
  std::vector<std::string> ids;
  for (uint32_t s = 0; s < results.counts[query]; ++s) ids.push_back(*(results.ids.row(query) + s));
  return ids;
}

TEST(EncryptedIndexLifecycleTest, CreationRefusesAnEmptyNameAndZeroLists) {
  LogCapture log;
  const TestKey key;
  const auto params = ParamsFor("", key.bytes, DBConfig(velquin::MEMORY));
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] {
              EncryptedIndex index("", key.bytes, IndexIVFFlat(4), params, log.logger(), nullptr);
            }),
            "Index name cannot be an empty string.");
  // One snapshot serves both searches, so the two positions can be compared. The creation message
  // comes out before the name is checked.
  const std::string text = log.Text();
  const size_t info = text.find("[INFO] EncryptedIndex created with new index configuration");
  const size_t error = text.find("[ERROR] Index name cannot be an empty string.");
  // Both finds must succeed before the comparison: npos is the largest size_t, so a missing error
  // line would otherwise pass as coming later.
  ASSERT_NE(info, std::string::npos);
  ASSERT_NE(error, std::string::npos);
  EXPECT_LT(info, error);

  // A config starts with one list, so the zero has to be set explicitly.
  IndexIVFFlat no_lists(4);
  no_lists.set_n_lists(0);
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] {
              EncryptedIndex index("n", key.bytes, no_lists,
                                   ParamsFor("n", key.bytes, DBConfig(velquin::MEMORY)),
                                   log.logger(), nullptr);
            }),
            "n_lists cannot be 0.");
}

TEST(EncryptedIndexLifecycleTest, FreshIndexIsEmptyUntrainedAndStoresItsState) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 0);
  EXPECT_EQ(index->GetNumVectors(), 0u);
  EXPECT_FALSE(index->is_trained());
  EXPECT_FALSE(index->index_name().empty());
  const auto config = index->index_config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->n_lists(), 1u);

  // Decodes the serialized bytes instead of asking the live object, which shows that name,
  // training flag and empty quantizers reach the stored form.
  const auto state = velquin::index_state::DecodeIndexState(
      EncryptedIndexTestPeer::SerializeIndexState(*index));
  EXPECT_EQ(state.name, index->index_name());
  EXPECT_FALSE(state.is_trained);
  EXPECT_TRUE(state.quantizers.coarse.empty());
  EXPECT_TRUE(state.quantizers.secondary.empty());
  // Listing an empty index is a normal case: it returns nothing and logs a note instead of
  // throwing.
  EXPECT_TRUE(index->ListIDs().empty());
  EXPECT_TRUE(log.Contains("No items in index, returning empty list"));
}

// After deletion the plain accessors answer with empty values, while the operations throw.
TEST(EncryptedIndexLifecycleTest, EveryOperationRefusesAfterDeleteIndex) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 4);
  index->DeleteIndex();
  const std::string not_connected = velquin::kNotConnectedMessage;
  EXPECT_EQ(index->index_name(), "");
  EXPECT_FALSE(index->is_trained());
  EXPECT_EQ(index->index_config(), nullptr);

  DenseMatrix<float> vectors = ClusteredVectors(2, 4, 1);
  const DenseMatrix<float> query = ClusteredVectors(1, 4, 1);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->GetNumVectors(); }), not_connected);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->DeleteIndex(); }), not_connected);
  // Upsert reports the lost connection as a logic_error, the others as a runtime_error. Neither
  // type derives from the other, so swapping them fails the comparison.
  EXPECT_EQ(ThrownText<std::logic_error>([&] { index->Upsert({"a", "b"}, vectors, {}, {}); }),
            not_connected);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->Query(query, Params(1)); }),
            not_connected);
  // The check for empty input runs ahead of the connection check, so even a deleted index reports
  // the bad argument first.
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { index->Query(DenseMatrix<float>(), Params(1)); }),
            "Query vectors cannot be empty.");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->Get({"a"}, {}); }), not_connected);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->Delete({"a"}); }), not_connected);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->ListIDs(); }), not_connected);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->TrainIndex(TrainingConfig()); }),
            not_connected);
  EXPECT_TRUE(log.Contains("[CRITICAL] " + not_connected));
  EXPECT_TRUE(log.Contains("[ERROR] " + not_connected));  // Upsert's own level
}

TEST(EncryptedIndexUpsertTest, RefusalsWriteNothing) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 0);
  // Each case breaks one rule and has a message of its own. The log accumulates over the loop, so
  // this is what ties a logged error to its case.
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    DenseMatrix<float> vectors;
    std::vector<std::vector<uint8_t>> contents;
    std::vector<std::string> metadata;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"ids and rows", {"a", "b"}, ClusteredVectors(3, 4, 1), {}, {},
                   "Mismatch between the number of vectors and IDs."});
  // Zero ids match zero rows, so the count check alone would let this batch through.
  cases.push_back({"empty", {}, DenseMatrix<float>(), {}, {}, "Vectors and IDs cannot be empty."});
  // One id for one row passes the count and emptiness checks; only the width of 0 is wrong.
  cases.push_back({"zero width", {"a"}, DenseMatrix<float>(1, 0), {}, {},
                   "Vector dimension cannot be 0."});
  // Empty contents or metadata mean that none were given. Once given, they need one entry per
  // vector: here two contents for three vectors, and below one metadata string for three.
  cases.push_back({"contents", {"a", "b", "c"}, ClusteredVectors(3, 4, 1), {{1}, {2}}, {},
                   "Mismatch between the number of vectors and items."});
  cases.push_back({"metadata", {"a", "b", "c"}, ClusteredVectors(3, 4, 1), {}, {"{}"},
                   "Mismatch between the number of vectors and metadata."});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownText<std::invalid_argument>(
                  [&] { index->Upsert(c.ids, c.vectors, c.contents, c.metadata); }),
              c.message);
    EXPECT_TRUE(log.Contains(std::string("[ERROR] ") + c.message));
  }
  EXPECT_EQ(index->GetNumVectors(), 0u);
  EXPECT_EQ(index->index_config()->dimension(), 0u);  // no refused batch fixed it
}

TEST(EncryptedIndexUpsertTest, FirstBatchFixesTheDimension) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 0);
  DenseMatrix<float> vectors = ClusteredVectors(5, 8, 2);
  index->Upsert(Ids("v", 0, 5), vectors, {}, {});
  EXPECT_TRUE(vectors.data.empty());  // consumed
  EXPECT_TRUE(log.Contains("Auto-detecting vector dimension: 8"));
  // Eight floats of 4 bytes each make a payload of 32 bytes.
  EXPECT_TRUE(log.Contains("Updated payload size to: 32"));
  EXPECT_EQ(index->index_config()->dimension(), 8u);
  // The detected width must also reach the serialized state, not just the config in memory.
  EXPECT_EQ(velquin::index_state::DecodeIndexState(
                EncryptedIndexTestPeer::SerializeIndexState(*index))
                .config->dimension(),
            8u);

  DenseMatrix<float> narrow = ClusteredVectors(2, 4, 1);
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { index->Upsert(Ids("n", 0, 2), narrow, {}, {}); }),
            "The dimension of the vectors provided (4) doesn't match the index configuration (8).");
  // The refused batch added nothing to the five vectors of the first.
  EXPECT_EQ(index->GetNumVectors(), 5u);
}

// The same query fails in two ways: as a runtime_error while no dimension is known, then as an
// invalid_argument once the upsert has fixed it at 6.
TEST(EncryptedIndexQueryTest, RefusesQueriesItCannotAnswer) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 0);
  const DenseMatrix<float> query = ClusteredVectors(1, 4, 1);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->Query(query, Params(1)); }),
            "Index dimension is not set. Please upsert vectors first to auto-detect dimension.");
  DenseMatrix<float> vectors = ClusteredVectors(3, 6, 1);
  index->Upsert(Ids("v", 0, 3), vectors, {}, {});
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { index->Query(query, Params(1)); }),
            "The dimension of the vectors provided (4) doesn't match the index configuration (6).");
}

TEST(EncryptedIndexQueryTest, AutomaticProbesAndLists) {
  // The finite rows fit 80 * top_k * n_lists / entries rounded up: 80 * 10 * 64 / 1000 = 51.2
  // gives 52. No entries gives 1 instead of a division by zero, and a huge top_k stays at the
  // maximum instead of wrapping round. The result can exceed n_lists, as 8 probes for one list
  // show; capping is left to the query.
  const struct {
    uint64_t top_k, n_lists, entries, probes;
  } probes[] = {{10, 64, 100000, 1}, {10, 64, 1000, 52}, {10, 64, 0, 1}, {10, 1, 100, 8},
                {~uint64_t{0}, 2, 1, ~uint64_t{0}}};
  for (const auto& c : probes) {
    EXPECT_EQ(AutomaticNProbes(c.top_k, c.n_lists, c.entries), c.probes)
        << c.top_k << " " << c.n_lists << " " << c.entries;
  }
  // The rows fit the largest power of two not above items / 1000, in whole numbers: 15999 gives 15
  // and so 8 lists, 16000 gives 16. Below 1000 items the answer is 0, meaning no lists at all.
  const struct {
    uint64_t items, lists;
  } lists[] = {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {10000, 8}, {15999, 8},
               {16000, 16}, {20000, 16}, {64000, 64}, {2047999, 1024}};
  for (const auto& c : lists) EXPECT_EQ(AutomaticNLists(c.items), c.lists) << c.items;
}

TEST(EncryptedIndexQueryTest, AutomaticProbesAboveTheListsAreCappedWithAWarning) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 4);
  DenseMatrix<float> vectors = ClusteredVectors(100, 4, 3);
  // The query row is copied out first because the upsert empties `vectors`.
  const DenseMatrix<float> query = RowsOf(vectors, 7, 1);
  index->Upsert(Ids("v", 0, 100), vectors, {}, {});
  index->Query(query, Params(10, 1));
  // Has to be checked before the automatic queries, since the log keeps everything written so far.
  EXPECT_FALSE(log.Contains("n_probes exceeds n_lists"));
  // Top 10 among 100 entries in one list works out at 8 automatic probes, as in the table above,
  // which is more than the single list. The warning is repeated for each such query, hence a count
  // of 2.
  index->Query(query, Params(10, 0));
  index->Query(query, Params(10, 0));
  EXPECT_EQ(log.CountOf("[WARNING] n_probes exceeds n_lists. Capping to n_lists (1)."), 2u);
}

// Makes a logger the library's current one for a test, as Client calls do.
class CurrentLoggerScope {
 public:
  // Saves the current logger and puts it back on destruction, also when an ASSERT leaves the test
  // early. Declare it after the LogCapture, so that the global pointer is restored before the
  // captured logger goes away.
  explicit CurrentLoggerScope(velquin::Logger* logger) : previous_(velquin::current_logger.load()) {
    velquin::current_logger = logger;
  }
  ~CurrentLoggerScope() { velquin::current_logger = previous_; }

 private:
  velquin::Logger* previous_;
};

TEST(EncryptedIndexItemsTest, GetDeleteListAndReUpsert) {
  LogCapture log;
  CurrentLoggerScope current(log.logger());
  auto index = CreateMemoryIndex(log, 3);
  DenseMatrix<float> vectors(std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}, 3);
  index->Upsert({"a", "b", "c"}, vectors, {{'x'}, {}, {'z', 'z'}},
                {R"({"k":1})", "", R"({"k":3})"});

  // Get follows the request: an unknown id is skipped without an error, and an id asked for twice
  // comes back twice.
  std::vector<RetrievedItem> items = index->Get({"a", "nope", "a"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[0].vector, (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(items[0].contents, (std::vector<uint8_t>{'x'}));
  EXPECT_EQ(items[0].metadata, R"({"k":1})");
  EXPECT_EQ(items[1].id, "a");

  items = index->Get({"c"}, {1});  // metadata only
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].vector.empty());
  EXPECT_TRUE(items[0].contents.empty());
  EXPECT_EQ(items[0].metadata, R"({"k":3})");
  // The count covers both Get calls above, so another Get placed before this line may change it.
  EXPECT_EQ(log.CountOf("convertBytesToFloats"), 3u);

  // Deleting an id that was never stored is not an error.
  index->Delete({"b", "never-stored"});
  EXPECT_TRUE(index->Get({"b"}, {}).empty());
  std::vector<std::string> listed = index->ListIDs();
  // Compared as sets, so the test doesn't depend on the listing order.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(index->GetNumVectors(), 3u);  // entries stay until a training

  // "a" moves next to "b"'s old place; "b" is gone from every result.
  DenseMatrix<float> moved(std::vector<float>{0, 1, 0}, 3);
  index->Upsert({"a"}, moved, {}, {});
  // Replacing "a" adds an entry and leaves the old one in place: 3 + 1 = 4, although only two ids
  // are live.
  EXPECT_EQ(index->GetNumVectors(), 4u);
  const QueryResults results = index->Query(DenseMatrix<float>(std::vector<float>{0, 1, 0}, 3), Params(10));
  const std::vector<std::string> ids = ResultIds(results, 0);
  // Four entries and a top_k of 10 still give two results: the deleted "b" and the outdated entry
  // of "a" are left out. "a" leads because its new vector equals the query.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_FLOAT_EQ(*results.distances.row(0), 0.0f);
  items = index->Get({"a"}, {0});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].vector, (std::vector<float>{0, 1, 0}));
  // The memory location keeps no stored state: syncing with it fails nothing.
  EXPECT_FALSE(log.Contains("[ERROR]")) << log.Text();
}

// Rows 0 and 2 share the id "a", and row 2 wins with both its vector and its metadata. Duplicates
// within a batch are dropped before storing, so the count is 2; replacing an id in a later upsert
// adds an entry instead.
TEST(EncryptedIndexItemsTest, RepeatedIdsInOneBatchKeepTheLast) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 2);
  DenseMatrix<float> vectors(std::vector<float>{1, 1, 2, 2, 3, 3}, 2);
  index->Upsert({"a", "b", "a"}, vectors, {}, {R"({"first":true})", "", R"({"last":true})"});
  EXPECT_TRUE(log.Contains("[WARNING] Warning: Duplicate IDs detected. Skipping duplicate IDs."));
  EXPECT_EQ(index->GetNumVectors(), 2u);
  const std::vector<RetrievedItem> items = index->Get({"a"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].vector, (std::vector<float>{3, 3}));
  EXPECT_EQ(items[0].metadata, R"({"last":true})");
}

// Candidates of two queries laid end to end. The offsets {0, 3, 5} give a, b and c to query 0 and
// d and e to query 1. Each one-byte payload is the candidate's position plus one, so a payload
// that loses its id shows up. `metadata` needs five entries.
CandidateSet FiveCandidates(const std::vector<std::string>& metadata) {
  CandidateSet set;
  set.item_ids = {"a", "b", "c", "d", "e"};
  set.token_indices = {0, 3, 5};
  set.payloads = DenseMatrix<uint8_t>(std::vector<uint8_t>{1, 2, 3, 4, 5}, 1);
  set.metadata = metadata;
  return set;
}

TEST(EncryptedIndexFilteringTest, PostFilteringKeepsMatchesAndRegroups) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 1);
  const std::string yes = R"({"ok":true})";
  const std::string no = R"({"ok":false})";
  const std::string filter = R"({"ok":{"$eq":true}})";

  CandidateSet kept = EncryptedIndexTestPeer::PostFiltering(
      *index, FiveCandidates({no, yes, no, no, yes}), filter);
  EXPECT_EQ(kept.item_ids, (std::vector<std::string>{"b", "e"}));
  // One match survives in each group, b in the first and e in the second, so the offsets close up
  // to {0, 1, 2}.
  EXPECT_EQ(kept.token_indices, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(kept.payloads.data, (std::vector<uint8_t>{2, 5}));
  EXPECT_EQ(kept.metadata, (std::vector<std::string>{yes, yes}));

  kept = EncryptedIndexTestPeer::PostFiltering(*index, FiveCandidates({no, no, no, yes, yes}),
                                               filter);
  EXPECT_EQ(kept.item_ids, (std::vector<std::string>{"d", "e"}));
  // Query 0 loses all its candidates but keeps its empty range [0, 0), so that d and e still
  // belong to query 1.
  EXPECT_EQ(kept.token_indices, (std::vector<uint64_t>{0, 0, 2}));

  kept = EncryptedIndexTestPeer::PostFiltering(*index, FiveCandidates({no, no, no, no, no}),
                                               filter);
  EXPECT_TRUE(kept.item_ids.empty());
  // With no match at all the offsets are cleared too, not left as {0, 0, 0}. Code reading them
  // must handle that before looking up a query's range.
  EXPECT_TRUE(kept.token_indices.empty());

  // These three spellings mean no filter. None of the metadata would match the filter above, so
  // keeping all five shows that nothing was filtered.
  for (const char* none : {"", "{}", "[]"}) {
    kept = EncryptedIndexTestPeer::PostFiltering(*index, FiveCandidates({no, no, no, no, no}),
                                                 none);
    EXPECT_EQ(kept.item_ids.size(), 5u) << none;
  }
  // rfind with position 0 tests for a prefix, which leaves the details after the fixed text open.
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] {
              EncryptedIndexTestPeer::PostFiltering(*index, FiveCandidates({no, no, no, no, no}),
                                                    "{oops");
            }).rfind("Invalid JSON format for filters: ", 0),
            0u);
}

TEST(EncryptedIndexFilteringTest, UntrainedQueriesFilterExactly) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 2);
  DenseMatrix<float> vectors(std::vector<float>{0, 0, 1, 0, 2, 0, 3, 0}, 2);
  index->Upsert({"p0", "p1", "p2", "p3"}, vectors, {},
                {R"({"n":0})", R"({"n":1})", R"({"n":2})", ""});
  // p0 is nearest to the query but fails the filter with n = 0, and p3 has no metadata to match.
  // The other two come back in order of distance.
  const QueryResults results = index->Query(DenseMatrix<float>(std::vector<float>{0, 0}, 2),
                                            Params(10, 1, R"({"n":{"$gte":1}})"));
  EXPECT_EQ(ResultIds(results, 0), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(results.metadata[0][0], R"({"n":1})");
}

TEST(EncryptedIndexUpsertTest, AFailedUntrainedIngestionIsAnError) {
  LogCapture log;
  auto index = CreateMemoryIndex(log, 2);
  auto& core = EncryptedIndexTestPeer::Core(*index);
  // The wrapper takes over the real store as its target before replacing it in the core, so other
  // calls still reach it and only the variable-length write throws.
  core.data_store = std::make_shared<FailingWrites>(core.data_store);
  DenseMatrix<float> vectors(std::vector<float>{1, 2}, 2);
  // The store's own text must survive behind the added prefix, in the exception and in the log.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { index->Upsert({"a"}, vectors, {}, {}); }),
            "Error ingesting: disk on fire");
  EXPECT_TRUE(log.Contains("[CRITICAL] Error ingesting: disk on fire"));
}

}  // namespace
}  // namespace velquin_index_test
