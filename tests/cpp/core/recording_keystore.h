// RecordingKeystore: a Keystore that forwards every call to a target store and
// records it, so a test can see what the core sends, in which order, and fail
// or refuse chosen calls. Swap it into a core's store slot with Wrap().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"

namespace velquin_test {

using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::internal::backing_store::Keystore;

struct KeystoreCall {
  std::string op;              // the Keystore method's name
  std::vector<uint64_t> keys;  // keys it was given (one for single-key calls)
  size_t values = 0;           // number of values or rows it was given
  std::string name;            // record name of the configuration calls
};

class RecordingKeystore : public Keystore {
 public:
  explicit RecordingKeystore(std::shared_ptr<Keystore> target) : target_(std::move(target)) {}

  // Runs before each call is forwarded (after it is recorded); throw from it
  // to fail the call without reaching the target.
  std::function<void(const KeystoreCall&)> before;
  // When set and answering true, PushMap answers false without forwarding.
  std::function<bool()> refuse_push_map;
  // When set, change what the batch reads hand back (a short reply, say).
  std::function<void(DenseMatrix<uint8_t>&)> change_items_reply;
  std::function<void(std::vector<std::vector<uint8_t>>&)> change_variable_reply;

  const std::vector<KeystoreCall>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  size_t Count(const std::string& op) const {
    size_t n = 0;
    for (const auto& call : calls_) n += call.op == op;
    return n;
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    for (const auto& call : calls_) ops.push_back(call.op);
    return ops;
  }
  Keystore& target() { return *target_; }
  // As the target answers unless a test says otherwise, so that retrieval's
  // overlapped reads can be run over a memory store.
  std::optional<bool> reads_wait_on_server;
  bool ReadsWaitOnServer() const override {
    return reads_wait_on_server.value_or(target_->ReadsWaitOnServer());
  }

  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const DenseMatrix<uint8_t>& values) override {
    Record({"BatchPushItems", keys, values.rows, {}});
    target_->BatchPushItems(keys, values);
  }
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<uint8_t>>& values) override {
    Record({"BatchPushVariable", keys, values.size(), {}});
    target_->BatchPushVariable(keys, values);
  }
  void PushItem(const uint64_t& key, const std::vector<uint8_t>& value) override {
    Record({"PushItem", {key}, 1, {}});
    target_->PushItem(key, value);
  }
  bool PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map,
               const uint64_t& version_key, const uint64_t& expected_version) override {
    Record({"PushMap", {map_key, version_key}, 1, {}});
    if (refuse_push_map && refuse_push_map()) return false;
    return target_->PushMap(map_key, map, version_key, expected_version);
  }
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override {
    Record({"BatchDeleteItems", keys, 0, {}});
    target_->BatchDeleteItems(keys);
  }
  void DeleteItem(const uint64_t& key) override {
    Record({"DeleteItem", {key}, 0, {}});
    target_->DeleteItem(key);
  }
  std::vector<uint8_t> GetItem(const uint64_t& key) override {
    Record({"GetItem", {key}, 0, {}});
    return target_->GetItem(key);
  }
  std::pair<std::vector<uint8_t>, uint64_t> GetMap(const uint64_t& map_key,
                                                   const uint64_t& version_key) override {
    Record({"GetMap", {map_key, version_key}, 0, {}});
    return target_->GetMap(map_key, version_key);
  }
  DenseMatrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override {
    Record({"BatchGetItems", keys, 0, {}});
    DenseMatrix<uint8_t> reply = target_->BatchGetItems(keys);
    if (change_items_reply) change_items_reply(reply);
    return reply;
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override {
    Record({"BatchGetVariable", keys, 0, {}});
    std::vector<std::vector<uint8_t>> reply = target_->BatchGetVariable(keys);
    if (change_variable_reply) change_variable_reply(reply);
    return reply;
  }
  void PushConfigItem(const std::string& name, const std::vector<uint8_t>& value) override {
    Record({"PushConfigItem", {}, 1, name});
    last_config_[name] = value;
    target_->PushConfigItem(name, value);
  }
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override {
    Record({"LoadConfigItem", {}, 0, name});
    return target_->LoadConfigItem(name);
  }
  bool ConfigItemExists(const std::string& name) override {
    Record({"ConfigItemExists", {}, 0, name});
    return target_->ConfigItemExists(name);
  }
  bool PushConfigItemIfAbsent(const std::string& name,
                              const std::vector<uint8_t>& value) override {
    Record({"PushConfigItemIfAbsent", {}, 1, name});
    last_config_[name] = value;
    return target_->PushConfigItemIfAbsent(name, value);
  }
  std::unique_ptr<velquin_encrypted_index::internal::backing_store::StoreLock> AcquireLock(
      uint32_t lock_id, velquin_encrypted_index::internal::backing_store::LockMode mode,
      std::chrono::milliseconds wait) override {
    Record({"AcquireLock", {lock_id}, 0, {}});
    return target_->AcquireLock(lock_id, mode, wait);
  }
  void DeleteIndex() override {
    Record({"DeleteIndex", {}, 0, {}});
    target_->DeleteIndex();
  }
  uint64_t GetNumItems() override {
    Record({"GetNumItems", {}, 0, {}});
    return target_->GetNumItems();
  }
  std::vector<uint64_t> GetAllKeys() override {
    Record({"GetAllKeys", {}, 0, {}});
    return target_->GetAllKeys();
  }
  void SetValueSize(const uint64_t& size) override {
    Record({"SetValueSize", {size}, 0, {}});
    target_->SetValueSize(size);
  }

  // The bytes of the last PushConfigItem of `name` (also for stores, such as
  // the memory store, that keep no records).
  const std::vector<uint8_t>& LastConfig(const std::string& name) { return last_config_.at(name); }

 private:
  void Record(KeystoreCall call) {
    calls_.push_back(std::move(call));
    if (before) before(calls_.back());
  }

  std::shared_ptr<Keystore> target_;
  std::vector<KeystoreCall> calls_;
  std::map<std::string, std::vector<uint8_t>> last_config_;
};

// Puts a RecordingKeystore in front of the store in `slot` (a shared_ptr or
// unique_ptr member of the core) and returns it; the test keeps the shared
// pointer, so the recording outlives the core.
template <typename Slot>
std::shared_ptr<RecordingKeystore> Wrap(Slot& slot) {
  auto recording = std::make_shared<RecordingKeystore>(std::shared_ptr<Keystore>(std::move(slot)));
  if constexpr (std::is_same_v<Slot, std::shared_ptr<Keystore>>) {
    slot = recording;
  } else {
    // A unique slot cannot share; it owns a forwarder to the recording.
    slot = std::make_unique<RecordingKeystore>(recording);
  }
  return recording;
}

}  // namespace velquin_test
