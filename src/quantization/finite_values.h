// Vectors holding a NaN or an infinity poison every distance they enter. The
// upsert and query argument checks refuse them with these texts; training
// leaves out stored ones (kept by an older build) through the same test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index {

// Whether all `count` values are finite (no NaN, no infinity).
bool AllFinite(const float* values, uint64_t count);

// The refusal text for the first row of `vectors` that is not all finite, or
// nothing when every row is. `what` names a row ("vector", "query vector").
// The values themselves are never part of the text.
std::optional<std::string> NonFiniteRowMessage(const DenseMatrix<float>& vectors,
                                               const char* what);

}  // namespace velquin_encrypted_index
