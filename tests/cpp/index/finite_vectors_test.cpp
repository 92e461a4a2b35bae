// Vectors holding a NaN or an infinity: upsert and query refuse them before
// anything is read or written, and one stored by an older build is left out
// of training instead of pulling every list into one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"
#include "index/index_test_support.h"

namespace velquin_index_test {
namespace {

using velquin::EncryptedIndexTestPeer;
using velquin::IndexIVFFlat;
using velquin::QueryParams;
using velquin_encrypted_index::QueryResults;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class FiniteVectorsTest : public ::testing::Test {
 protected:
  // Dimension 0: the first accepted upsert fixes it.
  void Open(uint64_t dimension = 0) {
    const std::string name = UniqueName("finite");
    index_ = std::make_unique<EncryptedIndex>(
        name, key_.bytes, IndexIVFFlat(dimension),
        ParamsFor(name, key_.bytes, DBConfig(velquin::MEMORY), dimension), log_.logger(),
        nullptr);
  }

  template <typename Fn>
  static std::string InvalidArgumentOf(Fn&& fn) {
    testing::internal::CaptureStderr();
    std::string text = "no exception";
    try {
      fn();
    } catch (const std::invalid_argument& e) {
      text = e.what();
    } catch (const std::exception& e) {
      text = std::string("wrong type: ") + e.what();
    }
    testing::internal::GetCapturedStderr();
    return text;
  }

  TestKey key_;
  LogCapture log_;
  std::unique_ptr<EncryptedIndex> index_;
};

TEST_F(FiniteVectorsTest, UpsertAndQueryRefuseThemBeforeAnythingIsStored) {
  struct Case {
    uint64_t row;
    uint64_t column;
    float value;
  };
  const Case cases[] = {{0, 0, kNan}, {2, 3, kInf}, {1, 1, -kInf}, {2, 0, -kNan}};
  Open();
  for (const Case& c : cases) {
    DenseMatrix<float> vectors(3, 4);
    std::iota(vectors.data.begin(), vectors.data.end(), 1.0f);
    vectors.row(c.row)[c.column] = c.value;
    const std::string text =
        InvalidArgumentOf([&] { index_->Upsert(Ids("bad", 0, 3), vectors, {}, {}); });
    EXPECT_EQ(text, "Each vector must hold finite values only: the vector at index " +
                        std::to_string(c.row) + " has a NaN or infinite value.");
    EXPECT_EQ(index_->GetNumVectors(), 0u);
    EXPECT_EQ(index_->index_config()->dimension(), 0u) << "a refused batch fixed the dimension";
  }
  EXPECT_TRUE(index_->Get(Ids("bad", 0, 3), {}).empty());

  DenseMatrix<float> good(2, 4);
  std::iota(good.data.begin(), good.data.end(), 0.0f);
  DenseMatrix<float> taken = good;  // the upsert takes its vectors over
  index_->Upsert(Ids("good", 0, 2), taken, {}, {});
  QueryParams params;
  params.top_k = 2;
  for (const Case& c : cases) {
    DenseMatrix<float> queries(3, 4);
    queries.row(c.row)[c.column] = c.value;
    EXPECT_EQ(InvalidArgumentOf([&] { index_->Query(queries, params); }),
              "Each query vector must hold finite values only: the query vector at index " +
                  std::to_string(c.row) + " has a NaN or infinite value.");
  }
  EXPECT_EQ(index_->Query(RowsOf(good, 1, 1), params).counts[0], 2u);
}

TEST_F(FiniteVectorsTest, ANanVectorStoredEarlierDoesNotCollapseTraining) {
  constexpr uint64_t kDimension = 8, kItems = 20000, kLists = 16;
  Open(kDimension);
  const DenseMatrix<float> data = ClusteredVectors(kItems, kDimension, kLists, 5);
  for (uint64_t at = 0; at < kItems; at += 5000) {
    DenseMatrix<float> batch = RowsOf(data, at, 5000);
    index_->Upsert(Ids("item", at, 5000), batch, {}, {});
  }
  // What an older build let through: stored behind the upsert's checks.
  velquin_encrypted_index::IngestBatch stored;
  stored.input_tokens = {0};
  stored.ids = {"nan-item"};
  stored.payloads = DenseMatrix<uint8_t>(1, kDimension * sizeof(float));
  const std::vector<float> nan_vector(kDimension, kNan);
  std::memcpy(stored.payloads.data.data(), nan_vector.data(), stored.payloads.data.size());
  EncryptedIndexTestPeer::Core(*index_).AddItems(stored);

  velquin::Logger* previous = velquin::current_logger.exchange(log_.logger());
  velquin::TrainingConfig config;
  config.n_lists = kLists;
  config.max_iters = 30;
  index_->TrainIndex(config);
  velquin::current_logger.store(previous);
  EXPECT_TRUE(log_.Contains("[WARNING] Training leaves out 1 of 20001 vectors")) << log_.Text();

  // Spread over the lists, none holding several clusters' share. (k-means
  // may leave a list or two empty when two centroids share a cluster.)
  const std::vector<uint32_t>& counts = EncryptedIndexTestPeer::Core(*index_).counter_map;
  ASSERT_EQ(counts.size(), kLists);
  const uint32_t largest = *std::max_element(counts.begin(), counts.end());
  EXPECT_GE(std::count_if(counts.begin(), counts.end(), [](uint32_t n) { return n > 0; }),
            kLists / 2);
  EXPECT_LT(largest, 4 * (kItems / kLists)) << "one list holds " << largest;

  QueryParams params;
  params.top_k = 1;  // n_probes 0: the automatic number, one list here
  for (uint64_t row = 0; row < kItems; row += kItems / 50) {
    const QueryResults results = index_->Query(RowsOf(data, row, 1), params);
    ASSERT_EQ(results.counts[0], 1u) << "item " << row;
    EXPECT_EQ(*results.ids.row(0), "item" + std::to_string(row));
  }
  // The stored NaN item is still there to be read back or deleted.
  EXPECT_EQ(index_->Get({"nan-item"}, {}).size(), 1u);
}

}  // namespace
}  // namespace velquin_index_test
