// EncryptedIndexCore: the per-index engine behind one open EncryptedIndex. It
// owns the index's four backing stores, its counter map, keys, salts and seeds
// and token cache, and decides what is stored where and under which key:
//
//   index store  counter map (key 2^64-1, sealed), its version (key 42),
//                masked index entries, sealed centroid-metadata records
//   data store   sealed data rows under the item hash id
//   items store  sealed contents
//   config store "<name>.vei" (this core's CoreConfig) and "<name>.vvs"
//                (the index state of the owner), both sealed under index_key
//
// Thread safety: none. The owner must not run two operations on one core at
// the same time. Between processes, reservations of counter values go through
// the store's compare-and-set on the counter map's version.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backing_store/keystore.h"
#include "core/candidate_set.h"
#include "core/index_params.h"
#include "core/ingest_batch.h"
#include "core/row_codec.h"
#include "core/salt_and_seed.h"
#include "core/token_cache.h"
#include "foundation/db_config.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {

using internal::backing_store::Keystore;
using internal::backing_store::LockMode;
using internal::backing_store::StoreLock;

// A new store of `role` for the index `name` / `index_id` at `config`'s
// location. Throws std::invalid_argument for an unknown location code and
// std::runtime_error for NONE or when the store cannot be built (its text).
std::unique_ptr<Keystore> CreateBackingStore(const velquin::DBConfig& config,
                                             const std::string& name, const uint64_t& index_id,
                                             const int& role);

// The text a log line may show for a location: "Memory" without a connection
// string, the string with any password masked, or a placeholder when the string
// cannot be parsed (so nothing of it is shown).
std::string LocationForLog(const velquin::DBConfig& config);

// Salts and seeds of the given tokens, in order.
std::vector<SaltAndSeed> DeriveSaltsAndSeeds(const std::vector<uint32_t>& tokens,
                                             const uint8_t (&index_key)[32],
                                             const uint8_t (&index_name_digest)[32]);
// Salts and seeds of tokens 0 .. count - 1.
std::vector<SaltAndSeed> GenerateSaltsAndSeeds(uint64_t count, const uint8_t (&index_key)[32],
                                               const uint8_t (&index_name_digest)[32]);

class EncryptedIndexCore {
 public:
  static constexpr uint64_t kMapKey = ~uint64_t{0};
  static constexpr uint64_t kMapVersionKey = 42;
  static constexpr int kMapUpdateAttempts = 100;
  static constexpr uint64_t kWriteBatchSize = 10000;
  static constexpr uint64_t kFetchChunkSize = 1000;
  // The binding of sealed values to their place that new indexes get (see
  // core/value_binding.h); 0 is the sealing of indexes made before it.
  static constexpr uint64_t kBindingVersion = 1;
  // Added to creation's "already exists" refusal when the name's records are
  // those of this key's index whose deletion was cut short.
  static constexpr const char* kDeletionInterruptedSuffix =
      ", but its deletion was interrupted: load it with load_index() and call delete_index() "
      "to finish the deletion.";

  // --- lifecycle ----------------------------------------------------------
  // The core of a new index: builds the four stores, refuses a name whose
  // ".vei" record exists in a config store that keeps records, and stores the
  // sealed CoreConfig. `logger` becomes the core logger; it is not owned.
  static std::unique_ptr<EncryptedIndexCore> CreateIndex(const IndexParams& params,
                                                         velquin::Logger* logger);
  // The core of an existing index: reads and checks its ".vei" record and the
  // counter map.
  static std::unique_ptr<EncryptedIndexCore> LoadIndex(const IndexParams& params,
                                                       velquin::Logger* logger);

  EncryptedIndexCore(const EncryptedIndexCore&) = delete;
  EncryptedIndexCore& operator=(const EncryptedIndexCore&) = delete;
  // Pushes nothing: every reservation already stored the map, and a map held
  // in memory may be of another epoch or length than the stored one.
  ~EncryptedIndexCore() = default;

