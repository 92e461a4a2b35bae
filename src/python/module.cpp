// The Python module velquindb_tolvet.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(velquindb_tolvet, m, py::mod_gil_used(), py::multiple_interpreters::not_supported()) {
  m.doc() = "Encrypted vector database engine";
}
