// FloatRows: float32 vectors read where they lie, in a float matrix or in the
// payload bytes that data rows keep them as, so that ranking, training and list
// assignment need no float copy of stored payloads.
#pragma once

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index {

// `rows` rows of `cols` floats, one after the other from `data`, which holds
// `size` floats (readers refuse the rows unless size is rows x cols).
struct FloatRows {
  const float* data = nullptr;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t size = 0;
  const float* row(uint64_t i) const { return data + i * cols; }
};

// The rows of a float matrix.
inline FloatRows RowsOf(const DenseMatrix<float>& vectors) {
  return {vectors.data.data(), vectors.rows, vectors.cols, vectors.data.size()};
}

// Payload rows read in place as float32 vectors: they are stored little-endian,
// as this host reads them, and the allocator aligns them for floats. Throws
// std::invalid_argument "<what> are not whole float32 vectors" when a row's
// width is not a multiple of 4 bytes.
inline FloatRows PayloadRows(const DenseMatrix<uint8_t>& payloads, const char* what) {
  static_assert(std::endian::native == std::endian::little);
  if (payloads.cols % sizeof(float) != 0) {
    throw std::invalid_argument(std::string(what) + " are not whole float32 vectors");
  }
  return {reinterpret_cast<const float*>(payloads.data.data()), payloads.rows,
          payloads.cols / sizeof(float), payloads.data.size() / sizeof(float)};
}

}  // namespace velquin_encrypted_index
