#include "python/conversions.h"

#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>

#include "client/utf8.h"
#include "foundation/logger.h"

namespace velquin::python {

namespace {

std::string TypeName(const py::handle& object) {
  return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

// Integers only (int, bool and NumPy integer types, all of which implement
// __index__): a float would be cut to an integer and open the index of
// another key.
uint8_t KeyByte(const py::handle& element, size_t position) {
  if (!PyIndex_Check(element.ptr())) {
    throw py::cast_error("index_key element " + std::to_string(position) +
                         " must be an integer from 0 to 255, not " + TypeName(element));
  }
  const auto value = py::reinterpret_steal<py::object>(PyNumber_Index(element.ptr()));
  if (!value) throw py::error_already_set();
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || number < 0 || number > 255) {
    throw py::cast_error("index_key element " + std::to_string(position) +
                         " must be an integer from 0 to 255, not " +
                         py::repr(value).cast<std::string>());
  }
  return static_cast<uint8_t>(number);
}

// The dtype kinds that hold numbers: bool, signed and unsigned integers,
// floats. Strings, bytes and complex values would be converted to floats
// by NumPy (dropping the imaginary part), not refused.
bool HoldsRealNumbers(const py::array& array) {
  const char kind = array.dtype().kind();
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// Python's complex numbers, and NumPy's complex scalars, which the float
// conversion would take with a warning, dropping the imaginary part.
bool IsComplexNumber(const py::handle& element) {
  // NumPy's complex128 scalar derives from Python's complex and is caught here; complex64 does
  // not, and needs the dtype test below.
  if (PyComplex_Check(element.ptr())) return true;
  if (!py::hasattr(element, "dtype")) return false;
  const py::object dtype = element.attr("dtype");
  return py::hasattr(dtype, "kind") && py::str(dtype.attr("kind")).cast<std::string>() == "c";
}

}  // namespace

std::array<uint8_t, 32> IndexKeyFromObject(const py::handle& object) {
  std::array<uint8_t, 32> key{};
  if (PyBytes_Check(object.ptr())) {
    const std::string bytes = py::reinterpret_borrow<py::bytes>(object);
    // Tested before the copy, because memcpy reads 32 bytes whatever the source holds.
    if (bytes.size() != key.size()) {
      throw std::invalid_argument("index_key must be exactly 32 bytes");
    }
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
  }
  if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr())) {
    const auto sequence = py::reinterpret_borrow<py::sequence>(object);
    if (sequence.size() != key.size()) {
      throw std::invalid_argument("index_key must be exactly 32 elements");
    }
    for (size_t i = 0; i < key.size(); ++i) key[i] = KeyByte(sequence[i], i);
    return key;
  }
  // NumPy arrays, bytearray and memoryview take this path. A str of 32 characters also gets past
  // the length test, but KeyByte then refuses its first element.
  if (!py::hasattr(object, "__getitem__") || !py::hasattr(object, "__len__")) {
    throw std::invalid_argument(
        "index_key must be bytes, list, tuple, or array-like object with 32 elements");
  }
  if (py::len(object) != key.size()) {
    throw std::invalid_argument("index_key must be exactly 32 elements");
  }
  // The method is looked up once and called with 0 to 31, so the object need not support
  // iteration.
  const py::object getitem = object.attr("__getitem__");
  for (size_t i = 0; i < key.size(); ++i) key[i] = KeyByte(getitem(py::int_(i)), i);
  return key;
}

// The match is exact: "Cosine" is refused. A new metric needs a line here and in MetricName, its
// inverse.
DistanceMetric ParseDistanceMetric(const std::string& name) {
  if (name == "cosine") return Cosine;
  if (name == "euclidean") return Euclidean;
  if (name == "squared_euclidean") return SquaredEuclidean;
  throw std::invalid_argument("Invalid distance metric: " + name);
}

// Takes a plain integer, so a code outside the enum can arrive and ends in the default branch.
std::string MetricName(int32_t metric) {
  switch (metric) {
    case Cosine:
      return "cosine";
    case Euclidean:
      return "euclidean";
    case SquaredEuclidean:
      return "squared_euclidean";
    default:
      throw std::invalid_argument("Invalid distance metric");
  }
}

std::string IndexTypeName(int32_t index_type) {
  return index_type == IVFFLAT ? "ivfflat" : "unknown";
}

