// Threads sharing one index: two query while a third writes. Every call runs
// under the index's lock, so nothing races and every answer stays right.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "index/encrypted_index.h"
#include "index/index_test_support.h"

namespace velquin_index_test {
namespace {

TEST(IndexThreadsTest, QueriesRunBesideUpserts) {
  constexpr uint64_t kDim = 8, kFirst = 400, kLater = 200;
  const DenseMatrix<float> data = ClusteredVectors(kFirst + kLater, kDim, 8, 13);
  LogCapture log;
  const TestKey key;
  const std::string name = UniqueName("threads");
  EncryptedIndex index(name, key.bytes, velquin::IndexIVFFlat(kDim),
                       ParamsFor(name, key.bytes, DBConfig(velquin::MEMORY), kDim, 4), log.logger(),
                       nullptr);
  DenseMatrix<float> first = RowsOf(data, 0, kFirst);
  index.Upsert(Ids("item", 0, kFirst), first, {}, {});

  std::atomic<uint64_t> wrong{0};
  std::atomic<uint64_t> failures{0};
  const auto query = [&](uint64_t offset) {
    try {
      for (uint64_t round = 0; round < 15; ++round) {
        // At most 395, so the four rows from at to at + 3 are among the 400 items stored before
        // the threads start. An item queried by its own vector is its own nearest, whatever the
        // writer has added by then.
        const uint64_t at = (offset + round * 7) % (kFirst - 4);
        velquin::QueryParams params;
        params.top_k = 1;
        params.n_probes = 1;
        const auto results = index.Query(RowsOf(data, at, 4), params);
        for (uint64_t q = 0; q < 4; ++q) {
          if (results.counts[q] != 1 || *results.ids.row(q) != "item" + std::to_string(at + q)) {
            ++wrong;
          }
        }
      }
    } catch (...) {
      // An exception leaving a thread's function would end the whole process, so it is counted
      // here and reported after the joins.
      ++failures;
    }
  };
  std::thread reader_a(query, 0), reader_b(query, 101);
  std::thread writer([&] {
    try {
      // Ten batches of 20, rows 400 to 599, each followed by a count so that another kind of call
      // runs beside the readers' queries.
      for (uint64_t at = kFirst; at < kFirst + kLater; at += 20) {
        DenseMatrix<float> batch = RowsOf(data, at, 20);
        index.Upsert(Ids("item", at, 20), batch, {}, {});
        index.GetNumVectors();
      }
    } catch (...) {
      ++failures;
    }
  });
  // The threads use locals of this test by reference, so all three must end before the counters
  // are read and those locals go.
  reader_a.join();
  reader_b.join();
  writer.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(index.GetNumVectors(), kFirst + kLater);
  EXPECT_EQ(index.ListIDs().size(), kFirst + kLater);
}

size_t ThreadsNow() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// A batch large enough for every region to want all cores runs on no more
// threads than the index's count, from whichever thread calls, and leaves the
// caller's own OpenMP count as it was.
TEST(IndexThreadsTest, CallsRunOnTheIndexsThreadCountFromAnyThread) {
  constexpr uint64_t kDim = 16, kItems = 20000;
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 cores";
#if defined(__SANITIZE_THREAD__)
  // Its regions run on several threads, whose joins in libgomp's barriers the
  // race detector cannot see; the plain build runs it.
  GTEST_SKIP() << "OpenMP teams are not instrumented";
#endif
  const DenseMatrix<float> data = ClusteredVectors(kItems, kDim, 8, 17);
  LogCapture log;
  const TestKey key;
  const int saved = omp_get_max_threads();
  for (const int threads : {1, 2}) {
    const std::string name = UniqueName("team");
    IndexParams params = ParamsFor(name, key.bytes, DBConfig(velquin::MEMORY), kDim, 0);
    params.cpu_threads = threads;
    auto index = std::make_unique<EncryptedIndex>(name, key.bytes, velquin::IndexIVFFlat(kDim),
                                                  params, log.logger(), nullptr);
    DenseMatrix<float> all = RowsOf(data, 0, kItems);
    index->Upsert(Ids("item", 0, kItems), all, {}, {});
    velquin::QueryParams query;
    query.top_k = 5;
    for (const bool creating_thread : {false, true}) {
      std::atomic<bool> done{false};
      std::atomic<size_t> most{0};
      std::thread sampler([&] {
        while (!done.load()) most.store(std::max(most.load(), ThreadsNow()));
      });
      size_t before = 0;
      int count_after = 0;
      auto call = [&] {
        omp_set_num_threads(7);
        before = ThreadsNow();
        index->Query(RowsOf(data, 0, 64), query);
        count_after = omp_get_max_threads();
      };
      if (creating_thread) {
        call();
      } else {
        std::thread(call).join();
      }
      done.store(true);
      sampler.join();
      EXPECT_LE(most.load(), before + threads - 1)
          << threads << " threads, from " << (creating_thread ? "the creating" : "another")
          << " thread";
      EXPECT_EQ(count_after, 7);
    }
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace velquin_index_test