  // Clears the index, data and (with delete_config) items and then config
  // stores of this index. Throws std::runtime_error when a store still
  // reports items.
  void DeleteIndex(bool delete_config);
  // Stores the CoreConfig with the deletion mark, before anything is removed:
  // opening then gives a core that can only finish the deletion, and creation
  // under the name says why it is refused.
  void MarkDeletion();
  // Sets payload_size and stores the CoreConfig again.
  void SetPayloadSize(uint64_t size);
  // Reloads the counter map, then sets vocab_size (a failed read leaves it),
  // the map zeroed in memory when its length differs (the zeros are never
  // stored), and regenerates salts and seeds.
  void ResizeVocabulary(uint64_t new_size);

  // Sealed configuration records in the config store.
  void PushEncryptedConfig(const std::string& record_name, const std::vector<uint8_t>& bytes);
  // The bytes sealed as one row under index_key, as configuration records are.
  std::vector<uint8_t> SealConfig(const std::vector<uint8_t>& bytes) const;
  // Opens what SealConfig sealed; throws its opening failure.
  std::vector<uint8_t> OpenConfig(std::vector<uint8_t> sealed) const;
  std::vector<uint8_t> LoadEncryptedConfig(const std::string& record_name);
  void PushIndexState(const std::vector<uint8_t>& state);
  std::vector<uint8_t> LoadIndexState();
  // The state record as stored, still sealed (the store's failure when absent).
  std::vector<uint8_t> LoadSealedIndexState();

  // --- configuration record -----------------------------------------------
  void DeriveSubkeys();
  std::vector<uint8_t> SerializeCoreConfig() const;
  // Checks the bytes, then sets the sizes, config_string and binding version
  // from them and the index store's value width. Leaves the fields untouched
  // when it refuses (also a binding version newer than this build knows).
  void DeserializeCoreConfig(const std::vector<uint8_t>& bytes);

  // --- counter map ----------------------------------------------------------
  // Reads the stored map into counter_map and map_version (vocab_size zeros and
  // version 0 when none is stored; a map missing while the index store holds
  // anything is refused as damaged). A version other than the one the token
  // cache was filled at clears the cache: another holder changed the index.
  void LoadCounterMap();
  // Stores counter_map when the stored version still equals map_version. The
  // token cache follows this core's own push when it was valid at
  // map_version (no other holder can have changed the index in between).
  bool PushCounterMap();
  // Reserves one counter value per token with a compare-and-set of the whole
  // map (up to 100 attempts); returns the values in token order. Throws
  // std::out_of_range for a token outside the stored map, before any change.
  std::vector<uint32_t> UpdateMap(const std::vector<uint32_t>& input_tokens);
  void EnsureSaltsAndSeeds();
  // Pushes the stored counter map unchanged, so that the stored version grows
  // by one (retried like UpdateMap); returns the version now stored. Holders
  // read a changed version as "the index changed": every change of what the
  // index holds ends with one, after its store writes.
  uint64_t BumpMapVersion();
  // The counter-map version the index store holds now (0 when none).
  uint64_t StoredMapVersion();

  // --- holders of one index -------------------------------------------------
  // Locks of the index store that every holder of the index shares.
  // kWriteLock: shared by writers, exclusive for training and index deletion.
  // kMetadataLock: exclusive around a summary merge and the first dimension fix.
  static constexpr uint32_t kWriteLock = 1;
  static constexpr uint32_t kMetadataLock = 2;
  std::unique_ptr<StoreLock> LockIndex(uint32_t lock_id, LockMode mode,
                                       std::chrono::milliseconds wait);

  // --- write path -----------------------------------------------------------
  // Stores a batch of new or replaced items: reserves counter values, writes
  // contents, then index entries and rows in batches of 10,000, and raises the
  // map version once its writes stand.
  void AddItems(IngestBatch& batch);
  // Replaces every index entry by one entry per item of `batch` and removes
  // the centroid-metadata records. The counter map and its version stay: the
  // rebuilt counters are stored by a compare-and-set against the stored
  // version, so the version never goes back over the life of the index.
  void RebuildIndex(const IngestBatch& batch);
  // Removes the rows and contents of the ids (cached lists holding them
  // first) and raises the map version; entries and counters stay.
  void DeleteItemData(const std::vector<std::string>& ids);
  void ValidateAddInput(const IngestBatch& batch);

