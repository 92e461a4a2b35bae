// The stored index state "<name>.vvs" of an EncryptedIndex as a FlatBuffers
// buffer (schema index_state.fbs): encoding from explicit values, and
// verification and decoding into a self-contained record, so that a caller
// can check everything before it changes any member.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/index_config.h"
#include "quantization/quantizer_types.h"

namespace velquin::index_state {

using velquin_encrypted_index::Quantizers;

// A decoded, checked index state.
struct DecodedIndexState {
  std::string name;
  std::unique_ptr<IndexConfig> config;  // always an IndexIVFFlat
  Quantizers quantizers;
  bool is_trained = false;
  uint32_t quantizer_version = 0;
  uint64_t creation_id = 0;  // 0: written before indexes carried one
  bool rebuilding = false;
  bool deleting = false;  // a deletion began and has not finished
};

// The buffer of the given values; a creation_id of 0 and rebuilding and
// deleting false are left out, so such a buffer is laid out as before those
// fields existed. Throws std::invalid_argument "Unknown index type" or
// "Unknown distance metric" for a configuration it cannot name.
// `values_bound` (the index's sealed values are bound to their place) writes
// a type name that builds from before the binding refuse; decoding takes both.
std::vector<uint8_t> EncodeIndexState(const std::string& name, const IndexConfig& config,
                                      const Quantizers& quantizers, bool is_trained,
                                      uint32_t quantizer_version, uint64_t creation_id,
                                      bool rebuilding, bool deleting = false,
                                      bool values_bound = false);

// True when the bytes verify as an IndexState root (default verifier limits).
bool VerifyIndexState(const std::vector<uint8_t>& buffer);

// Verifies and decodes. Throws std::invalid_argument for an empty or invalid
// buffer ("Could not deserialize index config: buffer is empty" / "... is
// invalid"), an unknown index type or metric, a matrix whose data does not
// divide into its columns, and a trained state whose coarse codebook is
// missing or disagrees with the dimension or n_lists.
DecodedIndexState DecodeIndexState(const std::vector<uint8_t>& buffer);

// The training status, quantizer version and marks of a verified buffer.
struct StoredStatus {
  bool is_trained = false;
  uint32_t quantizer_version = 0;
  uint64_t creation_id = 0;
  bool rebuilding = false;
  bool deleting = false;
  bool has_config = false;
  uint64_t n_lists = 0;
  uint64_t dimension = 0;
};
// Reads the few scalars synchronisation compares; the buffer must verify.
StoredStatus ReadStoredStatus(const std::vector<uint8_t>& buffer);

}  // namespace velquin::index_state
