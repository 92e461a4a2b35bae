// A Keystore that forwards every call to a target store, so that a test
// overrides only the calls it breaks, slows down or watches. Another object
// swapped in for one of a core's stores this way sees exactly what the core
// sends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"
#include "foundation/dense_matrix.h"

namespace velquin_index_test {

using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::internal::backing_store::Keystore;
using velquin_encrypted_index::internal::backing_store::LockMode;
using velquin_encrypted_index::internal::backing_store::StoreLock;

class ForwardingKeystore : public Keystore {
 public:
  explicit ForwardingKeystore(std::shared_ptr<Keystore> target) : target_(std::move(target)) {}

  void BatchPushItems(const std::vector<uint64_t>& k, const DenseMatrix<uint8_t>& v) override {
    target_->BatchPushItems(k, v);
  }
  void BatchPushVariable(const std::vector<uint64_t>& k,
                         const std::vector<std::vector<uint8_t>>& v) override {
    target_->BatchPushVariable(k, v);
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
  std::unique_ptr<StoreLock> AcquireLock(uint32_t id, LockMode mode,
                                         std::chrono::milliseconds wait) override {
    return target_->AcquireLock(id, mode, wait);
  }
  void CheckLocksHeld() override { target_->CheckLocksHeld(); }
  void DeleteIndex() override { target_->DeleteIndex(); }
  uint64_t GetNumItems() override { return target_->GetNumItems(); }
  std::vector<uint64_t> GetAllKeys() override { return target_->GetAllKeys(); }
  void SetValueSize(const uint64_t& s) override { target_->SetValueSize(s); }
  bool ReadsWaitOnServer() const override { return target_->ReadsWaitOnServer(); }

 protected:
  std::shared_ptr<Keystore> target_;
};

// Runs a hook once, around the first call of one kind, on the calling thread:
// a test stops a holder there, or lets another holder act in between.
class HookedKeystore : public ForwardingKeystore {
 public:
  enum class Call { kBatchGetItems, kBatchGetVariable, kBatchPushVariable };
  enum class When { kBefore, kAfter };

  HookedKeystore(std::shared_ptr<Keystore> target, Call call, When when,
                 std::function<void()> hook)
      : ForwardingKeystore(std::move(target)), call_(call), when_(when), hook_(std::move(hook)) {}

  DenseMatrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& k) override {
    Fire(Call::kBatchGetItems, When::kBefore);
    DenseMatrix<uint8_t> result = target_->BatchGetItems(k);
    Fire(Call::kBatchGetItems, When::kAfter);
    return result;
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& k) override {
    Fire(Call::kBatchGetVariable, When::kBefore);
    std::vector<std::vector<uint8_t>> result = target_->BatchGetVariable(k);
    Fire(Call::kBatchGetVariable, When::kAfter);
    return result;
  }
  void BatchPushVariable(const std::vector<uint64_t>& k,
                         const std::vector<std::vector<uint8_t>>& v) override {
    Fire(Call::kBatchPushVariable, When::kBefore);
    target_->BatchPushVariable(k, v);
    Fire(Call::kBatchPushVariable, When::kAfter);
  }

 private:
  void Fire(Call call, When when) {
    if (call == call_ && when == when_ && !fired_.exchange(true)) hook_();
  }

  const Call call_;
  const When when_;
  const std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// A one-way signal between the threads of a test.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // False when the gate stayed shut for `patience`.
  bool Wait(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, patience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Work on a thread of its own; `done` opens when it returns (or throws:
// `error` then holds the text). Joined on destruction.
class Background {
 public:
  explicit Background(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          try {
            work();
          } catch (const std::exception& e) {
            error = e.what();
          }
          done.Open();
        }) {}
  ~Background() { thread_.join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  Gate done;
  std::string error;

 private:
  std::thread thread_;
};

}  // namespace velquin_index_test
