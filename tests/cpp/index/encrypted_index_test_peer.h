// Reaches the internal steps of an EncryptedIndex for the tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/encrypted_index_core.h"
#include "index/encrypted_index.h"

namespace velquin {

// Static forwarders that let tests run single internal steps of an index and look at or change its
// state. Nothing is kept here: the references returned point into the index itself, so they must
// not outlive it, and writing through them bypasses its checks.
class EncryptedIndexTestPeer {
 public:
  static std::vector<uint8_t> SerializeIndexState(EncryptedIndex& index) {
    return index.SerializeIndexState();
  }
  static void DeserializeIndexState(EncryptedIndex& index, const std::vector<uint8_t>& buffer) {
    index.DeserializeIndexState(buffer);
  }
  static bool Sync(EncryptedIndex& index) { return index.SyncTrainingStatusAndQuantizers(); }
  static PreFilterResult PreFiltering(EncryptedIndex& index, const std::string& filters) {
    return index.PreFiltering(filters);
  }
  static CandidateSet PostFiltering(EncryptedIndex& index, CandidateSet candidates,
                                    const std::string& filters) {
    // Taken by value and moved on, so a caller passing a temporary pays for no copy.
    return index.PostFiltering(std::move(candidates), filters);
  }
  static velquin_encrypted_index::EncryptedIndexCore& Core(EncryptedIndex& index) {
    // Dereferenced unchecked, so the index must still hold its core.
    return *index.core_;
  }
  static uint32_t QuantizerVersion(EncryptedIndex& index) { return index.quantizer_version_; }
  static void SetRebuilding(EncryptedIndex& index, bool rebuilding) {
    // Sets only the flag; no rebuild starts or stops.
    index.rebuilding_ = rebuilding;
  }
  static Quantizers& QuantizersOf(EncryptedIndex& index) { return *index.quantizers_; }
  static IndexConfig& Config(EncryptedIndex& index) { return *index.index_config_; }
};

}  // namespace velquin
