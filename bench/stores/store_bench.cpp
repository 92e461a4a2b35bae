// Push and fetch throughput of the Redis and PostgreSQL stores: 100,000 rows of
// 3 KB of random bytes (sealed rows look random), in batches of 10,000 as the
// core sends them. Prints one line per store and operation:
//   <store> <push|fetch> <rows> <seconds> <rows/s>
// run_store_bench.sh runs it beside the servers' own bulk tools.
//
// usage: velquin_bench_stores <redis|postgres> <connection> [rows] [row bytes] [batch]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backing_store/keystore.h"
#include "backing_store/postgres_keystore.h"
#include "backing_store/redis_keystore.h"
#include "foundation/db_config.h"

namespace {

using velquin_encrypted_index::internal::backing_store::DATA;
using velquin_encrypted_index::internal::backing_store::Keystore;
using velquin_encrypted_index::internal::backing_store::PostgresKeystore;
using velquin_encrypted_index::internal::backing_store::RedisKeystore;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <redis|postgres> <connection> [rows] [row bytes] [batch]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const std::string connection = argv[2];
  const size_t rows = argc > 3 ? std::stoul(argv[3]) : 100000;
  const size_t row_bytes = argc > 4 ? std::stoul(argv[4]) : 3072;
  const size_t batch = argc > 5 ? std::stoul(argv[5]) : 10000;

  std::mt19937_64 gen(42);
  const uint64_t index_id = (gen() >> 8) << 4;
  std::unique_ptr<Keystore> store;
  if (kind == "redis") {
    store = std::make_unique<RedisKeystore>(
        velquin::DBConfig(velquin::REDIS, "velquin_bench_config", connection), "bench", index_id,
        DATA);
  } else if (kind == "postgres") {
    store = std::make_unique<PostgresKeystore>(
        velquin::DBConfig(velquin::POSTGRES, "velquin_bench_items", connection), "bench",
        index_id, DATA);
  } else {
    std::fprintf(stderr, "unknown store %s\n", kind.c_str());
    return 2;
  }
  store->DeleteIndex();

  // Built batch by batch beforehand, so the timings hold only the store's work.
  std::vector<std::vector<uint64_t>> key_batches;
  std::vector<std::vector<std::vector<uint8_t>>> value_batches;
  for (size_t begin = 0; begin < rows; begin += batch) {
    const size_t count = std::min(rows, begin + batch) - begin;
    key_batches.emplace_back(count);
    value_batches.emplace_back(count, std::vector<uint8_t>(row_bytes));
    for (size_t i = 0; i < count; ++i) {
      key_batches.back()[i] = gen();
      std::vector<uint8_t>& value = value_batches.back()[i];
      for (size_t b = 0; b < row_bytes; b += 8) {
        const uint64_t word = gen();
        for (size_t j = 0; j < 8 && b + j < row_bytes; ++j) value[b + j] = word >> (8 * j);
      }
    }
  }

  auto push_start = Clock::now();
  for (size_t b = 0; b < key_batches.size(); ++b) {
    store->BatchPushVariable(key_batches[b], value_batches[b]);
  }
  const double push_seconds = Seconds(push_start);

  size_t fetched = 0;
  auto fetch_start = Clock::now();
  for (size_t b = 0; b < key_batches.size(); ++b) {
    auto got = store->BatchGetVariable(key_batches[b]);
    for (size_t i = 0; i < got.size(); ++i) fetched += got[i] == value_batches[b][i];
  }
  const double fetch_seconds = Seconds(fetch_start);
  store->DeleteIndex();
  if (fetched != rows) {
    std::fprintf(stderr, "fetched %zu of %zu rows intact\n", fetched, rows);
    return 1;
  }

  std::printf("%s push %zu %.3f %.0f\n", kind.c_str(), rows, push_seconds, rows / push_seconds);
  std::printf("%s fetch %zu %.3f %.0f\n", kind.c_str(), rows, fetch_seconds, rows / fetch_seconds);
  return 0;
}