std::string IdFromObject(const py::handle& object, size_t position) {
  std::string id;
  if (PyByteArray_Check(object.ptr())) {
    const char* data = PyByteArray_AsString(object.ptr());
    id.assign(data, static_cast<size_t>(PyByteArray_Size(object.ptr())));
  } else if (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr())) {
    id = py::cast<std::string>(object);
  } else {
    throw py::cast_error("Item ids must be str, bytes or bytearray: the id at index " +
                         std::to_string(position) + " is of type " + TypeName(object) + ".");
  }
  if (!IsValidUtf8(id)) throw std::invalid_argument("Item ids must be valid UTF-8 text.");
  return id;
}

DenseMatrix<float> MatrixFromRows(const std::vector<std::vector<float>>& rows) {
  DenseMatrix<float> matrix;
  matrix.rows = rows.size();
  matrix.cols = rows.empty() ? 0 : rows.front().size();
  // Row 0 sets the width, so the comparison starts at row 1. Lengths 3, 3, 2 fail at index 2,
  // before any value is copied.
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() != matrix.cols) {
      throw std::invalid_argument("All vectors must have the same length: vector at index " +
                                  std::to_string(r) + " has " + std::to_string(rows[r].size()) +
                                  " values, the first has " + std::to_string(matrix.cols) + ".");
    }
  }
  // One allocation holds all the rows; row r then starts at r * cols.
  matrix.data.reserve(matrix.rows * matrix.cols);
  for (const auto& row : rows) matrix.data.insert(matrix.data.end(), row.begin(), row.end());
  return matrix;
}

DenseMatrix<float> ArrayToMatrix(const py::array& array, bool allow_1d) {
  uint64_t rows = 0;
  uint64_t cols = 0;
  // With allow_1d, shape (384,) becomes a 1 x 384 matrix; without it, the same array ends in the
  // error below.
  if (allow_1d && array.ndim() == 1) {
    rows = 1;
    cols = static_cast<uint64_t>(array.shape(0));
  } else if (array.ndim() == 2) {
    rows = static_cast<uint64_t>(array.shape(0));
    cols = static_cast<uint64_t>(array.shape(1));
  } else {
    throw std::runtime_error(std::string("Expected a 2D array") +
                             (allow_1d ? " or a 1D array if allowed." : "."));
  }
  // Strided, transposed and reversed views are read as their logical rows.
  auto contiguous = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
  // A failed conversion gives an empty handle, so that is tested before size() and data() are
  // used.
  if (!contiguous || static_cast<uint64_t>(contiguous.size()) != rows * cols ||
      contiguous.data() == nullptr) {
    throw std::runtime_error("Buffer size mismatch or null pointer.");
  }
  DenseMatrix<float> matrix;
  matrix.rows = rows;
  matrix.cols = cols;
  // Copied because contiguous may share the caller's memory and is released on return.
  matrix.data.assign(contiguous.data(), contiguous.data() + rows * cols);
  return matrix;
}

std::string PythonErrorText(const py::error_already_set& error) {
  std::string text;
  try {
    // str() runs the exception's own __str__, which may raise in turn; the catch keeps that from
    // replacing the error being reported.
    text = py::str(error.value()).cast<std::string>();
    if (text.empty()) text = py::str(error.type().attr("__name__")).cast<std::string>();
  } catch (const std::exception&) {
    text = "unprintable Python error";
  }
  return text;
}

