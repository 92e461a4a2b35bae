// MemoryKeystore: the Keystore for the MEMORY location. Everything lives in the
// object and disappears with it; it keeps no configuration records.
#pragma once

#include <unordered_map>

#include "backing_store/flat_values.h"
#include "backing_store/keystore.h"

namespace velquin_encrypted_index::internal::backing_store {

// Holds one index number per object, so two stores never see each other's values, even when built
// with the same id and role. There is no locking inside: the caller must keep threads apart, and
// PushMap is atomic just under that condition.
class MemoryKeystore : public Keystore {
 public:
  MemoryKeystore(uint64_t index_id, int role);

  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const DenseMatrix<uint8_t>& values) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(const uint64_t& key, const std::vector<uint8_t>& value) override;
  bool PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map,
               const uint64_t& version_key, const uint64_t& expected_version) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& key) override;
  std::vector<uint8_t> GetItem(const uint64_t& key) override;
  std::pair<std::vector<uint8_t>, uint64_t> GetMap(const uint64_t& map_key,
                                                   const uint64_t& version_key) override;
  DenseMatrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Views of the stored values themselves.
  ValueViews BatchViewVariable(const std::vector<uint64_t>& keys) override;
  // Overrides the default of true, since look-ups finish in this process and overlapping them with
  // other work gains no waiting time.
  bool ReadsWaitOnServer() const override { return false; }
  void PushConfigItem(const std::string& name, const std::vector<uint8_t>& value) override;
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  bool PushConfigItemIfAbsent(const std::string& name, const std::vector<uint8_t>& value) override;
  std::unique_ptr<StoreLock> AcquireLock(uint32_t lock_id, LockMode mode,
                                         std::chrono::milliseconds wait) override;
  void DeleteIndex() override;
  uint64_t GetNumItems() override;
  std::vector<uint64_t> GetAllKeys() override;
  void SetValueSize(const uint64_t& size) override;

 private:
  using Entries = FlatValues;

  // Width in bytes that BatchPushItems demands and BatchGetItems returns. PushItem, PushMap and
  // BatchPushVariable ignore it, so entries of other widths can coexist.
  uint64_t value_size_ = 8;
  // Has at most one outer entry, under hashed_index_name_. That entry may exist yet be empty after
  // DeleteItem, while BatchDeleteItems removes it once empty.
  std::unordered_map<uint64_t, Entries> data_;
  // Set once by the constructor; changing it later would make the entries already stored
  // unreachable.
  uint64_t hashed_index_name_;
};

}  // namespace velquin_encrypted_index::internal::backing_store
