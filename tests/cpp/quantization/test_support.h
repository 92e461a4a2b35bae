// Small helpers shared by the quantizer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dense_matrix.h"
#include "quantization/quantizer_types.h"

namespace velquin_encrypted_index::testing_support {

inline DenseMatrix<float> Rows(const std::vector<std::vector<float>>& rows) {
  std::vector<float> data;
  for (const auto& row : rows) data.insert(data.end(), row.begin(), row.end());
  return DenseMatrix<float>(std::move(data), rows.empty() ? 1 : rows.front().size());
}

// The matrix's values as the payload bytes of stored rows hold them.
inline DenseMatrix<uint8_t> PayloadsOf(const DenseMatrix<float>& vectors) {
  DenseMatrix<uint8_t> payloads(vectors.rows, vectors.cols * sizeof(float));
  std::memcpy(payloads.data.data(), vectors.data.data(), payloads.data.size());
  return payloads;
}

inline Quantizers OneCodebook(const std::vector<std::vector<float>>& centroids) {
  Quantizers q;
  q.coarse.push_back(QuantizerMatrix{static_cast<int32_t>(centroids.size()), Rows(centroids)});
  return q;
}

// Runs fn and checks that it throws E with exactly `message`.
template <typename E, typename Fn>
void ExpectThrowWithMessage(Fn&& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected \"" << message << "\"";
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, message \"" << e.what() << "\"";
  }
}

}  // namespace velquin_encrypted_index::testing_support
