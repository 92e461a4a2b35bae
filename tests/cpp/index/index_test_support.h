// Fixtures of the index tests: store locations (memory and the servers of
// scripts/services.sh), index parameters, a logger whose lines a test reads
// back, clustered vectors and a brute-force reference search.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/index_params.h"
#include "foundation/db_config.h"
#include "foundation/dense_matrix.h"
#include "foundation/logger.h"
#include "index/encrypted_index.h"

namespace velquin_index_test {

using velquin::DBConfig;
using velquin::EncryptedIndex;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::IndexParams;

enum class Store { kMemory, kPostgres, kRedis };
const char* StoreName(Store store);

bool InCi();
// The location of `store` (table names are per test run), or nothing when its
// server is not configured.
std::optional<DBConfig> LocationOf(Store store, const std::string& table);

// Parameters as the client fills them: the same location for the index, data
// and items stores, and a "<table>_config" table beside them for the records.
IndexParams ParamsFor(const std::string& name, const uint8_t (&key)[32], const DBConfig& location,
                      uint64_t dimension = 0, std::optional<uint64_t> cache = std::nullopt);

// A name no other run or test uses.
std::string UniqueName(const std::string& prefix);

struct TestKey {
  uint8_t bytes[32];
  explicit TestKey(uint8_t seed = 7) {
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  }
};

// A logger at level INFO writing to its own file.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  velquin::Logger* logger() { return &logger_; }
  std::string Text() const;
  bool Contains(const std::string& needle) const;
  size_t CountOf(const std::string& needle) const;

 private:
  std::string path_;
  velquin::Logger logger_;
};

// `count` vectors of `dimension` values around `clusters` well separated
// centres (fixed seed); vector i belongs to cluster i % clusters.
DenseMatrix<float> ClusteredVectors(uint64_t count, uint64_t dimension, uint64_t clusters,
                                    uint64_t seed = 1, float spread = 0.05f);
// Row r of the matrix as its own 1-row matrix.
DenseMatrix<float> RowsOf(const DenseMatrix<float>& m, uint64_t first, uint64_t count);
std::vector<std::string> Ids(const std::string& prefix, uint64_t first, uint64_t count);
// How many of the items "item<first>" .. stored with data's rows [first,
// first + count) a query of their own vector finds first, at n_probes.
uint64_t FoundByOwnVector(EncryptedIndex& index, const DenseMatrix<float>& data, uint64_t first,
                          uint64_t count, uint64_t n_probes);

// The ids of the k items nearest to `query` among `vectors` (euclidean,
// double precision), restricted to the positions `allowed` holds when given.
std::vector<uint64_t> BruteForce(const DenseMatrix<float>& vectors, const float* query, uint64_t k,
                                 const std::vector<bool>* allowed = nullptr);
double SquaredDistance(const float* a, const float* b, uint64_t dimension);

// Asserts that the server of `store` is configured: fails when CI=true and
// skips otherwise.
#define VELQUIN_REQUIRE_STORE(store)                                                        \
  do {                                                                                      \
    if ((store) != ::velquin_index_test::Store::kMemory &&                                  \
        !::velquin_index_test::LocationOf((store), "probe").has_value()) {                  \
      if (::velquin_index_test::InCi()) {                                                   \
        FAIL() << ::velquin_index_test::StoreName(store) << " is not configured (CI=true)"; \
      }                                                                                     \
      GTEST_SKIP() << ::velquin_index_test::StoreName(store)                                \
                   << " is not configured; source /tmp/velquin-services/env";               \
    }                                                                                       \
  } while (0)

}  // namespace velquin_index_test