  // --- reads ------------------------------------------------------------------
  // Every item stored under the tokens, grouped by token in the order given.
  CandidateSet RetrieveTokenItems(const std::vector<uint32_t>& query_tokens);
  void MergeResults(const std::vector<uint32_t>& query_tokens,
                    const std::vector<bool>& hit_and_miss,
                    const std::vector<std::vector<CacheEntry>>& cache_hit,
                    const std::vector<uint32_t>& cache_misses,
                    const CandidateSet& cache_miss_result, uint64_t num_results,
                    uint64_t payload_size, CandidateSet& merged_results, TokenCache& cache);
  // Keeps other holders' writers of rows and contents out while it lives.
  using HoldWriters = std::function<std::unique_ptr<StoreLock>()>;
  // One item per stored id, in the order of `ids`; ids not stored are left
  // out, and so are items whose contents do not belong to their row (one
  // WARNING line gives their positions in `ids`). Rows and contents are read
  // without `hold_writers`, which is called only around a read again of the
  // ids whose pair a write may have torn (and around the whole read of
  // contents without binding, which cannot tell). Empty when no other holder
  // can write the stores.
  std::vector<Item> GetItems(const std::vector<std::string>& ids,
                             const std::vector<int32_t>& include,
                             const HoldWriters& hold_writers = nullptr);
  // Every stored item, in the calling thread's record (valid until the same
  // thread calls again).
  IngestBatch& RetrieveAllEmbeddings();
  void PushCentroidMetadata(const std::vector<std::string>& paths,
                            const std::vector<std::vector<uint8_t>>& buffers);
  std::vector<std::vector<uint8_t>> GetCentroidMetadata(const std::vector<std::string>& paths);

  // First 8 bytes of index_name_digest, big-endian; store i works on
  // index_id() + its role.
  uint64_t index_id() const { return index_id_; }

  // The threads each call on this index may use: `cpu_threads`, every core
  // the process may run on when it is 0, 1 below that. The index makes it the
  // calling thread's count for the call (velquin::ThreadCountScope).
  int Threads() const;

  // --- fields (read directly by the owner) -----------------------------------
  uint64_t tree_depth = 0;
  uint64_t vocab_size = 0;
  int64_t cpu_threads = 1;
  bool gpu_accelerated = false;
  uint64_t payload_size = 0;
  std::vector<uint32_t> counter_map;
  uint64_t map_version = 0;
  TokenCache token_cache;
  uint8_t index_key[32] = {};
  uint8_t data_key[32] = {};
  uint8_t content_key[32] = {};
  uint8_t centroid_metadata_key[32] = {};
  uint8_t index_name_digest[32] = {};
  uint64_t value_size = 8;
  std::string index_name;
  std::shared_ptr<Keystore> index_store;
  std::shared_ptr<Keystore> data_store;
  std::unique_ptr<Keystore> config_store;
  std::unique_ptr<Keystore> items_store;
  std::vector<SaltAndSeed> salts_and_seeds;
  std::string config_string;
  velquin::Logger* logger = nullptr;
  // CoreConfig field 5: kBindingVersion for indexes created now, 0 for older
  // ones, which keep sealing contents and summaries without associated data.
  uint64_t binding_version = 0;
  // CoreConfig field 6: the index is being deleted, or its deletion was cut
  // short. An opened core then holds zero counters and reads nothing else.
  bool deleting = false;

 private:
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  // Only the two named constructors can call this (they alone make the key).
  EncryptedIndexCore(ConstructionKey, const IndexParams& params, velquin::Logger* logger);

 private:
  // Name, digest, index id and the four stores; shared by both constructors.
  void OpenStores(const IndexParams& params);
  // Throws std::out_of_range unless every token has a counter and a salt.
  void CheckTokens(const std::vector<uint32_t>& tokens, bool need_salts) const;
  // UpdateMap's compare-and-set loop; with from_zero the reservation starts
  // from vocab_size zero counters instead of the stored ones (a rebuild).
  std::vector<uint32_t> ReserveCounters(const std::vector<uint32_t>& input_tokens,
                                        bool from_zero);
  std::string RecordName(const char* suffix) const { return index_name + suffix; }
  // Whether the name's ".vei" record opens under this core's key and carries
  // the deletion mark; false when it does not open.
  bool StoredDeletionInterrupted();

  uint64_t index_id_ = 0;
  // The stored map version at which token_cache holds the index: lists are
  // valid only while the store still holds this version.
  uint64_t cache_version_ = 0;
};

}  // namespace velquin_encrypted_index
