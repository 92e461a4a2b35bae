// Lifecycle of a core: creating and opening an index, its sealed configuration
// records, deleting it, and the two operations that change stored sizes.
#include "core/encrypted_index_core.h"

#include <cstring>
#include <stdexcept>

#include "core/core_config_generated.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"
#include "foundation/thread_team.h"

namespace velquin_encrypted_index {

using velquin::Logger;

namespace {

// Suffixes of the two records an index keeps in its config store: an index named "docs" has
// "docs.vei" for the sizes and versions and "docs.vvs" for the owner's state. Changing either
// string makes the records of existing indexes impossible to find.
constexpr const char* kConfigSuffix = ".vei";
constexpr const char* kStateSuffix = ".vvs";

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

// Absent options fall back to one thread, no GPU and a token cache of capacity 0. No store exists
// after construction and index_name is still empty, so OpenStores must run before anything that
// seals, names or reads a record.
EncryptedIndexCore::EncryptedIndexCore(ConstructionKey, const IndexParams& params,
                                       Logger* given_logger)
    : cpu_threads(params.cpu_threads.has_value() ? *params.cpu_threads : 1),
      gpu_accelerated(params.gpu_accelerate.value_or(false)),
      token_cache(params.lru_cache_size.value_or(0)),
      logger(given_logger != nullptr ? given_logger : &velquin::DefaultLogger()) {
  // The key is copied, so params need not outlive the core. The logger is only pointed to and
  // must.
  std::memcpy(index_key, params.index_key, sizeof(index_key));
  // Each construction stores again, so the core built last decides which logger is found here.
  velquin::core_logger.store(logger);
}

int EncryptedIndexCore::Threads() const { return velquin::ResolveThreadCount(cpu_threads); }

void EncryptedIndexCore::OpenStores(const IndexParams& params) {
  index_name = params.index_name;
  HmacSha3_256(index_key, Bytes(index_name), index_name_digest);
  index_id_ = DigestToU64(index_name_digest);

  logger->info("Creating backing stores");
  using internal::backing_store::CONFIG;
  using internal::backing_store::DATA;
  using internal::backing_store::INDEX;
  using internal::backing_store::ITEMS;
  index_store = CreateBackingStore(params.index_location, index_name, index_id_, INDEX);
  data_store = CreateBackingStore(params.data_location, index_name, index_id_, DATA);
  config_store = CreateBackingStore(params.config_location, index_name, index_id_, CONFIG);
  items_store = CreateBackingStore(params.items_location, index_name, index_id_, ITEMS);
}

std::unique_ptr<EncryptedIndexCore> EncryptedIndexCore::CreateIndex(const IndexParams& params,
                                                                    Logger* logger) {
  auto core = std::make_unique<EncryptedIndexCore>(ConstructionKey{}, params, logger);
  core->tree_depth = static_cast<uint64_t>(static_cast<int64_t>(params.tree_depth));
  core->vocab_size = static_cast<uint64_t>(static_cast<int64_t>(params.vocab_size));
  core->payload_size = params.payload_size;
  core->logger->info("Creating new index with db: " + LocationForLog(params.index_location));
  core->OpenStores(params);

  // A config store in memory keeps no records, so there is nothing to find; any
  // other one may hold another index's records under this name.
  // The record is created only if absent, in one step, so that of two
  // creators of one name exactly one is told it created the index.
  const std::string config_record = core->RecordName(kConfigSuffix);
  core->logger->info("Backing stores successfully created");
  core->counter_map.assign(core->vocab_size, 0);
  core->binding_version = kBindingVersion;
  const std::vector<uint8_t> sealed = core->SealConfig(core->SerializeCoreConfig());
  if (params.config_location.location_ == velquin::MEMORY) {
    core->config_store->PushConfigItem(config_record, sealed);
  } else if (!core->config_store->PushConfigItemIfAbsent(config_record, sealed)) {
    std::string message = "Index name " + core->index_name + " already exists";
    if (core->StoredDeletionInterrupted()) message += kDeletionInterruptedSuffix;
    core->logger->error(message);
    throw std::runtime_error(message);
  }
  core->DeriveSubkeys();
  core->logger->info("Index successfully created");
  return core;
}

std::unique_ptr<EncryptedIndexCore> EncryptedIndexCore::LoadIndex(const IndexParams& params,
                                                                  Logger* logger) {
  auto core = std::make_unique<EncryptedIndexCore>(ConstructionKey{}, params, logger);
  core->logger->info("Loading existing index with db: " + LocationForLog(params.index_location));
  core->OpenStores(params);
  core->logger->info("Backing store successfully created");

  core->DeserializeCoreConfig(core->LoadEncryptedConfig(core->RecordName(kConfigSuffix)));
  if (core->deleting) {
    // What is left of the counter map may be gone any moment; the owner only
    // finishes the deletion.
    core->counter_map.assign(core->vocab_size, 0);
  } else {
    core->LoadCounterMap();
  }
  core->DeriveSubkeys();
  core->logger->info("Index successfully loaded");
  return core;
}

void EncryptedIndexCore::DeleteIndex(bool delete_config) {
  logger->info("Deleting index " + index_name);
  index_store->DeleteIndex();
  data_store->DeleteIndex();
  if (index_store->GetNumItems() != 0 || data_store->GetNumItems() != 0) {
    logger->error("Some items in the data backing store weren't deleted");
    throw std::runtime_error("Some items in the index backing store weren't deleted");
  }

  counter_map.assign(vocab_size, 0);
  value_size = 8;
  PushEncryptedConfig(RecordName(kConfigSuffix), SerializeCoreConfig());

  if (!delete_config) return;
  items_store->DeleteIndex();
  if (items_store->GetNumItems() != 0) {
    const std::string message = "Some items in the items backing store weren't deleted";
    logger->error(message);
    throw std::runtime_error(message);
  }
  // The records go last: until they do, a deletion cut short is found by
  // their mark, and nothing of the index is left once they are gone.
  config_store->DeleteIndex();
  // A config store keeps records by name, not under the index number, so ask
  // for this index's two records rather than for a count.
  if (config_store->ConfigItemExists(RecordName(kConfigSuffix)) ||
      config_store->ConfigItemExists(RecordName(kStateSuffix))) {
    const std::string message = "Some items in the config backing store weren't deleted";
    logger->error(message);
    throw std::runtime_error(message);
  }
}

void EncryptedIndexCore::MarkDeletion() {
  deleting = true;
  try {
    PushEncryptedConfig(RecordName(kConfigSuffix), SerializeCoreConfig());
  } catch (...) {
    // Not marked: a later write of the record (a first upsert's width) must
    // not mark it either.
    deleting = false;
    throw;
  }
}

bool EncryptedIndexCore::StoredDeletionInterrupted() {
  try {
    const std::vector<uint8_t> bytes = LoadEncryptedConfig(RecordName(kConfigSuffix));
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    return fb::VerifyCoreConfigBuffer(verifier) && fb::GetCoreConfig(bytes.data())->deleting();
  } catch (const std::exception& e) {
    // Sealed under another key (another index of the name), or gone since:
    // the name is taken either way, and that is all the caller is told.
    logger->info(std::string("Could not read the existing record of the name: ") + e.what());
    return false;
  }
}

// Only the number changes, in memory and in the record; rows already in the data store are not
// rewritten.
void EncryptedIndexCore::SetPayloadSize(uint64_t size) {
  payload_size = size;
  PushEncryptedConfig(RecordName(kConfigSuffix), SerializeCoreConfig());
}

void EncryptedIndexCore::ResizeVocabulary(uint64_t new_size) {
  logger->info("Resizing vocabulary from " + std::to_string(vocab_size) + " to " +
               std::to_string(new_size));
  // Read first: when the read fails the old size stands, so a later
  // comparison with the stored number of lists still finds the change.
  LoadCounterMap();
  vocab_size = new_size;
  if (counter_map.size() == new_size) {
    logger->info("Loaded existing counter map with correct size (" +
                 std::to_string(counter_map.size()) + ")");
  } else {
    logger->info("Counter map size mismatch (has " + std::to_string(counter_map.size()) +
                 ", needs " + std::to_string(new_size) + "), creating new empty counter map");
    counter_map.assign(new_size, 0);
  }
  salts_and_seeds.clear();
  EnsureSaltsAndSeeds();
  // Lists cached under the old vocabulary name other items now.
  token_cache.Clear();
  logger->info("Vocabulary resized and salts/seeds regenerated");
}

std::vector<uint8_t> EncryptedIndexCore::SealConfig(const std::vector<uint8_t>& bytes) const {
  const DenseMatrix<uint8_t> plain(bytes, bytes.size());
  return BatchEncryptMatrix(plain, index_key).data;
}

void EncryptedIndexCore::PushEncryptedConfig(const std::string& record_name,
                                             const std::vector<uint8_t>& bytes) {
  config_store->PushConfigItem(record_name, SealConfig(bytes));
}

std::vector<uint8_t> EncryptedIndexCore::OpenConfig(std::vector<uint8_t> sealed) const {
  // The width is read before the move, since a moved-from vector no longer reliably reports its
  // size.
  const uint64_t width = sealed.size();
  const DenseMatrix<uint8_t> row(std::move(sealed), width);
  return BatchDecryptMatrix(row, index_key).data;
}

std::vector<uint8_t> EncryptedIndexCore::LoadEncryptedConfig(const std::string& record_name) {
  return OpenConfig(config_store->LoadConfigItem(record_name));
}

void EncryptedIndexCore::PushIndexState(const std::vector<uint8_t>& state) {
  PushEncryptedConfig(RecordName(kStateSuffix), state);
}

std::vector<uint8_t> EncryptedIndexCore::LoadIndexState() {
  return LoadEncryptedConfig(RecordName(kStateSuffix));
}

std::vector<uint8_t> EncryptedIndexCore::LoadSealedIndexState() {
  return config_store->LoadConfigItem(RecordName(kStateSuffix));
}

// The three keys depend only on index_key and index_name, so they are never stored and come out
// the same at each load. The labels keep them apart; changing one would leave values sealed under
// the old key unreadable. Needs index_name, so OpenStores must have run.
void EncryptedIndexCore::DeriveSubkeys() {
  HmacSha3_256(index_key, Bytes(index_name + ".data"), data_key);
  HmacSha3_256(index_key, Bytes(index_name + ".content"), content_key);
  HmacSha3_256(index_key, Bytes(index_name + ".centroid_metadata"), centroid_metadata_key);
}

std::vector<uint8_t> EncryptedIndexCore::SerializeCoreConfig() const {
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto text = builder.CreateString(config_string);
  fb::CoreConfigBuilder table(builder);
  // 0 is not written, so an older index's record keeps its bytes.
  table.add_binding_version(binding_version);
  table.add_deleting(deleting);
  table.add_value_size(value_size);
  table.add_payload_size(payload_size);
  table.add_vocab_size(vocab_size);
  table.add_tree_depth(tree_depth);
  table.add_config_string(text);
  builder.Finish(table.Finish());
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

void EncryptedIndexCore::DeserializeCoreConfig(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    const std::string message = "Could not deserialize index config: buffer is empty";
    logger->error(message);
    throw std::invalid_argument(message);
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!fb::VerifyCoreConfigBuffer(verifier)) {
    const std::string message = "Could not deserialize index config: buffer is invalid";
    logger->error(message);
    throw std::runtime_error(message);
  }
  const fb::CoreConfig* config = fb::GetCoreConfig(bytes.data());
  if (config->binding_version() > kBindingVersion) {
    const std::string message = "Could not deserialize index config: binding version " +
                                std::to_string(config->binding_version()) +
                                " is newer than this build reads";
    logger->error(message);
    throw std::runtime_error(message);
  }
  binding_version = config->binding_version();
  deleting = config->deleting();
  tree_depth = config->tree_depth();
  vocab_size = config->vocab_size();
  payload_size = config->payload_size();
  value_size = config->value_size();
  config_string = config->config_string() != nullptr ? config->config_string()->c_str() : "";
  index_store->SetValueSize(value_size);
}

}  // namespace velquin_encrypted_index
