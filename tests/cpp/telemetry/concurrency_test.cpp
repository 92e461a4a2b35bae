// Threads recording into one aggregator while its worker flushes, and
// guarded calls failing on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/aggregator_test_peer.h"
#include "telemetry/error_reporting_scope.h"
#include "telemetry/loopback_receiver.h"

namespace velquin::internal {
namespace {

using testing::LoopbackReceiver;
using namespace std::chrono_literals;

// Checks by totals that nothing is lost or sent twice when recording overlaps with flushing: what
// the receiver got must add up to exactly what the threads recorded.
TEST(TelemetryThreads, CountsAndErrorsFromManyThreadsAreAllDelivered) {
  constexpr int kThreads = 4;
  constexpr int kCountsPerThread = 3000;
  constexpr int kErrorsPerThread = 20;  // 80 in all: under the pending limit
  LoopbackReceiver receiver;
  {
    auto settings = TestSettings(receiver.Url());
    // Replaces the one-hour interval of TestSettings, so the worker really flushes while the
    // threads record.
    settings.flush_interval = 1ms;
    TelemetryAggregator aggregator("k", settings);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCountsPerThread; ++i) {
          aggregator.RecordEventCount(TelemetryEventType::Upsert, 1);
          if (i % 300 == 0) std::this_thread::sleep_for(2ms);  // let the worker flush in between
          // 3000 / 20 = 150, so an error is recorded at i = 0, 150, up to 2850: 20 per thread.
          if (i % (kCountsPerThread / kErrorsPerThread) == 0) {
            aggregator.RecordError("thread " + std::to_string(t) + " error " + std::to_string(i));
          }
        }
      });
    }
    // The threads use the aggregator by reference, so they must end before it is destroyed at the
    // end of this block.
    for (auto& thread : threads) thread.join();
  }  // the final flush sends the rest

  int64_t upserts = 0;
  int errors = 0;
  for (const auto& request : receiver.Requests()) {
    const auto body = nlohmann::json::parse(request.body);
    for (const auto& event : body.at("events")) {
      // One upsert event may stand for many calls, so its count is summed, while each error is an
      // event of its own.
      if (event.at("type") == "upsert") upserts += event.at("count").get<int64_t>();
      if (event.at("type") == "error") ++errors;
    }
  }
  // More than one request shows that flushes happened besides the final one.
  EXPECT_GT(receiver.RequestCount(), 1u);
  EXPECT_EQ(upserts, int64_t{kThreads} * kCountsPerThread);
  EXPECT_EQ(errors, kThreads * kErrorsPerThread);
}

TEST(TelemetryThreads, FailuresOnTwoThreadsAreRecordedOnceEach) {
  LoopbackReceiver receiver;
  TelemetryAggregator aggregator("k", TestSettings(receiver.Url()));
  // Holds both threads inside their inner scope before either throws. If depth or the reported
  // flag were shared between threads, one failure would hide the other and only one would be
  // recorded.
  std::barrier both_inside(2);
  ::testing::internal::CaptureStderr();
  auto failing_call = [&](std::string name) {
    // An exception leaving a thread's function would terminate the process, so it is caught here.
    try {
      RunGuarded("LoadIndex", &aggregator, [&] {
        RunGuarded("EncryptedIndex", &aggregator, [&] {
          both_inside.arrive_and_wait();  // both threads are two scopes deep
          throw std::runtime_error(name);
        });
      });
    } catch (const std::runtime_error&) {
    }
  };
  std::thread a(failing_call, "a");
  std::thread b(failing_call, "b");
  a.join();
  b.join();
  std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> messages;
  for (const auto& event : TelemetryAggregatorTestPeer::PendingErrors(aggregator)) messages.push_back(event.message);
  // Either thread may record first; sorting makes the comparison independent of that.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"Exception in EncryptedIndex: a", "Exception in EncryptedIndex: b"}));
  for (const char* line : {"[ERROR] Exception in EncryptedIndex: a\n", "[ERROR] Exception in LoadIndex: a\n",
                           "[ERROR] Exception in EncryptedIndex: b\n", "[ERROR] Exception in LoadIndex: b\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velquin::internal
