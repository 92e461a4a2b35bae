#include "quantization/finite_values.h"

#include <cstring>

namespace velquin_encrypted_index {

bool AllFinite(const float* values, uint64_t count) {
  // On the bits, so that no floating-point option can fold the test away;
  // the loop has no early exit and vectorises.
  uint32_t non_finite = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, values + i, sizeof(bits));
    non_finite |= static_cast<uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
  }
  return non_finite == 0;
}

std::optional<std::string> NonFiniteRowMessage(const DenseMatrix<float>& vectors,
                                               const char* what) {
  if (vectors.cols == 0 || vectors.data.size() < vectors.rows * vectors.cols) return std::nullopt;
  if (AllFinite(vectors.data.data(), vectors.rows * vectors.cols)) return std::nullopt;
  for (uint64_t r = 0; r < vectors.rows; ++r) {
    if (!AllFinite(vectors.row(r), vectors.cols)) {
      return std::string("Each ") + what + " must hold finite values only: the " + what +
             " at index " + std::to_string(r) + " has a NaN or infinite value.";
    }
  }
  return std::nullopt;
}

}  // namespace velquin_encrypted_index
