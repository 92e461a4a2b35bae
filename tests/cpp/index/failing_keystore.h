// A Keystore that forwards to a real one but fails every variable-length
// write, so a test can break a step of the core part-way.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"
#include "foundation/dense_matrix.h"

namespace velquin_index_test {

using velquin_encrypted_index::DenseMatrix;

class FailingWrites : public velquin_encrypted_index::internal::backing_store::Keystore {
 public:
  explicit FailingWrites(std::shared_ptr<Keystore> target) : target_(std::move(target)) {}
  void BatchPushItems(const std::vector<uint64_t>& k, const DenseMatrix<uint8_t>& v) override {
    target_->BatchPushItems(k, v);
  }
  void BatchPushVariable(const std::vector<uint64_t>&,
                         const std::vector<std::vector<uint8_t>>&) override {
    throw std::runtime_error("disk on fire");
  }
  void PushItem(const uint64_t& k, const std::vector<uint8_t>& v) override { target_->PushItem(k, v); }
  bool PushMap(const uint64_t& a, const std::vector<uint8_t>& m, const uint64_t& b,
               const uint64_t& v) override {
    return target_->PushMap(a, m, b, v);
  }
  void BatchDeleteItems(const std::vector<uint64_t>& k) override { target_->BatchDeleteItems(k); }
  void DeleteItem(const uint64_t& k) override { target_->DeleteItem(k); }
  std::vector<uint8_t> GetItem(const uint64_t& k) override { return target_->GetItem(k); }
  std::pair<std::vector<uint8_t>, uint64_t> GetMap(const uint64_t& a, const uint64_t& b) override {
    return target_->GetMap(a, b);
  }
  DenseMatrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& k) override {
    return target_->BatchGetItems(k);
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& k) override {
    return target_->BatchGetVariable(k);
  }
  void PushConfigItem(const std::string& n, const std::vector<uint8_t>& v) override {
    target_->PushConfigItem(n, v);
  }
  std::vector<uint8_t> LoadConfigItem(const std::string& n) override {
    return target_->LoadConfigItem(n);
  }
  bool ConfigItemExists(const std::string& n) override { return target_->ConfigItemExists(n); }
  bool PushConfigItemIfAbsent(const std::string& n, const std::vector<uint8_t>& v) override {
    return target_->PushConfigItemIfAbsent(n, v);
  }
  std::unique_ptr<velquin_encrypted_index::internal::backing_store::StoreLock> AcquireLock(
      uint32_t id, velquin_encrypted_index::internal::backing_store::LockMode mode,
      std::chrono::milliseconds wait) override {
    return target_->AcquireLock(id, mode, wait);
  }
  void DeleteIndex() override { target_->DeleteIndex(); }
  uint64_t GetNumItems() override { return target_->GetNumItems(); }
  std::vector<uint64_t> GetAllKeys() override { return target_->GetAllKeys(); }
  void SetValueSize(const uint64_t& s) override { target_->SetValueSize(s); }

 private:
  std::shared_ptr<Keystore> target_;
};

}  // namespace velquin_index_test
