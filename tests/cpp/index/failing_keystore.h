// A Keystore that forwards to a real one but fails every variable-length
// write, so a test can break a step of the core part-way.
#pragma once

#include <stdexcept>

#include "index/forwarding_keystore.h"

namespace velquin_index_test {

class FailingWrites : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  void BatchPushVariable(const std::vector<uint64_t>&,
                         const std::vector<std::vector<uint8_t>>&) override {
    throw std::runtime_error("disk on fire");
  }
};

}  // namespace velquin_index_test
