// Client: the entry object of the library. It holds the storage locations and
// thread count of every index made through it, owns the telemetry aggregator
// that it shares with those indexes, and creates, opens and lists indexes.
//
// Thread safety: a Client takes no lock of its own; use one from one thread at
// a time. The indexes it returns are independent objects that stay usable
// after the client is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/db_config.h"
#include "foundation/index_config.h"
#include "foundation/logger.h"

namespace velquin {

class EncryptedIndex;
namespace internal {
class TelemetryAggregator;
}

class Client {
 public:
  Client(const std::string& api_key, const DBConfig& index_location,
         const DBConfig& config_location, const DBConfig& items_location, int32_t cpu_threads,
         bool gpu_accelerate);
  // The same, keeping the module's working directory (read by nothing).
  Client(const std::string& api_key, const DBConfig& index_location,
         const DBConfig& config_location, const DBConfig& items_location, int32_t cpu_threads,
         bool gpu_accelerate, const std::string& working_dir);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates a new index under `index_name` and a 32-byte key. `logger` may be
  // null (the default logger, reset to ERROR on the console). Argument checks
  // throw std::invalid_argument; a failure while the index is built throws
  // std::runtime_error "Failed to create index: " + its text.
  std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                              const uint8_t (&index_key)[32], IndexConfig& config,
                                              const std::optional<uint64_t>& max_cache_size,
                                              std::optional<DistanceMetric> metric,
                                              Logger* logger);
  // The same with the default configuration (dimension fixed by the first upsert).
  std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                              const uint8_t (&index_key)[32],
                                              const std::optional<uint64_t>& max_cache_size,
                                              std::optional<DistanceMetric> metric,
                                              Logger* logger);
  // Opens an existing index; failures of the opening pass on unchanged.
  std::unique_ptr<EncryptedIndex> LoadIndex(const std::string& index_name,
                                            const uint8_t (&index_key)[32],
                                            const std::optional<uint64_t>& max_cache_size,
                                            Logger* logger);
  // Names of the indexes in the configuration table; PostgreSQL only, every
  // other case throws std::invalid_argument.
  std::vector<std::string> ListIndexes();

  int32_t GetCpuThreads() const { return cpu_threads_; }
  bool IsGpuEnabled() const { return gpu_accelerate_; }
  const std::optional<std::string>& working_dir() const { return working_dir_; }

 private:
  // Names the location and the field when a PostgreSQL or Redis location
  // lacks its table name or connection string (std::invalid_argument).
  void RequireStoreFields() const;

  DBConfig index_location_;
  DBConfig config_location_;
  DBConfig items_location_;
  DBConfig data_location_;
  std::string api_key_;
  int32_t cpu_threads_;
  bool gpu_accelerate_ = false;
  std::optional<std::string> working_dir_;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
};

}  // namespace velquin
