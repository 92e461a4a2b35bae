// EncryptedIndex: construction, deletion, counts, accessors, the stored index
// state and its synchronisation. The item operations live in their own files.
#include "index/encrypted_index.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/encrypted_index_core.h"
#include "foundation/thread_team.h"
#include "index/index_state.h"
#include "telemetry/error_reporting_scope.h"
#include "telemetry/stderr_line.h"

namespace velquin {

using internal::RunGuarded;
using velquin_encrypted_index::EncryptedIndexCore;

namespace {

// How long a holder waits for the others before it gives up.
constexpr std::chrono::minutes kHolderLockWait{5};

// Random and never 0, which marks indexes stored before creation ids existed.
uint64_t DrawCreationId() {
  std::random_device source;
  uint64_t id = 0;
  while (id == 0) id = (uint64_t{source()} << 32) | source();
  return id;
}

}  // namespace

uint64_t AutomaticNProbes(uint64_t top_k, uint64_t n_lists, uint64_t counted_entries) {
  if (counted_entries == 0) return 1;
  const unsigned __int128 wanted = static_cast<unsigned __int128>(top_k) * n_lists * 80;
  const unsigned __int128 probes = (wanted + counted_entries - 1) / counted_entries;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return probes > kMax ? kMax : static_cast<uint64_t>(probes);
}

uint64_t AutomaticNLists(uint64_t items) {
  const uint64_t thousands = items / 1000;
  if (thousands == 0) return 0;
  uint64_t n = 1;
  while (n <= thousands / 2) n *= 2;
  return n;
}

// --- construction ------------------------------------------------------------

EncryptedIndex::EncryptedIndex(const std::string& index_name, const uint8_t (&index_key)[32],
                               const IndexConfig& config, const IndexParams& params,
                               Logger* logger, std::shared_ptr<TelemetryAggregator> telemetry)
    : index_name_(index_name),
      quantizers_(std::make_unique<Quantizers>()),
      logger_(logger),
      telemetry_(std::move(telemetry)) {
  std::memcpy(index_key_, index_key, sizeof(index_key_));
  RunGuarded("EncryptedIndex", telemetry_.get(), [&] {
    Log(INFO, "EncryptedIndex created with new index configuration");
    if (index_name.empty()) {
      Log(ERROR, "Index name cannot be an empty string.");
      throw std::invalid_argument("Index name cannot be an empty string.");
    }
    if (config.n_lists() == 0) {
      Log(ERROR, "n_lists cannot be 0.");
      throw std::invalid_argument("n_lists cannot be 0.");
    }
    index_config_ = config.clone();
    cpu_threads_ = params.cpu_threads.value_or(0);
    gpu_accelerate_ = params.gpu_accelerate.value_or(false);
    config_store_keeps_records_ = params.config_location.location_ != MEMORY;
    index_store_shared_ = params.index_location.location_ != MEMORY;
    creation_id_ = DrawCreationId();
    core_ = EncryptedIndexCore::CreateIndex(params, logger_);
    try {
      core_->PushIndexState(SerializeIndexState());
    } catch (...) {
      RemoveFailedCreation();
      throw;
    }
  });
}

EncryptedIndex::EncryptedIndex(const std::string& index_name, const uint8_t (&index_key)[32],
                               const IndexParams& params, Logger* logger,
                               std::shared_ptr<TelemetryAggregator> telemetry)
    : index_name_(index_name),
      quantizers_(std::make_unique<Quantizers>()),
      logger_(logger),
      telemetry_(std::move(telemetry)) {
  std::memcpy(index_key_, index_key, sizeof(index_key_));
  RunGuarded("EncryptedIndex", telemetry_.get(), [&] {
    config_store_keeps_records_ = params.config_location.location_ != MEMORY;
    index_store_shared_ = params.index_location.location_ != MEMORY;
    core_ = EncryptedIndexCore::LoadIndex(params, logger_);
    DeserializeIndexState(core_->LoadIndexState());
    if (core_->deleting || deleting_) {
      deleting_ = true;
      Log(WARNING, kDeletionInterruptedMessage);
      internal::WriteStderrLine(std::string("Warning: ") + kDeletionInterruptedMessage);
      return;
    }
    // Opened during another holder's first upsert, the core's record may
    // predate the width that the state's dimension now fixes.
    AdoptPayloadWidth();
    if (is_trained_ && index_config_->n_lists() != core_->vocab_size) {
      Log(INFO, "Index is trained, synchronizing vocabulary size from " +
                    std::to_string(core_->vocab_size) + " to " +
                    std::to_string(index_config_->n_lists()));
      core_->ResizeVocabulary(index_config_->n_lists());
    }
  });
}

EncryptedIndex::~EncryptedIndex() {
  telemetry_.reset();
  core_.reset();
  quantizers_.reset();
  index_config_.reset();
  index_name_.clear();
}

void EncryptedIndex::RemoveFailedCreation() noexcept {
  // The name must not stay blocked by records of an index that never opened.
  try {
    core_->DeleteIndex(true);
  } catch (const std::exception& e) {
    Log(WARNING, std::string("Could not remove the records of the failed creation: ") + e.what());
  } catch (...) {
    Log(WARNING, "Could not remove the records of the failed creation");
  }
  core_.reset();
}

// --- small operations --------------------------------------------------------

void EncryptedIndex::DeleteIndex() {
  std::lock_guard<std::mutex> lock(mutex_);
  const ThreadCountScope threads(CallThreads());
  Log(INFO, "Deleting Index");
  RequireCore<std::runtime_error>(CRITICAL);
  {
    // No holder may be writing or training while everything goes; the lock
    // goes before the store connection it was taken on.
    const std::unique_ptr<StoreLock> alone =
        LockHolders(EncryptedIndexCore::kWriteLock, LockMode::kExclusive);
    switch (StoredRecordsOwner()) {
      case RecordsOf::kAnotherIndex:
        Refuse(kIndexDeletedMessage);
      case RecordsOf::kNoIndex:
        break;  // another holder deleted it: the records went last, so nothing is left
      case RecordsOf::kThisIndex:
        // Marked before anything goes: the core's record first, which opening
        // and creation read, then the state, which every holder reads at its
        // next call. From the first mark on this object only deletes. A lease
        // that lapsed before it may have let in a holder that still writes.
        if (alone) alone->CheckHeld();
        core_->MarkDeletion();
        deleting_ = true;
        core_->PushIndexState(SerializeIndexState());
        core_->DeleteIndex(true);
        break;
    }
  }
  core_.reset();
  deleting_ = false;
  is_trained_ = false;
  index_name_.clear();
  index_config_.reset();
  std::memset(index_key_, 0, sizeof(index_key_));
  quantizers_ = std::make_unique<Quantizers>();
}

uint64_t EncryptedIndex::GetNumVectors() {
  std::lock_guard<std::mutex> lock(mutex_);
  const ThreadCountScope threads(CallThreads());
  Log(INFO, "Getting number of vectors");
  RequireConnection<std::runtime_error>(CRITICAL);
  return CountedEntries();
}

bool EncryptedIndex::is_trained() {
  std::lock_guard<std::mutex> lock(mutex_);
  return is_trained_;
}

std::string EncryptedIndex::index_name() {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_name_;
}

std::unique_ptr<IndexConfig> EncryptedIndex::index_config() {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_config_ ? index_config_->clone() : nullptr;
}

// --- helpers -----------------------------------------------------------------

void EncryptedIndex::Log(int level, const std::string& message) const {
  (logger_ ? logger_ : CurrentLogger())->log(level, message);
}

int EncryptedIndex::CallThreads() const { return core_ ? core_->Threads() : 1; }

template <typename E>
void EncryptedIndex::RequireCore(int level) const {
  if (core_) return;
  Log(level, kNotConnectedMessage);
  throw E(kNotConnectedMessage);
}

template <typename E>
void EncryptedIndex::RequireConnection(int level) const {
  RequireCore<E>(level);
  if (!deleting_) return;
  Log(level, kDeletionInterruptedMessage);
  throw E(kDeletionInterruptedMessage);
}

template void EncryptedIndex::RequireConnection<std::runtime_error>(int) const;
template void EncryptedIndex::RequireConnection<std::logic_error>(int) const;

void EncryptedIndex::Refuse(const char* message) const {
  Log(ERROR, message);
  throw std::runtime_error(message);
}

std::unique_ptr<StoreLock> EncryptedIndex::LockHolders(uint32_t lock_id, LockMode mode) {
  if (!index_store_shared_) return nullptr;
  return core_->LockIndex(lock_id, mode, kHolderLockWait);
}

void EncryptedIndex::CountEvent(internal::TelemetryEventType type, uint64_t amount) const {
  const int32_t count = internal::SaturatedCount(amount);
  if (telemetry_ && count >= 1) telemetry_->RecordEventCount(type, count);
}

uint64_t EncryptedIndex::CountedEntries() {
  core_->LoadCounterMap();
  uint64_t total = 0;
  for (uint32_t counter : core_->counter_map) total += counter;
  return total;
}

// --- stored index state ------------------------------------------------------

std::vector<uint8_t> EncryptedIndex::SerializeIndexState() const {
  return index_state::EncodeIndexState(index_name_, *index_config_, *quantizers_, is_trained_,
                                       quantizer_version_, creation_id_, rebuilding_, deleting_,
                                       core_->binding_version != 0);
}

void EncryptedIndex::DeserializeIndexState(const std::vector<uint8_t>& buffer) {
  // Decoded and checked whole before any member changes.
  index_state::DecodedIndexState state = index_state::DecodeIndexState(buffer);
  index_name_ = std::move(state.name);
  index_config_ = std::move(state.config);
  quantizers_->coarse = std::move(state.quantizers.coarse);
  quantizers_->secondary = std::move(state.quantizers.secondary);
  is_trained_ = state.is_trained;
  quantizer_version_ = state.quantizer_version;
  creation_id_ = state.creation_id;
  rebuilding_ = state.rebuilding;
  deleting_ = state.deleting;
}

bool EncryptedIndex::IsAnotherIndex(const index_state::StoredStatus& stored) const {
  // 0 is what a build that predates the field writes back: it tells nothing.
  return stored.creation_id != 0 && stored.creation_id != creation_id_;
}

bool EncryptedIndex::IsGone(const index_state::StoredStatus& stored) const {
  return stored.deleting || IsAnotherIndex(stored);
}

EncryptedIndex::RecordsOf EncryptedIndex::StoredRecordsOwner() {
  // A memory configuration location keeps nothing to tell by.
  if (!config_store_keeps_records_) return RecordsOf::kThisIndex;
  auto& records = *core_->config_store;
  const std::string state_record = core_->index_name + ".vvs";
  if (!records.ConfigItemExists(state_record)) return RecordsOf::kNoIndex;
  const std::vector<uint8_t> sealed_state = records.LoadConfigItem(state_record);
  try {
    const std::vector<uint8_t> state = core_->OpenConfig(sealed_state);
    if (index_state::VerifyIndexState(state)) {
      return IsAnotherIndex(index_state::ReadStoredStatus(state)) ? RecordsOf::kAnotherIndex
                                                                  : RecordsOf::kThisIndex;
    }
  } catch (const std::exception& e) {
    Log(WARNING, std::string("The stored index state does not open: ") + e.what());
  }
  // A damaged state: the records are this index's when its core record opens
  // under this key (another index of the name has another key or state).
  const std::vector<uint8_t> sealed_config = records.LoadConfigItem(core_->index_name + ".vei");
  try {
    core_->OpenConfig(sealed_config);
    return RecordsOf::kThisIndex;
  } catch (const std::exception&) {
    return RecordsOf::kAnotherIndex;
  }
}

void EncryptedIndex::AdoptPayloadWidth() {
  const uint64_t width = index_config_->dimension() * sizeof(float);  // IVF-flat: the raw vector
  if (width == 0 || core_->payload_size == width) return;
  // The holder that fixed the dimension stored the width with the core's
  // configuration; rows of another width would not fit the index.
  core_->payload_size = width;
  Log(INFO, "Updated payload size to: " + std::to_string(width));
}

void EncryptedIndex::AdoptStoredDimension() {
  // Rows hold payloads of the index's width with nothing to tell it: an
  // object opened before the first upsert learns it from the stored state.
  // A training under way changes nothing that reads rows by id.
  if (index_config_->dimension() != 0 || !config_store_keeps_records_) return;
  SyncTrainingStatusAndQuantizers(/*accept_rebuilding=*/true);
}

std::optional<std::vector<uint8_t>> EncryptedIndex::LoadStoredState() {
  // A memory configuration location keeps no records: there is nothing to
  // read, and not reading it is no failure to log on every call.
  if (!config_store_keeps_records_) return std::nullopt;
  try {
    return core_->LoadSealedIndexState();
  } catch (const std::exception& e) {
    bool gone = false;
    try {
      // The record's name is the core's: "<name>.vvs" beside its ".vei".
      gone = !core_->config_store->ConfigItemExists(core_->index_name + ".vvs");
    } catch (const std::exception&) {
      // Cannot tell: treated as the read failure it was.
    }
    if (gone) Refuse(kIndexDeletedMessage);
    // Not "nothing stored": the call would go on with lists another holder
    // may have replaced. It fails, and the next call reads again.
    Log(ERROR, std::string("Failed to check/reload quantizers: ") + e.what());
    throw;
  }
}

std::optional<index_state::StoredStatus> EncryptedIndex::StatusOf(
    const std::optional<std::vector<uint8_t>>& sealed, std::vector<uint8_t>* opened) {
  if (!sealed || sealed->empty()) return std::nullopt;
  // Nothing changed since the last read: the state is not opened, checked
  // and parsed again on every call.
  if (opened_status_ && *sealed == opened_sealed_state_) return *opened_status_;
  std::vector<uint8_t> buffer;
  index_state::StoredStatus status;
  try {
    buffer = core_->OpenConfig(*sealed);
    if (buffer.empty()) return std::nullopt;
    if (!index_state::VerifyIndexState(buffer)) {
      Log(ERROR, "Invalid stored config buffer");
      return std::nullopt;
    }
    status = index_state::ReadStoredStatus(buffer);
  } catch (const std::exception& e) {
    Log(ERROR, std::string("Failed to check/reload quantizers: ") + e.what());
    return std::nullopt;
  }
  opened_status_ = std::make_unique<index_state::StoredStatus>(status);
  opened_sealed_state_ = *sealed;
  if (opened != nullptr) *opened = std::move(buffer);
  return status;
}

void EncryptedIndex::FollowHeldLists() {
  // Cached lists belong to the old lists and counters.
  core_->token_cache.Clear();
  if (!is_trained_) return;
  core_->ResizeVocabulary(index_config_->n_lists());
  Log(INFO, "Resized vocabulary to match n_lists: " + std::to_string(index_config_->n_lists()));
}

bool EncryptedIndex::SyncTrainingStatusAndQuantizers(bool accept_rebuilding) {
  const auto trained_text = [](bool trained) { return trained ? "trained" : "untrained"; };
  std::vector<uint8_t> opened;
  const std::optional<std::vector<uint8_t>> sealed = LoadStoredState();
  const std::optional<index_state::StoredStatus> readable = StatusOf(sealed, &opened);
  if (!readable) {
    // Nothing stored says otherwise: this object's own unfinished training
    // still stands.
    if (rebuilding_ && !accept_rebuilding) Refuse(kIndexRebuildingMessage);
    return false;
  }
  const index_state::StoredStatus& stored = *readable;
  if (IsGone(stored)) Refuse(kIndexDeletedMessage);
  if (stored.rebuilding && !accept_rebuilding) Refuse(kIndexRebuildingMessage);

  // Opened now, or again when bytes read before must be taken in after all.
  const auto buffer = [&]() -> const std::vector<uint8_t>& {
    if (opened.empty()) opened = core_->OpenConfig(*sealed);
    return opened;
  };
  try {
    bool reloaded = false;
    if (stored.is_trained != is_trained_) {
      Log(INFO, std::string("Training status changed. Local: ") + trained_text(is_trained_) +
                    ", Stored: " + trained_text(stored.is_trained) + ". Reloading config...");
      DeserializeIndexState(buffer());
      FollowHeldLists();
      Log(INFO, "Successfully synced training status and quantizers");
      reloaded = true;
    } else if (stored.is_trained) {
      const bool version_mismatch = stored.quantizer_version != quantizer_version_;
      if (version_mismatch) {
        Log(INFO, "Quantizer version mismatch detected. Current: " +
                      std::to_string(quantizer_version_) +
                      ", Stored: " + std::to_string(stored.quantizer_version));
      }
      bool vocabulary_mismatch = false;
      if (stored.has_config && stored.n_lists != core_->vocab_size) {
        Log(INFO, "Vocabulary size mismatch detected. Current: " +
                      std::to_string(core_->vocab_size) +
                      ", Expected: " + std::to_string(stored.n_lists));
        vocabulary_mismatch = true;
      }
      if (version_mismatch || vocabulary_mismatch) {
        if (version_mismatch) {
          Log(INFO, "Reloading quantizers due to version change...");
          DeserializeIndexState(buffer());
        }
        FollowHeldLists();
        Log(INFO, "Successfully reloaded quantizers with version " +
                      std::to_string(quantizer_version_));
        reloaded = true;
      }
    }
    rebuilding_ = stored.rebuilding;
    // Another holder's first upsert fixed the dimension (both states untrained).
    if (index_config_->dimension() == 0 && stored.dimension != 0) {
      index_config_->dimension_ = stored.dimension;
      Log(INFO, "Dimension already set in the stored index state: " +
                    std::to_string(stored.dimension));
      reloaded = true;
    }
    AdoptPayloadWidth();
    return reloaded;
  } catch (const std::exception& e) {
    // Half taken in (the quantizers without the lists they name) the call
    // must not go on; what was not taken in is found again at the next call.
    Log(ERROR, std::string("Failed to check/reload quantizers: ") + e.what());
    throw;
  }
}

void EncryptedIndex::RefuseIfTrainedMeanwhile(uint64_t map_version_before) {
  // Every change of what the index holds raises the map version, a training
  // before it removes any entry; an unchanged version means nothing moved.
  if (!config_store_keeps_records_ || core_->StoredMapVersion() == map_version_before) return;
  const std::optional<index_state::StoredStatus> readable = StatusOf(LoadStoredState());
  if (!readable) return;  // as in synchronisation: a state that cannot be read stops nothing
  const index_state::StoredStatus& stored = *readable;
  if (IsGone(stored)) Refuse(kIndexDeletedMessage);
  if (stored.rebuilding || stored.is_trained != is_trained_ ||
      stored.quantizer_version != quantizer_version_) {
    Refuse(kIndexRebuildingMessage);
  }
}

}  // namespace velquin
