// EncryptedIndex.query: vectors or a text in, lists of result dictionaries out.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>

#include "python/bindings.h"
#include "python/conversions.h"
#include "python/embedding.h"

namespace velquin::python {

namespace {

struct Queries {
  DenseMatrix<float> matrix;
  bool single = false;  // one query given as such: its list is returned alone
};

Queries QueriesFromArguments(EncryptedIndex& index, const py::object& query_vectors,
                             const py::object& query_contents) {
  Queries queries;
  if (query_vectors.is_none()) {
    if (query_contents.is_none()) {
      throw py::value_error("Provide at least one: query_vector or query_contents.");
    }
    const std::string model_name = EmbeddingModelName(index);
    if (model_name.empty()) {
      throw py::value_error(
          "Index was not set up for automatic embedding generation. Provide `vector` explicitly "
          "or create a new index with an embedding model.");
    }
    queries.matrix = EmbedQueryText(model_name, query_contents);
    queries.single = true;
    return queries;
  }
  if (py::isinstance<py::array>(query_vectors)) {
    const auto array = py::reinterpret_borrow<py::array>(query_vectors);
    if (py::array_t<float>::check_(array)) {
      if (array.ndim() == 1) {
        queries.matrix = ArrayToMatrix(array, true);
        queries.single = true;
        return queries;
      }
      if (array.ndim() == 2) {
        queries.matrix = ArrayToMatrix(array, false);
        return queries;
      }
      throw py::type_error("query_vector must be a 1D or 2D NumPy array.");
    }
  }
  if (!PyList_Check(query_vectors.ptr())) {
    std::string text = "query_vector must be a 1D or 2D NumPy array or List[List[float]].";
    if (py::isinstance<py::array>(query_vectors)) {
      // Queries are never converted: name the dtype that is needed.
      text += " NumPy query arrays must have dtype float32, not " +
              DtypeName(py::reinterpret_borrow<py::array>(query_vectors)) + ".";
    }
    throw py::value_error(text);
  }
  std::vector<std::vector<float>> rows;
  const auto list = py::reinterpret_borrow<py::list>(query_vectors);
  for (size_t r = 0; r < list.size(); ++r) {
    const py::object row = list[r];
    // A flat list of floats is the usual slip: say how one query is written.
    if (PyNumber_Check(row.ptr()) && !PySequence_Check(row.ptr())) {
      throw py::cast_error(
          "query_vectors must be a list of rows, one list of floats per query "
          "(List[List[float]]), or a float32 NumPy array: the element at index " +
          std::to_string(r) + " is a number; write one query as [[...]].");
    }
    RequireNoComplexElements(row, "A query vector");
    try {
      rows.push_back(py::cast<std::vector<float>>(row));
    } catch (const py::cast_error&) {
      ThrowNotFloats(row, "Row " + std::to_string(r) + " of query_vectors");
    }
  }
  queries.single = rows.size() == 1 && !rows.front().empty();
  queries.matrix = MatrixFromRows(rows);
  return queries;
}

std::string FiltersText(const py::dict& filters) {
  // No filters means an empty text, not "{}"; {"a": 1} becomes the text {"a": 1}.
  if (filters.empty()) return std::string();
  try {
    return py::str(py::module_::import("json").attr("dumps")(filters)).cast<std::string>();
  } catch (const py::error_already_set& e) {
    // A value json cannot write, such as a set, raises TypeError in Python and leaves here as
    // ValueError. This handler must come first, because error_already_set is a std::exception too.
    throw py::value_error("Failed to serialize filters to JSON: " + PythonErrorText(e));
  } catch (const std::exception& e) {
    throw py::value_error(std::string("Failed to serialize filters to JSON: ") + e.what());
  }
}

}  // namespace

py::object QueryBinding(EncryptedIndex& index, const py::object& query_vectors,
                        const py::object& query_contents, std::optional<uint64_t> top_k,
                        std::optional<uint64_t> n_probes, const py::dict& filters,
                        const std::vector<std::string>& include, bool greedy) {
  IndexOwnedHere(index);
  // Stands outside the try block below, so errors in the arguments keep their own types, TypeError
  // among them.
  const Queries queries = QueriesFromArguments(index, query_vectors, query_contents);

  QueryParams params;
  params.filters = FiltersText(filters);
  params.top_k = top_k.value_or(100);
  params.n_probes = n_probes.value_or(0);
  const auto wants = [&](const char* name) {
    return std::find(include.begin(), include.end(), name) != include.end();
  };
  // Other names in `include` are ignored. The two codes only tell the core what to fetch: the
  // items built below carry both keys whatever was asked.
  if (wants("metadata")) params.include.push_back(1);
  if (wants("distance")) params.include.push_back(0);
  params.greedy = greedy;

  QueryResults results;
  try {
    results = WithoutGil([&] { return index.Query(queries.matrix, params); });
  } catch (const std::runtime_error& e) {
    throw py::value_error(e.what());
  }

  StoredMetadataReader metadata;
  py::list outer;
  for (uint64_t q = 0; q < results.num_queries; ++q) {
    const auto view = results.GetQuery(q);
    py::list found;
    for (uint32_t j = 0; j < view.count; ++j) {
      py::dict item;
      item["id"] = py::str(view.ids[j]);
      item["distance"] = py::float_(static_cast<double>(view.distances[j]));
      // A view may hold fewer metadata entries than results; the places beyond them get an empty
      // dict, so the key is present in each item.
      item["metadata"] =
          j < view.metadata.size() ? metadata.Read(view.metadata[j]) : py::object(py::dict());
      found.append(item);
    }
    outer.append(found);
  }
  metadata.LogUnreadable();
  // The size test keeps outer[0] from being read when the core returned no query at all.
  if (queries.single && outer.size() == 1) return outer[0];
  return outer;
}

}  // namespace velquin::python
