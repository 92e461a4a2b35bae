// Stores that count the steps changing what is stored (record writes and
// store deletions) over all four stores of one core, and run a hook in place
// of step n: a test fails a deletion there, or stops its process there to
// kill it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/encrypted_index_core.h"
#include "index/forwarding_keystore.h"

namespace velquin_index_test {

class SteppedKeystore : public ForwardingKeystore {
 public:
  struct Steps {
    int done = 0;
    int hook_at = 0;
    std::function<void()> hook;
  };
  SteppedKeystore(std::shared_ptr<Keystore> target, std::shared_ptr<Steps> steps)
      : ForwardingKeystore(std::move(target)), steps_(std::move(steps)) {}
  void PushConfigItem(const std::string& n, const std::vector<uint8_t>& v) override {
    Step();
    target_->PushConfigItem(n, v);
  }
  void DeleteIndex() override {
    Step();
    target_->DeleteIndex();
  }

 private:
  void Step() {
    if (steps_->done++ == steps_->hook_at) steps_->hook();
  }
  std::shared_ptr<Steps> steps_;
};

// Runs `hook` in place of the core's next step number `at` (0 is the next).
inline void HookStep(velquin_encrypted_index::EncryptedIndexCore& core, int at,
                     std::function<void()> hook) {
  auto steps = std::make_shared<SteppedKeystore::Steps>();
  steps->hook_at = at;
  steps->hook = std::move(hook);
  core.index_store = std::make_shared<SteppedKeystore>(core.index_store, steps);
  core.data_store = std::make_shared<SteppedKeystore>(core.data_store, steps);
  core.config_store = std::make_unique<SteppedKeystore>(
      std::shared_ptr<Keystore>(std::move(core.config_store)), steps);
  core.items_store = std::make_unique<SteppedKeystore>(
      std::shared_ptr<Keystore>(std::move(core.items_store)), steps);
}

}  // namespace velquin_index_test
