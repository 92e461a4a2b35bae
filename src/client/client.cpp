#include "client/client.h"

#include <omp.h>
#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "backing_store/index_listing.h"
#include "client/utf8.h"
#include "core/index_params.h"
#include "index/encrypted_index.h"
#include "telemetry/error_reporting_scope.h"
#include "telemetry/telemetry_aggregator.h"

namespace velquin {

namespace {

using velquin_encrypted_index::IndexParams;

// The logger of a create or load call becomes the library's current logger,
// before any check; without one, the default logger is reset first.
Logger* AdoptLogger(Logger* logger) {
  if (logger == nullptr) {
    DefaultLogger().Reset(ERROR, false);
    logger = &DefaultLogger();
  }
  // Only the raw pointer is stored, so a caller's logger has to outlive its use by the library.
  // The release order lets a thread that reads the pointer with acquire also see the set-up done
  // before it.
  current_logger.store(logger, std::memory_order_release);
  return logger;
}

// PostgreSQL keeps configuration records in a VARCHAR(255) column under the
// index name plus ".vei" or ".vvs"; Redis hash fields and memory have no
// bound the Client's own 255 does not already keep.
constexpr size_t kPostgresRecordNameLimit = 255;
constexpr size_t kRecordSuffixLength = 4;

void RequireNameFitsConfigLocation(const std::string& index_name, const DBConfig& config_location) {
  if (config_location.location_ != POSTGRES) return;
  const size_t limit = kPostgresRecordNameLimit - kRecordSuffixLength;
  // The limit is 255 - 4 = 251, so 251 bytes pass and 252 are refused. size() counts bytes while
  // VARCHAR counts characters, which makes this stricter than the column for names with multi-byte
  // characters.
  if (index_name.size() > limit) {
    throw std::invalid_argument("Index name cannot be longer than " + std::to_string(limit) +
                                " bytes on a PostgreSQL config location (its records add "
                                "\".vei\" and \".vvs\" to the name).");
  }
}

// A child made by fork() has the forking thread alone, and an OpenMP pool
// that thread made before would wait for ever for workers the child does not
// have. Releasing that pool just before every fork lets the child, and the
// parent at its next parallel region, start a new one.
void ReleaseOpenMpPoolBeforeFork() { omp_pause_resource_all(omp_pause_hard); }

void InstallForkHandler() {
  static std::once_flag once;
  // Handlers given to pthread_atfork add up and cannot be taken back, so one registration has to
  // serve every Client in the process. It is the first argument, the handler that runs in the
  // parent before the fork.
  std::call_once(once, [] { pthread_atfork(ReleaseOpenMpPoolBeforeFork, nullptr, nullptr); });
}

// What create and load ask of a name's text: UTF-8, since Python reads the
// name back as str and PostgreSQL keeps it in a UTF-8 column; no NUL byte,
// which C strings in the stores' clients would cut the name at.
void RequireIndexNameText(const std::string& index_name) {
  if (!IsValidUtf8(index_name)) throw std::invalid_argument("Index name must be valid UTF-8 text.");
  if (index_name.find('\0') != std::string::npos) {
    throw std::invalid_argument("Index name cannot contain a NUL byte.");
  }
}

bool KeyIsAllZero(const uint8_t (&key)[32]) {
  for (uint8_t b : key) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// data_location_ has no argument of its own: it is built from the store kind, table name and
// connection string of the index location.
Client::Client(const std::string& api_key, const DBConfig& index_location,
               const DBConfig& config_location, const DBConfig& items_location,
               int32_t cpu_threads, bool gpu_accelerate)
    : index_location_(index_location),
      config_location_(config_location),
      items_location_(items_location),
      data_location_(static_cast<Location>(index_location.location_),
                     index_location.table_name_, index_location.connection_string_),
      api_key_(api_key),
      cpu_threads_(cpu_threads),
      gpu_accelerate_(false) {
  // Done in the constructor, so the handler is in place before an index made through this client
  // can start an OpenMP pool.
  InstallForkHandler();
  // The aggregator runs the HTTP library's one-time global initialisation
  // before it makes its handle.
  telemetry_ = std::make_shared<internal::TelemetryAggregator>(api_key_);
}

// Delegates so that the fork handler and the telemetry object are set up in one place.
Client::Client(const std::string& api_key, const DBConfig& index_location,
               const DBConfig& config_location, const DBConfig& items_location,
               int32_t cpu_threads, bool gpu_accelerate, const std::string& working_dir)
    : Client(api_key, index_location, config_location, items_location, cpu_threads,
             gpu_accelerate) {
  working_dir_ = working_dir;
}

Client::~Client() = default;

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const uint8_t (&index_key)[32],
                                                    IndexConfig& config,
                                                    const std::optional<uint64_t>& max_cache_size,
                                                    std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  return internal::RunGuarded("CreateIndex", telemetry_.get(), [&] {
    logger = AdoptLogger(logger);
    if (index_name.size() > 255) {
      throw std::invalid_argument("Index name cannot be longer than 255 characters.");
    }
    if (index_name.empty()) throw std::invalid_argument("Index name cannot be an empty string.");
    RequireIndexNameText(index_name);
    RequireNameFitsConfigLocation(index_name, config_location_);
    if (KeyIsAllZero(index_key)) throw std::invalid_argument("Index key cannot be an empty array.");
    if (config.n_lists() == 0) throw std::invalid_argument("n_lists cannot be 0.");
    if (config.index_type_ != IVFFLAT) {
      throw std::invalid_argument(
          "Index type must be IVFFLAT (TOLVET version does not support IVF or IVFPQ).");
    }
    const uint32_t effective_metric = static_cast<uint32_t>(metric ? *metric : config.metric_);
    if (effective_metric >= 3) {
      throw std::invalid_argument("Metric must be Cosine, Euclidean or SquaredEuclidean.");
    }
    // The stored index state keeps the dimension in 32 bits.
    if (config.dimension() > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument("Index dimension must be below 2^32, got " +
                                  std::to_string(config.dimension()) + ".");
    }
    RequireStoreFields();

    IndexParams params(index_name, index_key, index_location_, config_location_,
                       items_location_, data_location_, cpu_threads_, false, max_cache_size);
    params.tree_depth = 32;
    params.vocab_size = 1;
    params.payload_size = config.dimension() * 4;

    try {
      if (metric) {
        IndexIVFFlat overridden(config.dimension());
        overridden.metric_ = *metric;
        overridden.embedding_model_ = config.embedding_model_;
        return std::make_unique<EncryptedIndex>(index_name, index_key, overridden, params, logger,
                                                telemetry_);
      }
      return std::make_unique<EncryptedIndex>(index_name, index_key, config, params, logger,
                                              telemetry_);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Failed to create index: ") + e.what());
    }
  });
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const uint8_t (&index_key)[32],
                                                    const std::optional<uint64_t>& max_cache_size,
                                                    std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  IndexIVFFlat config;
  // This overload adds no guard, because the call it forwards to brings its own and a failure
  // should pass through RunGuarded once.
  return CreateIndex(index_name, index_key, config, max_cache_size, metric, logger);
}

std::unique_ptr<EncryptedIndex> Client::LoadIndex(const std::string& index_name,
                                                  const uint8_t (&index_key)[32],
                                                  const std::optional<uint64_t>& max_cache_size,
                                                  Logger* logger) {
  return internal::RunGuarded("LoadIndex", telemetry_.get(), [&] {
    logger = AdoptLogger(logger);
    for (const DBConfig* location :
         {&index_location_, &config_location_, &items_location_, &data_location_}) {
      if (location->location_ == MEMORY) {
        throw std::invalid_argument("Memory location is not supported for loading an existing index.");
      }
    }
    if (index_name.empty()) throw std::invalid_argument("Index name cannot be an empty string.");
    RequireIndexNameText(index_name);
    RequireStoreFields();
    IndexParams params(index_name, index_key, index_location_, config_location_,
                       items_location_, data_location_, cpu_threads_, false, max_cache_size);
    return std::make_unique<EncryptedIndex>(index_name, index_key, params, logger, telemetry_);
  });
}

void Client::RequireStoreFields() const {
  // The data location copies the index location.
  index_location_.RequireStoreFields("index_location");
  config_location_.RequireStoreFields("config_location");
  items_location_.RequireStoreFields("items_location");
}

std::vector<std::string> Client::ListIndexes() {
  if (index_location_.location_ == POSTGRES) {
    try {
      return velquin_encrypted_index::internal::backing_store::ListPostgresIndexes(
          config_location_);
    } catch (const std::exception& e) {
      // The cause goes to stderr, and control then leaves the if block and reaches the throw
      // below, so the caller gets std::invalid_argument in this case as well.
      std::cerr << "Error in ListIndexes for Postgres: " << e.what() << "\n";
      std::cerr.flush();
    }
  }
  throw std::invalid_argument("ListIndexes is only supported for Postgres location in Tolvet mode.");
}

}  // namespace velquin
