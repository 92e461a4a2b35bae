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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/encrypted_index_core.h"
#include "core/key_tree.h"
#include "core/recording_keystore.h"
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

// Reads exactly count values in the machine's own byte order. A file that is too short throws,
// while extra data at its end is ignored.
template <typename T>
std::vector<T> ReadFile(const std::string& path, size_t count) {
  std::vector<T> values(count);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(values.data()), count * sizeof(T))) {
    throw std::runtime_error("cannot read " + path);
  }
  return values;
}

// Environment variables are read only for the store that was chosen, so a memory run needs none.
// An unset or empty variable throws here, before an index is created.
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

// Copies rows first to first + count - 1 into a matrix of its own; the caller must keep that range
// within m.
DenseMatrix<float> Rows(const DenseMatrix<float>& m, uint64_t first, uint64_t count) {
  return DenseMatrix<float>(std::vector<float>(m.row(first), m.row(first) + count * m.cols), m.cols);
}

// The core's own store behind a recorder that also times the reads a query
// makes, per kind of read.
class TimedStore : public velquin_test::RecordingKeystore {
 public:
  using RecordingKeystore::RecordingKeystore;

  // Running totals for one kind of read since the last Reset.
  struct Op {
    uint64_t calls = 0;
    uint64_t keys = 0;
    double seconds = 0;
  };
  std::map<std::string, Op> ops;

  void Reset() {
    ops.clear();
    ClearCalls();
  }
  // The sum over all kinds of read. Steps subtracts it from a step's whole time to separate store
  // time from the rest.
  double Seconds() const {
    double total = 0;
    for (const auto& [name, op] : ops) total += op.seconds;
    return total;
  }

  // Runs one read and books its time, one call and its number of keys under name, creating the
  // entry on first use. A read that throws books nothing.
  template <typename Read>
  auto Timed(const char* name, uint64_t keys, Read read) {
    ClearCalls();  // the recorder's list would only grow
    const Clock::time_point start = Clock::now();
    auto result = read();
    Op& op = ops[name];
    // Written out in full because inside this class the name Seconds means the member above, which
    // hides the free function.
    op.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    op.calls += 1;
    op.keys += keys;
    return result;
  }

  DenseMatrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override {
    return Timed("entries", keys.size(), [&] { return RecordingKeystore::BatchGetItems(keys); });
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override {
    return Timed("rows", keys.size(), [&] { return RecordingKeystore::BatchGetVariable(keys); });
  }
  // Goes directly to the wrapped store, yet counts as "rows" like BatchGetVariable, so that figure
  // covers both ways of fetching rows.
  velquin_encrypted_index::internal::backing_store::ValueViews BatchViewVariable(
      const std::vector<uint64_t>& keys) override {
    return Timed("rows", keys.size(), [&] { return target().BatchViewVariable(keys); });
  }
  // Booked as one key, although the call names a map key and a version key.
  std::pair<std::vector<uint8_t>, uint64_t> GetMap(const uint64_t& map_key,
                                                   const uint64_t& version_key) override {
    return Timed("map", 1, [&] { return RecordingKeystore::GetMap(map_key, version_key); });
  }
  std::vector<uint8_t> GetItem(const uint64_t& key) override {
    return Timed("item", 1, [&] { return RecordingKeystore::GetItem(key); });
  }
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override {
    return Timed("state", 1, [&] { return RecordingKeystore::LoadConfigItem(name); });
  }
};

// Puts a TimedStore in front of the store in a core's slot.
template <typename Slot>
std::shared_ptr<TimedStore> TimeStore(Slot& slot) {
  // The slot gives up its store here and stays empty until it is assigned below, so the core must
  // not be used in between.
  auto timed = std::make_shared<TimedStore>(std::shared_ptr<velquin_test::Keystore>(std::move(slot)));
  // A shared slot can hold the timer itself. A unique slot cannot share it with the caller, so it
  // gets a recorder that owns a reference to the timer and passes calls on to it.
  if constexpr (std::is_same_v<Slot, std::shared_ptr<velquin_test::Keystore>>) {
    slot = timed;
  } else {
    slot = std::make_unique<velquin_test::RecordingKeystore>(timed);
  }
  return timed;
}

// The three stores a query reads, timed.
struct StoreTimers {
  std::shared_ptr<TimedStore> index, data, state;
  // Wraps the stores in place and does not undo it, so from here on the core's reads pass through
  // the timers. A second StoreTimers on the same core would wrap them again.
  explicit StoreTimers(velquin_encrypted_index::EncryptedIndexCore& core)
      : index(TimeStore(core.index_store)),
        data(TimeStore(core.data_store)),
        state(TimeStore(core.config_store)) {}
  void Reset() {
    index->Reset();
    data->Reset();
    state->Reset();
  }
};

// State of one run. main fills in the sizes and the store name, Build loads the data and creates
// the index, and only then can Measure and Steps run, since both use index and queries.
struct Bench {
  std::string store;
  uint64_t items, dimension, nq, lists, single;
  DenseMatrix<float> base, queries;
  std::vector<int32_t> truth;  // nq x 10
  std::unique_ptr<EncryptedIndex> index;
  std::string name;
  uint8_t key[32];
  velquin::Logger logger;

