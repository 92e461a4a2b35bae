// CandidateSet: the columnar rows that retrieval returns, post-filtering narrows
// and ranking reads. item_ids, metadata and the payload rows are parallel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index {

struct CandidateSet {
  std::vector<std::string> item_ids;
  // From UnpackRows: each row's token. From retrieval and after post-filtering:
  // group offsets, n + 1 entries for n query tokens (rows of token j are
  // [token_indices[j], token_indices[j + 1])).
  std::vector<uint64_t> token_indices;
  DenseMatrix<uint8_t> payloads;  // one row of payload_size bytes per item; 0 x 0 when empty
  std::vector<std::string> metadata;
};

}  // namespace velquin_encrypted_index
