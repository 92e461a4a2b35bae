// Index benchmark: upsert throughput, training, and recall@10 / queries per
// second at several n_probes, for one call of all queries and for one query
// per call, with the token cache off and on, plus where a query's time goes.
// run_index_bench.py makes the data, runs this and faiss-cpu, and prints the
// table; this program prints one JSON object per line.
//
//   index_bench <data dir> <items> <dimension> <queries> <lists> <store> <single> [probes...]
//
// <data dir> holds base.f32, queries.f32 (row-major float32) and gt.i32 (the
// exact 10 nearest base rows of each query); centroids.f32 is written there
// after training. <store> is memory, postgres or redis (the servers of
// scripts/services.sh, from VELQUIN_PG_CONN / VELQUIN_REDIS_HOST / _PORT).
// <single> is how many of the queries are also run one per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/encrypted_index_core.h"
#include "core/key_tree.h"
#include "core/row_codec.h"
#include "crypto/sealing.h"
#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"
#include "quantization/probing.h"
#include "quantization/ranking.h"

namespace {

using velquin::DBConfig;
using velquin::EncryptedIndex;
using velquin::EncryptedIndexTestPeer;
using velquin_encrypted_index::DenseMatrix;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

template <typename T>
std::vector<T> ReadFile(const std::string& path, size_t count) {
  std::vector<T> values(count);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(values.data()), count * sizeof(T))) {
    throw std::runtime_error("cannot read " + path);
  }
  return values;
}

DBConfig LocationFor(const std::string& store) {
  const auto env = [](const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
    return std::string(value);
  };
  if (store == "memory") return DBConfig(velquin::MEMORY);
  if (store == "postgres") return DBConfig(velquin::POSTGRES, "velquin_bench", env("VELQUIN_PG_CONN"));
  if (store == "redis") {
    return DBConfig(velquin::REDIS, "velquin_bench",
                    "host:" + env("VELQUIN_REDIS_HOST") + ",port:" + env("VELQUIN_REDIS_PORT") + ",db:0");
  }
  throw std::runtime_error("unknown store " + store);
}

DenseMatrix<float> Rows(const DenseMatrix<float>& m, uint64_t first, uint64_t count) {
  return DenseMatrix<float>(std::vector<float>(m.row(first), m.row(first) + count * m.cols), m.cols);
}

struct Bench {
  std::string store;
  uint64_t items, dimension, nq, lists, single;
  DenseMatrix<float> base, queries;
  std::vector<int32_t> truth;  // nq x 10
  std::unique_ptr<EncryptedIndex> index;
  velquin::Logger logger;

  double Recall(const velquin_encrypted_index::QueryResults& results, uint64_t first, uint64_t count) {
    uint64_t found = 0;
    for (uint64_t q = 0; q < count; ++q) {
      std::set<std::string> got;
      for (uint32_t s = 0; s < results.counts[q]; ++s) got.insert(*(results.ids.row(q) + s));
      for (int j = 0; j < 10; ++j) found += got.count(std::to_string(truth[(first + q) * 10 + j]));
    }
    return static_cast<double>(found) / (10.0 * count);
  }

  void SetCache(uint64_t capacity) {
    EncryptedIndexTestPeer::Core(*index).token_cache = velquin_encrypted_index::TokenCache(capacity);
  }

  static velquin::QueryParams Params(uint64_t n_probes) {
    velquin::QueryParams params;
    params.top_k = 10;
    params.n_probes = n_probes;
    params.include = {0};
    return params;
  }

