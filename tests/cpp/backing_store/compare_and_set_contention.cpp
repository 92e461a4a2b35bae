#include "backing_store/compare_and_set_contention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <numeric>
#include <thread>

namespace velquin_test {

using velquin_encrypted_index::internal::backing_store::Keystore;

namespace {

constexpr uint64_t kMapKey = ~uint64_t{0};
constexpr uint64_t kVersionKey = 42;

// The map holds one little-endian 64-bit counter per thread.
std::vector<uint64_t> Decode(const std::vector<uint8_t>& map, int threads) {
  std::vector<uint64_t> counters(threads, 0);
  for (int t = 0; t < threads && static_cast<size_t>(8 * t + 8) <= map.size(); ++t) {
    for (int b = 7; b >= 0; --b) counters[t] = (counters[t] << 8) | map[8 * t + b];
  }
  return counters;
}

std::vector<uint8_t> Encode(const std::vector<uint64_t>& counters) {
  std::vector<uint8_t> map(8 * counters.size());
  for (size_t t = 0; t < counters.size(); ++t) {
    for (int b = 0; b < 8; ++b) map[8 * t + b] = static_cast<uint8_t>(counters[t] >> (8 * b));
  }
  return map;
}

}  // namespace

void ExpectCompareAndSetSerialises(const std::function<std::unique_ptr<Keystore>()>& open,
                                   int threads, int successes_per_thread) {
  std::vector<std::unique_ptr<Keystore>> stores;
  for (int t = 0; t < threads; ++t) stores.push_back(open());

  std::vector<std::vector<uint64_t>> won_versions(threads);
  std::vector<std::string> errors(threads);
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      Keystore& store = *stores[t];
      try {
        const int max_attempts = 200 * successes_per_thread;
        for (int attempt = 0; attempt < max_attempts &&
                              static_cast<int>(won_versions[t].size()) < successes_per_thread;
             ++attempt) {
          auto [map, version] = store.GetMap(kMapKey, kVersionKey);
          std::vector<uint64_t> counters = Decode(map, threads);
          ++counters[t];
          if (store.PushMap(kMapKey, Encode(counters), kVersionKey, version)) {
            won_versions[t].push_back(version);
          }
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& worker : workers) worker.join();

  std::vector<uint64_t> all;
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    EXPECT_EQ(static_cast<int>(won_versions[t].size()), successes_per_thread) << "thread " << t;
    all.insert(all.end(), won_versions[t].begin(), won_versions[t].end());
  }
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> expected(all.size());
  std::iota(expected.begin(), expected.end(), 0);
  // Each version was won exactly once, and none was skipped.
  EXPECT_EQ(all, expected);

  auto [map, version] = stores[0]->GetMap(kMapKey, kVersionKey);
  EXPECT_EQ(version, all.size());
  std::vector<uint64_t> counters = Decode(map, threads);
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(counters[t], won_versions[t].size()) << "counter of thread " << t << " lost";
  }
  stores[0]->DeleteIndex();
}

}  // namespace velquin_test
