// DenseMatrix<T>: the row-major matrix record that carries vectors, byte rows,
// counters and results through the system. Element (r, c) is data[r * cols + c].
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velquin_encrypted_index {

template <typename T>
struct DenseMatrix {
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<T> data;

  DenseMatrix() = default;

  // Copies the caller's vector.
  DenseMatrix(const std::vector<T>& values, uint64_t columns) {
    rows = CheckedRows(values.size(), columns);
    cols = columns;
    data = values;
  }

  // Takes the caller's vector over; a refused construction leaves it intact.
  DenseMatrix(std::vector<T>&& values, uint64_t columns) {
    rows = CheckedRows(values.size(), columns);
    cols = columns;
    data = std::move(values);
  }

  // rows x columns value-initialised elements, filled in afterwards.
  DenseMatrix(uint64_t row_count, uint64_t columns) : rows(row_count), cols(columns) {
    if (columns != 0 && row_count > data.max_size() / columns) {
      throw std::length_error("Matrix dimensions overflow");
    }
    data.resize(row_count * columns);
  }

  T* row(uint64_t r) { return data.data() + r * cols; }
  const T* row(uint64_t r) const { return data.data() + r * cols; }

 private:
  static uint64_t CheckedRows(size_t size, uint64_t columns) {
    if (columns == 0 || size % columns != 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    return size / columns;
  }
};

}  // namespace velquin_encrypted_index