  void Measure(uint64_t n_probes, bool cache) {
    SetCache(cache ? lists : 0);
    const velquin::QueryParams params = Params(n_probes);
    if (cache) index->Query(queries, params);  // warm: every probed list cached
    Clock::time_point start = Clock::now();
    const auto batch = index->Query(queries, params);
    const double batch_seconds = Seconds(start);
    const double batch_recall = Recall(batch, 0, nq);

    double single_found = 0;
    if (cache) {
      for (uint64_t q = 0; q < single; ++q) index->Query(Rows(queries, q, 1), params);
    }
    start = Clock::now();
    for (uint64_t q = 0; q < single; ++q) {
      single_found += Recall(index->Query(Rows(queries, q, 1), params), q, 1);
    }
    const double single_seconds = Seconds(start);
    std::printf(
        "{\"kind\":\"query\",\"store\":\"%s\",\"n_probes\":%lu,\"cache\":%s,"
        "\"batch_qps\":%.1f,\"batch_recall\":%.4f,\"single_qps\":%.1f,\"single_recall\":%.4f}\n",
        store.c_str(), n_probes, cache ? "true" : "false", nq / batch_seconds, batch_recall,
        single / single_seconds, single_found / single);
    std::fflush(stdout);
  }

  // The retrieval of one batch call, step by step with the core's own parts.
  void Breakdown(uint64_t n_probes) {
    SetCache(0);
    auto& core = EncryptedIndexTestPeer::Core(*index);
    const auto& quantizers = EncryptedIndexTestPeer::QuantizersOf(*index);
    const auto metric = static_cast<velquin::DistanceMetric>(index->index_config()->metric_);

    Clock::time_point start = Clock::now();
    const auto probe = velquin_encrypted_index::ProbeCentroids(queries, quantizers, n_probes, metric, 0.0f);
    const double probing = Seconds(start);

    start = Clock::now();
    core.LoadCounterMap();
    core.EnsureSaltsAndSeeds();
    const auto tokens = velquin_encrypted_index::GenerateQueryTokens(
        probe.centroid_ids, core.salts_and_seeds, core.counter_map, core.tree_depth);
    const double key_tree = Seconds(start);

    start = Clock::now();
    const auto entries = core.index_store->BatchGetItems(tokens.keys);
    std::vector<uint64_t> hash_ids = velquin_encrypted_index::DecryptHashIds(entries, tokens.pads);
    std::unordered_set<uint64_t> seen;
    std::vector<uint64_t> unique;
    for (uint64_t id : hash_ids) {
      if (seen.insert(id).second) unique.push_back(id);
    }
    const auto sealed = core.data_store->BatchGetVariable(unique);
    const double store_reads = Seconds(start);

    // Opening as retrieval does it: each row opened on a thread and read
    // straight into the columns there.
    start = Clock::now();
    velquin_encrypted_index::CandidateSet candidates;
    const uint64_t width = core.payload_size;
    candidates.item_ids.resize(unique.size());
    candidates.metadata.resize(unique.size());
    std::vector<uint8_t> payload_bytes(unique.size() * width);
    std::vector<std::string> errors;
    velquin_encrypted_index::OpenEach(
        sealed, core.data_key, errors, 16, [&](size_t r, const std::vector<uint8_t>& row) {
          uint32_t token = 0;
          velquin_encrypted_index::UnpackRow(row.data(), row.size(), width,
                                             candidates.item_ids[r], token,
                                             candidates.metadata[r],
                                             payload_bytes.data() + r * width);
        });
    candidates.payloads = DenseMatrix<uint8_t>(std::move(payload_bytes), width);
    const double opening = Seconds(start);

    // Group offsets per probed list, as retrieval builds them: each kept id
    // belongs to the list whose entries named it first.
    std::vector<uint64_t> kept_before(hash_ids.size() + 1, 0);
    {
      std::unordered_set<uint64_t> placed;
      for (uint64_t i = 0; i < hash_ids.size(); ++i) {
        kept_before[i + 1] = kept_before[i] + (placed.insert(hash_ids[i]).second ? 1 : 0);
      }
    }
    candidates.token_indices.clear();
    for (uint64_t offset : tokens.offsets) candidates.token_indices.push_back(kept_before[offset]);
    DenseMatrix<float> vectors(candidates.payloads.rows, candidates.payloads.cols / 4);
    std::memcpy(vectors.data.data(), candidates.payloads.data.data(), vectors.data.size() * 4);
    start = Clock::now();
    velquin_encrypted_index::RankCandidates(candidates, vectors, probe, queries, 10, metric, {0});
    const double ranking = Seconds(start);
    std::printf(
        "{\"kind\":\"breakdown\",\"store\":\"%s\",\"n_probes\":%lu,\"candidates\":%zu,"
        "\"probing_s\":%.4f,\"key_tree_s\":%.4f,\"store_reads_s\":%.4f,\"opening_s\":%.4f,"
        "\"ranking_s\":%.4f}\n",
        store.c_str(), n_probes, unique.size(), probing, key_tree, store_reads, opening, ranking);
    std::fflush(stdout);
  }

