// A second process on a stored index, driven by the two-process tests: one
// command per line on stdin, one answer line on stdout ("ok ..." or
// "error <what>").
//
//   open <store> <table> <name> <key seed> <items> <dimension> <clusters> <data seed>
//   upsert <first> <count> <batch>     items [first, first + count)
//   check <first> <count> <n_probes>   queries each item's vector: "ok found=<n>"
//   get <first> <count>                "ok found=<n>"
//   delete <first> <count>
//   train <n_lists>
//   pause-rebuild                      the next training stops for good where its
//                                      rebuild would write the first entries, and
//                                      answers "ok paused" (the test kills it there)
//   stop-at <index|data> <push|read>   the process stops itself (SIGSTOP) before the
//                                      store's first batch write, or after its first
//                                      batch read, and says "stopped" first (the test
//                                      continues it)
//   lease-ttl <ms>                     the lifetime of the Redis leases taken from
//                                      now on
//   status                             "ok trained=<0|1> n_lists=<n> vectors=<n> ids=<n>"
//   quit
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "backing_store/redis_keystore.h"
#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"
#include "index/forwarding_keystore.h"
#include "index/index_test_support.h"

using namespace velquin_index_test;

namespace {

struct Peer {
  velquin::Logger logger;
  std::unique_ptr<EncryptedIndex> index;
  DenseMatrix<float> data;

  std::string Run(std::istringstream& in, const std::string& command) {
    if (command == "lease-ttl") {
      int64_t ms = 0;
      in >> ms;
      velquin_encrypted_index::internal::backing_store::RedisKeystore::SetLeaseLifetimeForTesting(
          std::chrono::milliseconds(ms));
      return "ok";
    }
    if (command == "open") {
      std::string store, table, name;
      int key_seed = 0;
      uint64_t items = 0, dimension = 0, clusters = 0, data_seed = 0;
      in >> store >> table >> name >> key_seed >> items >> dimension >> clusters >> data_seed;
      const Store which = store == "postgres" ? Store::kPostgres
                          : store == "redis"  ? Store::kRedis
                                              : Store::kMemory;
      const auto location = LocationOf(which, table);
      if (!location) return "error no location for " + store;
      const TestKey key(static_cast<uint8_t>(key_seed));
      logger.configure("error", false);
      index = std::make_unique<EncryptedIndex>(name, key.bytes, ParamsFor(name, key.bytes, *location),
                                               &logger, nullptr);
      data = ClusteredVectors(items, dimension, clusters, data_seed);
      return "ok";
    }
    if (!index) return "error not open";
    uint64_t first = 0, count = 0, extra = 0;
    if (command == "upsert") {
      in >> first >> count >> extra;
      for (uint64_t at = first; at < first + count; at += extra) {
        const uint64_t n = std::min(extra, first + count - at);
        DenseMatrix<float> batch = RowsOf(data, at, n);
        index->Upsert(Ids("item", at, n), batch, {}, {});
      }
      return "ok";
    }
    if (command == "check") {
      in >> first >> count >> extra;
      return "ok found=" + std::to_string(FoundByOwnVector(*index, data, first, count, extra));
    }
    if (command == "get") {
      in >> first >> count;
      return "ok found=" + std::to_string(index->Get(Ids("item", first, count), {}).size());
    }
    if (command == "delete") {
      in >> first >> count;
      index->Delete(Ids("item", first, count));
      return "ok";
    }
    if (command == "train") {
      velquin::TrainingConfig config;
      in >> config.n_lists;
      config.max_iters = 10;
      index->TrainIndex(config);
      return "ok";
    }
    if (command == "pause-rebuild") {
      auto& store = velquin::EncryptedIndexTestPeer::Core(*index).index_store;
      store = std::make_shared<HookedKeystore>(
          store, HookedKeystore::Call::kBatchPushVariable, HookedKeystore::When::kBefore, [] {
            std::cout << "ok paused" << std::endl;
            for (;;) pause();
          });
      return "ok";
    }
    if (command == "stop-at") {
      std::string which, call;
      in >> which >> call;
      auto& core = velquin::EncryptedIndexTestPeer::Core(*index);
      auto& store = which == "index" ? core.index_store : core.data_store;
      const bool push = call == "push";
      store = std::make_shared<HookedKeystore>(
          store, push ? HookedKeystore::Call::kBatchPushVariable : HookedKeystore::Call::kBatchGetVariable,
          push ? HookedKeystore::When::kBefore : HookedKeystore::When::kAfter, [] {
            std::cout << "stopped" << std::endl;
            raise(SIGSTOP);
          });
      return "ok";
    }
    if (command == "status") {
      const auto config = index->index_config();
      return "ok trained=" + std::to_string(index->is_trained() ? 1 : 0) +
             " n_lists=" + std::to_string(config->n_lists()) +
             " vectors=" + std::to_string(index->GetNumVectors()) +
             " ids=" + std::to_string(index->ListIDs().size());
    }
    return "error unknown command " + command;
  }
};

}  // namespace

int main() {
  Peer peer;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    std::string answer;
    try {
      answer = peer.Run(in, command);
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    for (char& c : answer) {
      if (c == '\n') c = ' ';
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
