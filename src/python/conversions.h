// Conversions between Python arguments and the library's records: index keys,
// metric names, id texts and float matrices, and stored metadata texts back
// into Python values.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"

namespace velquin::python {

namespace py = pybind11;
using velquin_encrypted_index::DenseMatrix;

// The 32 key bytes from bytes, a list or tuple of small integers, or any
// object with __getitem__ and __len__. Wrong lengths and types throw
// std::invalid_argument; an element that is no integer 0..255 (a float
// included, even a whole one) throws the binding layer's cast error.
std::array<uint8_t, 32> IndexKeyFromObject(const py::handle& object);

// "cosine", "euclidean" or "squared_euclidean"; anything else throws
// std::invalid_argument "Invalid distance metric: <name>".
DistanceMetric ParseDistanceMetric(const std::string& name);

// The Python name of a metric code; another code throws std::invalid_argument
// "Invalid distance metric".
std::string MetricName(int32_t metric);

// "ivfflat" for IVFFLAT, "unknown" otherwise.
std::string IndexTypeName(int32_t index_type);

// An item id from str, bytes or bytearray. Other types throw the cast error
// naming the type and `position`, the id's place in the call; bytes that are
// not valid UTF-8 throw std::invalid_argument, so every stored id can be
// handed back to Python as text.
std::string IdFromObject(const py::handle& object, size_t position);

// Rows of floats as one row-major matrix; cols is the first row's length.
// Every row must have that length: a ragged batch throws std::invalid_argument
// naming the first row that differs.
DenseMatrix<float> MatrixFromRows(const std::vector<std::vector<float>>& rows);

// A float32 NumPy array as a matrix, copied in row-major order (a view that is
// not row-major contiguous is copied into one first). One-dimensional arrays
// are one row when `allow_1d` is set; anything else that is not
// two-dimensional throws std::runtime_error "Expected a 2D array...".
DenseMatrix<float> ArrayToMatrix(const py::array& array, bool allow_1d);

// The message of a Python error, without the traceback that what() carries
// (the exception type's name when the message is empty).
std::string PythonErrorText(const py::error_already_set& error);

// The text of an array's dtype ("float32", "<U3", "complex64", ...).
std::string DtypeName(const py::array& array);

// Refuses, with std::invalid_argument naming the dtype, an array whose values
// are not real numbers (strings, bytes, complex values, dates...), which
// NumPy would otherwise convert. `what` starts the message.
void RequireRealNumbers(const py::array& array, const std::string& what);

// Refuses, with std::invalid_argument naming the position and type, a
// sequence holding a complex number (a NumPy complex scalar included), which
// the float conversion would cut to its real part. `what` starts the message;
// anything that is no sequence is left to the conversion.
void RequireNoComplexElements(const py::handle& sequence, const std::string& what);

// Throws the binding layer's cast error for an `object` that is not a
// sequence of numbers: `argument` (which names it to the caller) "must be a
// sequence of numbers", with its type or the first value that is no number.
[[noreturn]] void ThrowNotFloats(const py::handle& object, const std::string& argument);

// A Python sequence of numbers (a NumPy array of real numbers included) as
// floats. An array of another dtype, or a sequence holding a complex number,
// throws std::invalid_argument; anything else that is not a sequence of
// numbers throws ThrowNotFloats's cast error naming `argument`.
std::vector<float> FloatsFromObject(const py::handle& object, const std::string& argument);

// Stored metadata texts as the values json.loads makes of them, for the
// results of query and get; an empty text is {}. A text json.loads cannot
// read (stored by an older build, or damaged) is {} as well, so that it costs
// its own item's metadata only, never the whole call. Needs the interpreter
// lock; one object serves one call.
class StoredMetadataReader {
 public:
  StoredMetadataReader();
  py::object Read(const std::string& text);
  // One WARNING when any text could not be read: how many of how many, and
  // the first failure's kind and position, never a value.
  void LogUnreadable() const;

 private:
  py::object loads_;
  size_t read_ = 0;
  size_t unreadable_ = 0;
  std::string first_failure_;
};

}  // namespace velquin::python
