/*
 * Supplies index tests with store locations, parameters, reproducible data and two ways to judge
 * search results. Server locations come from environment variables, and an unset one yields no
 * location, so a test can skip or fail before it builds an index. Vectors are generated from a
 * seed, cut into batches by row range and named by row number; that shared numbering lets a result
 * id be checked against the row it came from. Log output goes through a temporary file that is
 * read back on demand.
 */
#include "index/index_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

namespace velquin_index_test {

const char* StoreName(Store store) {
  switch (store) {
    case Store::kMemory: return "memory";
    case Store::kPostgres: return "PostgreSQL";
    case Store::kRedis: return "Redis";
  }
  return "?";
}

// Just the exact text "true" counts; a CI variable set to "1" or "TRUE" does not.
bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

namespace {
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty is treated as unset, so no connection string is built from
  // blanks.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
}  // namespace

// Checks configuration only: no connection is opened, so a returned location does not prove that
// the server answers. The memory store needs no variable and ignores `table`.
std::optional<DBConfig> LocationOf(Store store, const std::string& table) {
  switch (store) {
    case Store::kMemory:
      return DBConfig(velquin::MEMORY);
    case Store::kPostgres: {
      auto conn = Env("VELQUIN_PG_CONN");
      if (!conn) return std::nullopt;
      return DBConfig(velquin::POSTGRES, table, *conn);
    }
    case Store::kRedis: {
      auto host = Env("VELQUIN_REDIS_HOST");
      auto port = Env("VELQUIN_REDIS_PORT");
      if (!host || !port) return std::nullopt;
      return DBConfig(velquin::REDIS, table, "host:" + *host + ",port:" + *port + ",db:0");
    }
  }
  return std::nullopt;
}

IndexParams ParamsFor(const std::string& name, const uint8_t (&key)[32], const DBConfig& location,
                      uint64_t dimension, std::optional<uint64_t> cache) {
  // A configuration table has its own layout, so it gets its own table.
  DBConfig config_location = location;
  // A location without a table name has nothing to extend and is used as it is.
  if (config_location.table_name_) *config_location.table_name_ += "_config";
  IndexParams params(name, key, location, config_location, location, location, 1, false, cache);
  params.tree_depth = 32;
  params.vocab_size = 1;
  // Four bytes for each float value: dimension 8 gives 32, and the default dimension 0 gives 0.
  params.payload_size = dimension * 4;
  return params;
}

std::string UniqueName(const std::string& prefix) {
  // The generator is static, so it is seeded once per process and later calls continue its
  // sequence. The process id tells apart test binaries running at the same time.
  static std::mt19937_64 generator(std::random_device{}());
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(generator() % 1000000000);
}

LogCapture::LogCapture() {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array. The
  // descriptor is closed at once because the logger is given the path.
  char path[] = "/tmp/velquin-index-log-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  path_ = path;
  logger_.configure("info", true, path_);
}

LogCapture::~LogCapture() { std::remove(path_.c_str()); }

// Reads the whole file again on each call, so lines logged between two calls show up in the
// second. A file that cannot be opened gives an empty string.
std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool LogCapture::Contains(const std::string& needle) const {
  return Text().find(needle) != std::string::npos;
}

size_t LogCapture::CountOf(const std::string& needle) const {
  const std::string text = Text();
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

DenseMatrix<float> ClusteredVectors(uint64_t count, uint64_t dimension, uint64_t clusters,
                                    uint64_t seed, float spread) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, spread);
  std::vector<float> centres(clusters * dimension);
  // All centres are drawn before any noise, and noise is drawn row by row. With the other
  // arguments equal, a larger count therefore only appends rows. `clusters` must not be zero, as
  // it is a divisor below.
  for (float& value : centres) value = centre(generator);
  DenseMatrix<float> vectors(count, dimension);
  for (uint64_t i = 0; i < count; ++i) {
    const float* c = centres.data() + (i % clusters) * dimension;
    for (uint64_t d = 0; d < dimension; ++d) vectors.row(i)[d] = c[d] + noise(generator);
  }
  return vectors;
}

DenseMatrix<float> RowsOf(const DenseMatrix<float>& m, uint64_t first, uint64_t count) {
  // Copies one contiguous block, which relies on rows lying one after another; first + count must
  // not exceed m.rows.
  std::vector<float> values(m.row(first), m.row(first) + count * m.cols);
  return DenseMatrix<float>(std::move(values), m.cols);
}

std::vector<std::string> Ids(const std::string& prefix, uint64_t first, uint64_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (uint64_t i = first; i < first + count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

uint64_t FoundByOwnVector(EncryptedIndex& index, const DenseMatrix<float>& data, uint64_t first,
                          uint64_t count, uint64_t n_probes) {
  velquin::QueryParams params;
  params.top_k = 1;
  params.n_probes = n_probes;
  const auto results = index.Query(RowsOf(data, first, count), params);
  uint64_t found = 0;
  for (uint64_t q = 0; q < count; ++q) {
    // The count is tested first, so an empty result row is never dereferenced. Names use first +
    // q: with first = 12000, query 3 must return "item12003".
    found += results.counts[q] == 1 && *results.ids.row(q) == "item" + std::to_string(first + q);
  }
  return found;
}

double SquaredDistance(const float* a, const float* b, uint64_t dimension) {
  double sum = 0;
  for (uint64_t d = 0; d < dimension; ++d) {
    // Widening before the subtraction keeps float rounding out of the reference distances.
    const double diff = static_cast<double>(a[d]) - b[d];
    sum += diff * diff;
  }
  return sum;
}

std::vector<uint64_t> BruteForce(const DenseMatrix<float>& vectors, const float* query, uint64_t k,
                                 const std::vector<bool>* allowed) {
  std::vector<std::pair<double, uint64_t>> scored;
  scored.reserve(vectors.rows);
  for (uint64_t i = 0; i < vectors.rows; ++i) {
    if (allowed && !(*allowed)[i]) continue;
    scored.emplace_back(SquaredDistance(vectors.row(i), query, vectors.cols), i);
  }
  // Without this limit, partial_sort would get a middle iterator past the end when fewer than k
  // rows are allowed. Equal distances are ordered by the lower row number, the second part of the
  // pair.
  k = std::min<uint64_t>(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + k, scored.end());
  std::vector<uint64_t> nearest(k);
  for (uint64_t i = 0; i < k; ++i) nearest[i] = scored[i].second;
  return nearest;
}

}  // namespace velquin_index_test