std::string DtypeName(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

void RequireRealNumbers(const py::array& array, const std::string& what) {
  // Object arrays convert element by element below, which refuses text.
  if (HoldsRealNumbers(array) || array.dtype().kind() == 'O') return;
  throw std::invalid_argument(what + " must hold real numbers, not a NumPy array of dtype " +
                              DtypeName(array) + ".");
}

void RequireNoComplexElements(const py::handle& sequence, const std::string& what) {
  // Text and byte strings are sequences too, but cannot hold a complex number.
  if (!PySequence_Check(sequence.ptr()) || PyUnicode_Check(sequence.ptr()) ||
      PyBytes_Check(sequence.ptr()) || PyByteArray_Check(sequence.ptr())) {
    return;
  }
  // A list or tuple comes back as itself, anything else as a new list. Either way items holds the
  // reference that keeps the element pointers below valid.
  const auto items = py::reinterpret_steal<py::object>(PySequence_Fast(sequence.ptr(), ""));
  if (!items) {
    PyErr_Clear();  // the conversion that follows says what is wrong
    return;
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** elements = PySequence_Fast_ITEMS(items.ptr());
  // Elements of one type are tested once: a vector rarely mixes types.
  PyTypeObject* real_type = nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const py::handle element(elements[i]);
    PyTypeObject* type = Py_TYPE(element.ptr());
    // The exact checks spare plain floats and ints the slower attribute lookups in
    // IsComplexNumber.
    if (type == real_type || PyFloat_CheckExact(element.ptr()) || PyLong_CheckExact(element.ptr())) {
      continue;
    }
    if (IsComplexNumber(element)) {
      throw std::invalid_argument(
          what + " must hold real numbers, not complex values: the value at index " +
          std::to_string(i) + " is a " +
          py::str(py::type::handle_of(element).attr("__name__")).cast<std::string>() + ".");
    }
    real_type = type;
  }
}

void ThrowNotFloats(const py::handle& object, const std::string& argument) {
  std::string text = argument + " must be a sequence of numbers";
  if (!PySequence_Check(object.ptr()) || PyUnicode_Check(object.ptr()) ||
      PyBytes_Check(object.ptr()) || PyByteArray_Check(object.ptr())) {
    text += ", not " + TypeName(object) + ".";
  } else {
    const Py_ssize_t count = PySequence_Size(object.ptr());
    if (count < 0) PyErr_Clear();
    for (Py_ssize_t i = 0; i < count; ++i) {
      const auto element = py::reinterpret_steal<py::object>(PySequence_GetItem(object.ptr(), i));
      if (!element) {
        PyErr_Clear();
        break;
      }
      if (!PyFloat_Check(element.ptr()) && !PyIndex_Check(element.ptr()) &&
          !PyNumber_Check(element.ptr())) {
        text += ": the value at index " + std::to_string(i) + " is of type " +
                TypeName(element);
        break;
      }
    }
    text += ".";
  }
  throw py::cast_error(text);
}

std::vector<float> FloatsFromObject(const py::handle& object, const std::string& argument) {
  if (py::isinstance<py::array>(object)) {
    const auto array = py::reinterpret_borrow<py::array>(object);
    RequireRealNumbers(array, "A vector");
    if (array.ndim() == 1 && HoldsRealNumbers(array)) {
      auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(object);
      if (values) return std::vector<float>(values.data(), values.data() + values.size());
    }
  }
  RequireNoComplexElements(object, "A vector");
  try {
    return py::cast<std::vector<float>>(object);
  } catch (const py::cast_error&) {
    ThrowNotFloats(object, argument);
  }
}

StoredMetadataReader::StoredMetadataReader()
    : loads_(py::module_::import("json").attr("loads")) {}

py::object StoredMetadataReader::Read(const std::string& text) {
  // Counted before the empty test, so the total that LogUnreadable gives includes items without
  // metadata.
  ++read_;
  if (text.empty()) return py::dict();
  try {
    // py::str decodes the bytes as UTF-8 and can throw here, so decoding and parsing failures meet
    // in the same catch.
    return loads_(py::str(text));
  } catch (py::error_already_set& e) {
    // Bytes that are not UTF-8 and text that is not JSON are ValueErrors;
    // any other failure (memory, an interrupt) is the caller's to see.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    // The post-increment lets only the first failure in; later ones are just counted.
    // UnicodeDecodeError carries "start" and JSONDecodeError "pos", hence the separate branches.
    if (unreadable_++ == 0) {
      // The messages may quote what they read: the kind and position only.
      if (e.matches(PyExc_UnicodeDecodeError)) {
        first_failure_ = "not UTF-8 at byte " + py::str(e.value().attr("start")).cast<std::string>();
      } else if (py::hasattr(e.value(), "pos")) {
        first_failure_ = "not JSON at character " + py::str(e.value().attr("pos")).cast<std::string>();
      } else if (e.matches(PyExc_RecursionError)) {
        first_failure_ = "nested too deeply";
      } else {
        first_failure_ = "not JSON";
      }
    }
    return py::dict();
  }
}

void StoredMetadataReader::LogUnreadable() const {
  if (unreadable_ == 0) return;
  velquin::CurrentLogger()->warning("Metadata of " + std::to_string(unreadable_) + " of " +
                                    std::to_string(read_) +
                                    " items cannot be read and is given as {} (first: " +
                                    first_failure_ + ")");
}

}  // namespace velquin::python
