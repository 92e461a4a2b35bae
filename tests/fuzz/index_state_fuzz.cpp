// The stored index state, as a holder reads it back when it opens or syncs an
// index: verification, the full decoder and the status reader must agree on
// every buffer.
// Input: the buffer itself.
#include <stdexcept>

#include "fuzz_support.h"
#include "index/index_state.h"

using namespace velquin::index_state;

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> buffer(data, data + size);
  const bool verified = VerifyIndexState(buffer);

  StoredStatus status;
  bool status_read = false;
  if (verified) {
    try {
      status = ReadStoredStatus(buffer);
      status_read = true;
    } catch (const std::invalid_argument&) {
    }
  }

  DecodedIndexState state;
  try {
    state = DecodeIndexState(buffer);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  FUZZ_CHECK(verified && status_read, "");
  FUZZ_CHECK(state.config != nullptr, "");
  FUZZ_CHECK(status.has_config, "");
  FUZZ_CHECK(status.is_trained == state.is_trained, "");
  FUZZ_CHECK(status.quantizer_version == state.quantizer_version, "");
  FUZZ_CHECK(status.dimension == state.config->dimension(), "");
  FUZZ_CHECK(status.n_lists == state.config->n_lists(), "");
  for (const auto* matrices : {&state.quantizers.coarse, &state.quantizers.secondary}) {
    for (const auto& matrix : *matrices) {
      FUZZ_CHECK(matrix.centroids.cols != 0 &&
                     matrix.centroids.data.size() == matrix.centroids.rows * matrix.centroids.cols,
                 "");
    }
  }
  if (state.is_trained) {
    // What probing and assignment will index by.
    const auto& coarse = state.quantizers.coarse.at(0);
    FUZZ_CHECK(coarse.centroids.rows == state.config->n_lists(), "");
    FUZZ_CHECK(coarse.centroids.cols == state.config->dimension(), "");
  }
  return 0;
}