  // Row q of results answers query first + q. Build names each item after its base row, so a true
  // neighbour 42 is looked up as "42". The set counts an id once even if a result repeats it. Two
  // queries with 9 and 7 of their neighbours found give 16 / 20 = 0.8.
  double Recall(const velquin_encrypted_index::QueryResults& results, uint64_t first, uint64_t count) {
    uint64_t found = 0;
    for (uint64_t q = 0; q < count; ++q) {
      std::set<std::string> got;
      // Only the first counts[q] slots of a row are read as results.
      for (uint32_t s = 0; s < results.counts[q]; ++s) got.insert(*(results.ids.row(q) + s));
      for (int j = 0; j < 10; ++j) found += got.count(std::to_string(truth[(first + q) * 10 + j]));
    }
    return static_cast<double>(found) / (10.0 * count);
  }

  // Puts a new, empty cache in place of the old one, so whatever was cached before is gone, also
  // when the capacity stays the same.
  void SetCache(uint64_t capacity) {
    EncryptedIndexTestPeer::Core(*index).token_cache = velquin_encrypted_index::TokenCache(capacity);
  }

  static velquin::QueryParams Params(uint64_t n_probes) {
    velquin::QueryParams params;
    // Ten results to match the ten exact neighbours per query in the truth file, on which Recall's
    // divisor also rests.
    params.top_k = 10;
    params.n_probes = n_probes;
    params.include = {0};
    return params;
  }

  void Measure(uint64_t n_probes, bool cache) {
    // With the cache on there is room for as many entries as there are lists, so it can hold every
    // list the queries probe.
    SetCache(cache ? lists : 0);
    const velquin::QueryParams params = Params(n_probes);
    if (cache) index->Query(queries, params);  // warm: every probed list cached
    Clock::time_point start = Clock::now();
    const auto batch = index->Query(queries, params);
    const double batch_seconds = Seconds(start);
    const double batch_recall = Recall(batch, 0, nq);

    double single_found = 0;
    // The single calls get an untimed round as well, so that their timed round also starts from a
    // warm cache.
    if (cache) {
      for (uint64_t q = 0; q < single; ++q) index->Query(Rows(queries, q, 1), params);
    }
    start = Clock::now();
    for (uint64_t q = 0; q < single; ++q) {
      single_found += Recall(index->Query(Rows(queries, q, 1), params), q, 1);
    }
    const double single_seconds = Seconds(start);
    // single_found adds up one recall per query, so dividing by single gives the mean. The batch
    // recall was already averaged over all queries.
    std::printf(
        "{\"kind\":\"query\",\"store\":\"%s\",\"n_probes\":%lu,\"cache\":%s,"
        "\"batch_qps\":%.1f,\"batch_recall\":%.4f,\"single_qps\":%.1f,\"single_recall\":%.4f}\n",
        store.c_str(), n_probes, cache ? "true" : "false", nq / batch_seconds, batch_recall,
        single / single_seconds, single_found / single);
    // Flushed after each record because output to a pipe is buffered, and the reading program
    // would otherwise get the lines late.
    std::fflush(stdout);
  }