  void Run(const std::string& dir, const std::vector<uint64_t>& probes) {
    base = DenseMatrix<float>(ReadFile<float>(dir + "/base.f32", items * dimension), dimension);
    queries = DenseMatrix<float>(ReadFile<float>(dir + "/queries.f32", nq * dimension), dimension);
    truth = ReadFile<int32_t>(dir + "/gt.i32", nq * 10);
    logger.configure("critical", false);

    uint8_t key[32];
    std::mt19937 generator(std::random_device{}());
    for (uint8_t& byte : key) byte = static_cast<uint8_t>(generator());
    const std::string name = "bench-" + std::to_string(generator());
    const DBConfig location = LocationFor(store);
    DBConfig config_location = location;  // records have a table layout of their own
    if (config_location.table_name_) *config_location.table_name_ += "_config";
    velquin_encrypted_index::IndexParams params(name, key, location, config_location, location,
                                                location, 0, false, std::nullopt);
    params.payload_size = dimension * 4;
    index = std::make_unique<EncryptedIndex>(name, key, velquin::IndexIVFFlat(dimension), params,
                                             &logger, nullptr);

    Clock::time_point start = Clock::now();
    for (uint64_t at = 0; at < items; at += 10000) {
      const uint64_t n = std::min<uint64_t>(10000, items - at);
      std::vector<std::string> ids;
      for (uint64_t i = at; i < at + n; ++i) ids.push_back(std::to_string(i));
      DenseMatrix<float> batch = Rows(base, at, n);
      index->Upsert(ids, batch, {}, {});
    }
    const double upsert_seconds = Seconds(start);
    std::printf("{\"kind\":\"upsert\",\"store\":\"%s\",\"items\":%lu,\"items_per_s\":%.1f}\n",
                store.c_str(), items, items / upsert_seconds);
    std::fflush(stdout);

    start = Clock::now();
    velquin::TrainingConfig training;
    training.n_lists = lists;
    index->TrainIndex(training);
    std::printf("{\"kind\":\"train\",\"store\":\"%s\",\"lists\":%lu,\"seconds\":%.2f}\n",
                store.c_str(), lists, Seconds(start));
    std::fflush(stdout);

    const auto& coarse = EncryptedIndexTestPeer::QuantizersOf(*index).coarse.at(0).centroids;
    std::ofstream out(dir + "/centroids.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(coarse.data.data()), coarse.data.size() * sizeof(float));
    out.close();

    for (bool cache : {false, true}) {
      for (uint64_t n_probes : probes) Measure(n_probes, cache);
    }
    for (uint64_t n_probes : probes) Breakdown(n_probes);
    index->DeleteIndex();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::cerr << "usage: index_bench <data dir> <items> <dimension> <queries> <lists> <store> "
                 "<single> [probes...]\n";
    return 2;
  }
  Bench bench;
  bench.items = std::stoull(argv[2]);
  bench.dimension = std::stoull(argv[3]);
  bench.nq = std::stoull(argv[4]);
  bench.lists = std::stoull(argv[5]);
  bench.store = argv[6];
  bench.single = std::min<uint64_t>(std::stoull(argv[7]), bench.nq);
  std::vector<uint64_t> probes;
  for (int i = 8; i < argc; ++i) probes.push_back(std::stoull(argv[i]));
  if (probes.empty()) probes = {1, 2, 4, 8, 16, 32};
  try {
    bench.Run(argv[1], probes);
  } catch (const std::exception& e) {
    std::cerr << "index_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
