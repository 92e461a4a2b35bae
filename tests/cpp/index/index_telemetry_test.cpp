// What the index operations count in telemetry, and the errors they report,
// delivered to a loopback receiver.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "index/encrypted_index.h"
#include "index/index_test_support.h"
#include "telemetry/aggregator_test_peer.h"
#include "telemetry/loopback_receiver.h"

namespace velquin_index_test {
namespace {

using velquin::internal::TelemetryAggregator;
using velquin::internal::TelemetryAggregatorTestPeer;

// The fixture gives each test its own receiver, aggregator and index, so counts from one test
// cannot appear in another.
class IndexTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry_ = std::make_shared<TelemetryAggregator>(
        "test-key", velquin::internal::TestSettings(receiver_.Url()));
    const TestKey key;
    const std::string name = UniqueName("telemetry");
    index_ = std::make_unique<EncryptedIndex>(name, key.bytes, velquin::IndexIVFFlat(2),
                                              ParamsFor(name, key.bytes, DBConfig(velquin::MEMORY), 2),
                                              log_.logger(), telemetry_);
  }

  // Flushes and returns the counts per type and the error descriptions sent.
  std::map<std::string, int64_t> Flushed(std::vector<std::string>* errors = nullptr) {
    // The request count is taken before the flush, so the loop below reads just the requests that
    // came after it. If none arrives, the loop has nothing to read and the map stays empty.
    const size_t before = receiver_.RequestCount();
    TelemetryAggregatorTestPeer::Flush(*telemetry_);
    receiver_.WaitForRequests(before + 1, std::chrono::seconds(5));
    std::map<std::string, int64_t> counts;
    const auto requests = receiver_.Requests();
    for (size_t r = before; r < requests.size(); ++r) {
      const nlohmann::json body = nlohmann::json::parse(requests[r].body);
      for (const auto& event : body["events"]) {
        if (event["type"] == "error") {
          if (errors) errors->push_back(event["description"]);
        } else {
          // A type seen for the first time starts at zero and later counts are added, so the
          // totals do not depend on how events are split over requests.
          counts[event["type"]] += event["count"].get<int64_t>();
        }
      }
    }
    return counts;
  }

  // Members are destroyed in reverse order. index_ comes last because it holds a raw pointer to
  // the logger inside log_, which has to outlive it.
  velquin::testing::LoopbackReceiver receiver_;
  std::shared_ptr<TelemetryAggregator> telemetry_;
  LogCapture log_;
  std::unique_ptr<EncryptedIndex> index_;
};

TEST_F(IndexTelemetryTest, OperationsCountWhatTheyHandled) {
  EXPECT_TRUE(index_->ListIDs().empty());  // nothing stored: nothing counted
  DenseMatrix<float> vectors(std::vector<float>{0, 0, 1, 1, 2, 2}, 2);
  index_->Upsert({"a", "b", "c"}, vectors, {}, {});
  velquin::QueryParams params;
  params.top_k = 5;
  params.n_probes = 1;
  index_->Query(DenseMatrix<float>(std::vector<float>{0, 0, 1, 1}, 2), params);
  index_->Get({"a", "x", "y"}, {});
  index_->Delete({"b", "z"});
  index_->Delete({});
  index_->ListIDs();  // two left
  // Queries count as rows times top_k, 2 * 5 = 10, though just three vectors are stored. Get
  // counts the three ids asked for, found or not, and the last ListIDs adds its two ids to the
  // same type, giving 5. Delete counts b and the unknown z.
  EXPECT_EQ(Flushed(), (std::map<std::string, int64_t>{
                           {"upsert", 3}, {"query", 10}, {"get", 5}, {"delete", 2}}));
}

TEST_F(IndexTelemetryTest, AFailureIsReportedOnce) {
  index_->DeleteIndex();
  EXPECT_THROW(index_->Get({"a"}, {}), std::runtime_error);
  std::vector<std::string> errors;
  // The failed Get must leave no "get" entry, not even one of zero, since the map has to be empty.
  EXPECT_TRUE(Flushed(&errors).empty());
  EXPECT_EQ(errors, (std::vector<std::string>{std::string("Exception in Get: ") +
                                              velquin::kNotConnectedMessage}));
}

}  // namespace
}  // namespace velquin_index_test
