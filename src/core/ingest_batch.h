// IngestBatch: a batch of items on its way into the core (and the form in which
// the core hands back every stored item). All lists are in item order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index {

struct IngestBatch {
  std::vector<uint32_t> input_tokens;  // list id of each item
  std::vector<std::string> ids;
  // One row of payload_size bytes per item (the float32 vector, little-endian);
  // may have no rows or no columns when the index has no payload.
  DenseMatrix<uint8_t> payloads;
  std::vector<std::vector<uint8_t>> contents;  // empty, or one per item ("" = none)
  std::vector<std::string> metadata;           // empty, or one JSON text per item ("" = none)
};

}  // namespace velquin_encrypted_index