  // Reads the data, creates the index, upserts every item in batches of
  // 10,000 and trains it, printing the upsert and training records.
  void Build(const std::string& dir, std::optional<int32_t> threads) {
    base = DenseMatrix<float>(ReadFile<float>(dir + "/base.f32", items * dimension), dimension);
    queries = DenseMatrix<float>(ReadFile<float>(dir + "/queries.f32", nq * dimension), dimension);
    truth = ReadFile<int32_t>(dir + "/gt.i32", nq * 10);
    logger.configure("critical", false);

    // Key and name are drawn anew for each run, so runs that share a database server work on
    // separate indexes.
    std::mt19937 generator(std::random_device{}());
    for (uint8_t& byte : key) byte = static_cast<uint8_t>(generator());
    name = "bench-" + std::to_string(generator());
    const DBConfig location = LocationFor(store);
    DBConfig config_location = location;  // records have a table layout of their own
    // The suffix turns velquin_bench into velquin_bench_config; a location without a table name,
    // as for the memory store, is left alone.
    if (config_location.table_name_) *config_location.table_name_ += "_config";
    velquin_encrypted_index::IndexParams params(name, key, location, config_location, location,
                                                location, threads, false, std::nullopt);
    // Four bytes per float32, so dimension 128 gives 512. Steps relies on this width when it reads
    // the payloads back as floats.
    params.payload_size = dimension * 4;
    index = std::make_unique<EncryptedIndex>(name, key, velquin::IndexIVFFlat(dimension), params,
                                             &logger, nullptr);

    Clock::time_point start = Clock::now();
    // The last batch takes what is left: 25,000 items go in as 10,000, 10,000 and 5,000.
    for (uint64_t at = 0; at < items; at += 10000) {
      const uint64_t n = std::min<uint64_t>(10000, items - at);
      std::vector<std::string> ids;
      // The id is the row number in base.f32, the form in which Recall looks up the truth.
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

    // Saved once the training record is out, so the write is not part of the training time. The
    // file is the raw float32 values of the first coarse quantizer.
    const auto& coarse = EncryptedIndexTestPeer::QuantizersOf(*index).coarse.at(0).centroids;
    std::ofstream out(dir + "/centroids.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(coarse.data.data()), coarse.data.size() * sizeof(float));
    out.close();
  }

  // Where the time of EncryptedIndex::Query goes, for `count` calls of
  // `per_call` queries each (one query per call, or the whole batch), cache
  // off. The steps are timed one by one with the core's own parts; then the
  // calls run whole, with the stores timed and counted. With a handshake the
  // program waits for a line on stdin before the whole calls (so that the
  // caller can count the statements the servers see) and after them.
  void Steps(uint64_t n_probes, const char* mode, uint64_t count, uint64_t per_call,
             bool handshake, StoreTimers& timers) {
    TimedStore& index_reads = *timers.index;
    TimedStore& data_reads = *timers.data;
    TimedStore& state_reads = *timers.state;
    SetCache(0);
    auto& core = EncryptedIndexTestPeer::Core(*index);
    const auto& quantizers = EncryptedIndexTestPeer::QuantizersOf(*index);
    const auto metric = static_cast<velquin::DistanceMetric>(index->index_config()->metric_);
    const velquin::QueryParams params = Params(n_probes);
    std::vector<DenseMatrix<float>> calls;
    // In single mode call c takes query c. In batch mode per_call equals nq, so the start is 0
    // each time and every call holds the whole set. Any other per_call has to divide nq, or a
    // slice near the end would run past the last query.
    for (uint64_t c = 0; c < count; ++c) calls.push_back(Rows(queries, (c * per_call) % nq, per_call));
    auto reset = [&] { timers.Reset(); };

    // Each step's median over the calls: other programs share the machine.
    std::map<std::string, std::vector<double>> step;
    uint64_t candidates = 0;
    for (const DenseMatrix<float>& call : calls) {
      // Clears what earlier work left in the timers, so that the store seconds subtracted below
      // belong to this step alone.
      reset();
      Clock::time_point start = Clock::now();
      EncryptedIndexTestPeer::Sync(*index);
      step["sync"].push_back(Seconds(start) - state_reads.Seconds());
      step["state read"].push_back(state_reads.Seconds());

      start = Clock::now();
      const auto probe = velquin_encrypted_index::ProbeCentroids(call, quantizers, n_probes, metric, 0.0f);
      step["probing"].push_back(Seconds(start));

      reset();
      start = Clock::now();
      core.LoadCounterMap();
      step["map open"].push_back(Seconds(start) - index_reads.Seconds());
      step["map read"].push_back(index_reads.Seconds());
      // Left out of the step times. The separate key-tree walk below reads salts_and_seeds from
      // the core, so they must be loaded by then.
      core.EnsureSaltsAndSeeds();

      reset();
      start = Clock::now();
      velquin_encrypted_index::CandidateSet found = core.RetrieveTokenItems(probe.centroid_ids);
      const double retrieval = Seconds(start);
      // Looking up a kind that was not read creates a zero entry, so the step is still recorded,
      // as 0 seconds.
      step["entries read"].push_back(index_reads.ops["entries"].seconds);
      step["rows read"].push_back(data_reads.ops["rows"].seconds);
      // Takes out all store time on both stores, including the second read of the map, which
      // neither of the two read steps above shows.
      const double retrieval_rest = retrieval - index_reads.Seconds() - data_reads.Seconds();
      candidates += found.item_ids.size();

      start = Clock::now();
      // The walk happens inside RetrieveTokenItems, where it cannot be timed from outside, so it
      // is repeated here with the same lists and counters.
      const auto tokens = velquin_encrypted_index::GenerateQueryTokens(
          probe.centroid_ids, core.salts_and_seeds, core.counter_map, core.tree_depth);
      const double key_tree = Seconds(start);
      step["key tree"].push_back(key_tree);

      // The rows retrieval fetched, opened again as it opens them.
      const auto entries = core.index_store->BatchGetItems(tokens.keys);
      std::vector<uint64_t> unique;
      {
        // Keeps the first appearance of each id and its order: 7, 3, 7 becomes 7, 3.
        std::unordered_set<uint64_t> seen;
        for (uint64_t id : velquin_encrypted_index::DecryptHashIds(entries, tokens.pads)) {
          if (seen.insert(id).second) unique.push_back(id);
        }
      }
      const uint64_t width = core.payload_size;
      std::vector<std::string> ids(unique.size()), metadata(unique.size());
      std::vector<uint8_t> payload(unique.size() * width);
      double opening = 0;
      // Fetches at most 1000 rows at a time: 2500 ids make chunks of 1000, 1000 and 500.
      for (size_t first = 0; first < unique.size(); first += 1000) {
        const std::vector<uint64_t> chunk(unique.begin() + first,
                                          unique.begin() + std::min(unique.size(), first + 1000));
        // Fetched before the clock restarts, so only OpenEach counts as opening. sealed has to
        // stay in scope while its values are being read.
        const auto sealed = core.data_store->BatchViewVariable(chunk);
        std::vector<std::string> errors;
        start = Clock::now();
        // r counts within the chunk and first + r is the place among all rows. The targets were
        // sized beforehand and each row writes only to its own places, so the order of opening
        // does not matter.
        velquin_encrypted_index::OpenEach(
            sealed.values, core.data_key, errors, 16, [&](size_t r, const std::vector<uint8_t>& row) {
              uint32_t token = 0;
              velquin_encrypted_index::UnpackRow(row.data(), row.size(), width, ids[first + r],
                                                 token, metadata[first + r],
                                                 payload.data() + (first + r) * width);
            });
        opening += Seconds(start);
      }
      step["opening"].push_back(opening);
      // What retrieval does besides the key tree and opening: reading the map
      // again, unmasking, de-duplication, gathering and the merge.
      step["merge and rest"].push_back(retrieval_rest - key_tree - opening);

      start = Clock::now();
      // The set is moved in and replaced by what comes back, so ranking sees the filtered
      // candidates.
      found = EncryptedIndexTestPeer::PostFiltering(*index, std::move(found), "");
      step["post-filter"].push_back(Seconds(start));

      // A view of the payload bytes as floats, not a copy: 512 byte columns become 128 values.
      // found must not change while the view is in use.
      const velquin_encrypted_index::FloatRows vectors{
          reinterpret_cast<const float*>(found.payloads.data.data()), found.payloads.rows,
          found.payloads.cols / 4, found.payloads.data.size() / 4};
      start = Clock::now();
      velquin_encrypted_index::RankCandidates(found, vectors, probe, call, 10, metric, {0});
      step["ranking"].push_back(Seconds(start));
    }

    // Does nothing without a handshake; otherwise it blocks until a line arrives or stdin closes.
    auto wait = [&] {
      if (!handshake) return;
      std::string line;
      std::getline(std::cin, line);
    };
    std::printf("{\"kind\":\"phase\",\"store\":\"%s\",\"mode\":\"%s\",\"n_probes\":%lu}\n",
                store.c_str(), mode, n_probes);
    // The record has to leave the buffer before the wait, or the caller would be waiting for it
    // while this program waits for the caller.
    std::fflush(stdout);
    wait();
    // Drops the reads made by the step timings, so that the totals below hold only those of whole
    // calls.
    reset();
    std::map<std::string, TimedStore::Op> reads;
    // Each one-query call runs three times and keeps its fastest: the whole
    // call is set against the steps and against the same call through Python.
    const int repeats = per_call == 1 ? 3 : 1;
    std::vector<double> totals(calls.size(), 1e30);
    // The repeats go round all the calls in turn, so a short disturbance is less likely to hit
    // every run of the same call.
    for (int repeat = 0; repeat < repeats; ++repeat) {
      for (size_t c = 0; c < calls.size(); ++c) {
        const Clock::time_point start = Clock::now();
        index->Query(calls[c], params);
        totals[c] = std::min(totals[c], Seconds(start));
        // Only the first round is added up, so dividing by count gives reads per call. The timers
        // are still reset after each call, or the next one would be booked together with it. Kinds
        // that occur on more than one store share an entry.
        for (TimedStore* timed : {&index_reads, &data_reads, &state_reads}) {
          for (const auto& [name, op] : timed->ops) {
            if (repeat != 0) continue;
            reads[name].calls += op.calls;
            reads[name].keys += op.keys;
            reads[name].seconds += op.seconds;
          }
          timed->Reset();
        }
      }
    }
    // Sorts its own copy and leaves the samples as they were. 3, 1, 2 gives 2; 1, 2, 3, 10 gives
    // 2.5; no samples give 0.
    const auto median = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      const size_t n = values.size();
      return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
    };

    // The JSON is put together by hand, which works without escaping because the names are the
    // plain literals used above. A comma goes before every entry except the first.
    std::string steps_json, reads_json;
    for (const auto& [name, seconds] : step) {
      steps_json += (steps_json.empty() ? "" : ",") + ("\"" + name + "\":" +
                    std::to_string(median(seconds)));
    }
    for (const auto& [name, op] : reads) {
      reads_json += (reads_json.empty() ? "" : ",") +
                    ("\"" + name + "\":{\"calls\":" + std::to_string(double(op.calls) / count) +
                     ",\"keys\":" + std::to_string(double(op.keys) / count) +
                     ",\"seconds\":" + std::to_string(op.seconds / count) + "}");
    }
    // Steps, total and reads are per call, not per query; queries_per_call lets the reader convert
    // them. repeats is printed because the servers see count * repeats calls in the phase between
    // the two waits.
    std::printf(
        "{\"kind\":\"steps\",\"store\":\"%s\",\"mode\":\"%s\",\"n_probes\":%lu,\"calls\":%lu,"
        "\"repeats\":%d,"
        "\"queries_per_call\":%lu,\"candidates\":%.1f,\"total\":%.6f,\"steps\":{%s},"
        "\"reads\":{%s}}\n",
        store.c_str(), mode, n_probes, count, repeats, per_call, double(candidates) / count,
        median(totals),
        steps_json.c_str(), reads_json.c_str());
    std::fflush(stdout);
    wait();
  }

  void RunSteps(const std::string& dir, int32_t threads, const std::vector<uint64_t>& probes,
                bool handshake) {
    Build(dir, threads);
    if (handshake) {
      // The caller may open the same index meanwhile (from Python, say).
      std::string hex;
      // Two hex digits per byte, high half first: 0xa7 is written as a7.
      for (uint8_t byte : key) {
        static const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
      }
      std::printf("{\"kind\":\"built\",\"name\":\"%s\",\"key\":\"%s\"}\n", name.c_str(),
                  hex.c_str());
      std::fflush(stdout);
      std::string line;
      // Holds here until the caller answers, so that its own use of the index is over before the
      // timers go in and the steps begin.
      std::getline(std::cin, line);
    }
    // Made once and shared by all the Steps calls, because each construction adds another layer
    // around the stores.
    StoreTimers timers(EncryptedIndexTestPeer::Core(*index));
    for (uint64_t n_probes : probes) {
      // One query per call for the first `single` queries, then three calls that each hold all
      // queries.
      Steps(n_probes, "single", single, 1, handshake, timers);
      Steps(n_probes, "batch", 3, nq, handshake, timers);
    }
    index->DeleteIndex();
  }

  void Run(const std::string& dir, const std::vector<uint64_t>& probes) {
    Build(dir, 0);
    for (bool cache : {false, true}) {
      for (uint64_t n_probes : probes) Measure(n_probes, cache);
    }
    // Created only after the Measure rounds, so the throughput figures are taken without the
    // timing layer around the stores.
    StoreTimers timers(EncryptedIndexTestPeer::Core(*index));
    for (uint64_t n_probes : probes) Steps(n_probes, "batch", 3, nq, false, timers);
    index->DeleteIndex();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // "steps" mode: index_bench steps <data dir> <items> <dimension> <queries>
  // <lists> <store> <threads> <single> <handshake 0|1> [probes...]
  const bool steps = argc > 1 && std::string(argv[1]) == "steps";
  const int first = steps ? 2 : 1;
  const int fixed = steps ? 10 : 7;
  if (argc < first + fixed) {
    std::cerr << "usage: index_bench <data dir> <items> <dimension> <queries> <lists> <store> "
                 "<single> [probes...]\n"
                 "       index_bench steps <data dir> <items> <dimension> <queries> <lists> "
                 "<store> <threads> <single> <handshake> [probes...]\n";
    return 2;
  }
  // Skips the word "steps" when it is there, so arg[0] is the data directory in both modes and the
  // next five arguments have the same places.
  char** arg = argv + first;
  Bench bench;
  bench.items = std::stoull(arg[1]);
  bench.dimension = std::stoull(arg[2]);
  bench.nq = std::stoull(arg[3]);
  bench.lists = std::stoull(arg[4]);
  bench.store = arg[5];
  int32_t threads = 0;
  bool handshake = false;
  // Index of the next argument after the store. Plain mode reads single at 6; steps mode reads
  // threads at 6, single at 7 and handshake at 8. The reads below must stay in this order, and the
  // probes start wherever next ends up.
  int next = 6;
  if (steps) threads = static_cast<int32_t>(std::stol(arg[next++]));
  // Capped at the number of queries, because the single calls take rows 0 to single - 1 of the
  // query matrix.
  bench.single = std::min<uint64_t>(std::stoull(arg[next++]), bench.nq);
  if (steps) handshake = std::string(arg[next++]) == "1";
  std::vector<uint64_t> probes;
  for (int i = first + next; i < argc; ++i) probes.push_back(std::stoull(argv[i]));
  if (probes.empty()) probes = {1, 2, 4, 8, 16, 32};
  try {
    if (steps) {
      bench.RunSteps(arg[0], threads, probes, handshake);
    } else {
      bench.Run(arg[0], probes);
    }
  } catch (const std::exception& e) {
    std::cerr << "index_bench: " << e.what() << "\n";
    // Status 1 marks a run that failed, such as a missing data file or variable; 2 above marks a
    // wrong command line.
    return 1;
  }
  return 0;
}
