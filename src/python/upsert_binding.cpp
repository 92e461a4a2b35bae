// EncryptedIndex.upsert: a list of item dictionaries, or ids with a float32
// array. Every refusal and failure reaches Python as ValueError, and nothing
// is stored unless the whole batch converted.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <utility>

#include "python/bindings.h"
#include "python/conversions.h"
#include "python/embedding.h"

namespace velquin::python {

namespace {

using namespace pybind11::literals;

// Parallel columns: place i of each describes item i. `metadata` stays empty when no item has any,
// and the form with ids and an array leaves both `contents` and `metadata` empty.
struct UpsertBatch {
  std::vector<std::string> ids;
  DenseMatrix<float> vectors;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
};

std::vector<uint8_t> BytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A matrix of 3 rows and 0 columns is refused, while one without rows passes.
void RequireDimension(const DenseMatrix<float>& vectors) {
  if (vectors.rows > 0 && vectors.cols == 0) {
    throw std::invalid_argument("Vectors must have at least one dimension.");
  }
}

UpsertBatch FromDictionaries(EncryptedIndex& index, const py::object& arg1) {
  if (!PyList_Check(arg1.ptr()) || PyList_GET_SIZE(arg1.ptr()) == 0 ||
      !PyDict_Check(PyList_GET_ITEM(arg1.ptr(), 0))) {
    throw std::invalid_argument(
        "Invalid arguments. Expected a list of dicts when passing a single argument.");
  }
  const auto items_list = py::reinterpret_borrow<py::list>(arg1);
  const py::object dumps = py::module_::import("json").attr("dumps");
  const std::string model_name = EmbeddingModelName(index);

  UpsertBatch batch;
  std::vector<py::dict> items;
  std::vector<std::string> texts;      // queued for embedding
  std::vector<size_t> text_positions;  // the item of each queued text
  bool any_metadata = false;

  for (size_t i = 0; i < items_list.size(); ++i) {
    py::dict item(items_list[i]);
    if (!item.contains("id")) {
      throw std::invalid_argument("Each dictionary must contain an 'id' key.");
    }
    batch.ids.push_back(IdFromObject(item["id"], i));

    const bool has_vector = item.contains("vector");
    const bool has_contents = item.contains("contents");
    if (!has_vector && has_contents) {
      const py::object contents = item["contents"];
      if (!PyUnicode_Check(contents.ptr())) {
        throw std::invalid_argument("'contents' must be of `str` type for auto-embedding.");
      }
      texts.push_back(contents.cast<std::string>());
      text_positions.push_back(i);
    }
    if (has_contents) {
      const py::object contents = item["contents"];
      if (PyBytes_Check(contents.ptr())) {
        batch.contents.push_back(BytesOf(py::reinterpret_borrow<py::bytes>(contents)));
      } else if (PyUnicode_Check(contents.ptr())) {
        batch.contents.push_back(BytesOf(contents.cast<std::string>()));
      } else {
        throw std::invalid_argument("'contents' must be of type `bytes` or `str`.");
      }
    } else {
      batch.contents.emplace_back();
    }
    if (item.contains("metadata") && !item["metadata"].is_none()) {
      const py::dict metadata(item["metadata"]);
      // Strict JSON only: NaN and infinities would be stored as text that no
      // JSON parser reads back.
      batch.metadata.push_back(dumps(metadata, "allow_nan"_a = false).cast<std::string>());
      any_metadata = true;
    } else {
      batch.metadata.emplace_back();
    }
    items.push_back(std::move(item));
  }

  std::vector<std::vector<float>> rows(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].contains("vector")) {
      rows[i] = FloatsFromObject(items[i]["vector"],
                                 "The 'vector' of the item at index " + std::to_string(i));
    } else if (!items[i].contains("contents")) {
      throw std::invalid_argument("Item at index " + std::to_string(i) +
                                  " is missing both 'vector' and 'contents' fields.");
    }
  }
  if (!texts.empty()) {
    if (model_name.empty()) {
      throw std::invalid_argument(
          "Index was not set up for automatic embedding generation. Provide `vector` explicitly "
          "or create a new index with an embedding model.");
    }
    std::vector<std::vector<float>> embedded = EmbedTexts(model_name, texts);
    for (size_t t = 0; t < text_positions.size(); ++t) {
      rows[text_positions[t]] = std::move(embedded[t]);
    }
  }
  if (!any_metadata) batch.metadata.clear();
  batch.vectors = MatrixFromRows(rows);
  RequireDimension(batch.vectors);
  return batch;
}

UpsertBatch FromIdsAndArray(const py::object& arg1, const py::object& arg2) {
  if (!py::isinstance<py::array>(arg2)) {
    throw std::invalid_argument("Second argument must be a numpy array for vectors.");
  }
  const auto vectors = py::reinterpret_borrow<py::array>(arg2);
  if (py::str(vectors.dtype()).cast<std::string>() != "float32") {
    throw std::invalid_argument("vectors must be float32.");
  }

  UpsertBatch batch;
  if (PyList_Check(arg1.ptr())) {
    const auto ids = py::reinterpret_borrow<py::list>(arg1);
    for (size_t i = 0; i < ids.size(); ++i) batch.ids.push_back(IdFromObject(ids[i], i));
  } else if (py::isinstance<py::array>(arg1)) {
    const auto ids = py::reinterpret_borrow<py::array>(arg1);
    if (ids.ndim() != 1) throw std::invalid_argument("ids array must be 1D.");
    for (const py::handle id : ids.attr("tolist")()) {
      batch.ids.push_back(py::str(id).cast<std::string>());
    }
  } else {
    throw std::invalid_argument(
        "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], "
        "float32 np.ndarray) or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode.");
  }
  batch.vectors = ArrayToMatrix(vectors, false);
  RequireDimension(batch.vectors);
  return batch;
}

}  // namespace

void UpsertBinding(EncryptedIndex& index, const py::object& arg1, const py::object& arg2) {
  // Stands outside the try block, so use in a forked child raises RuntimeError, not ValueError.
  IndexOwnedHere(index);
  try {
    UpsertBatch batch =
        arg2.is_none() ? FromDictionaries(index, arg1) : FromIdsAndArray(arg1, arg2);
    // Reached only with a complete batch, which holds no Python objects and can therefore be used
    // without the interpreter lock.
    WithoutGil([&] { index.Upsert(batch.ids, batch.vectors, batch.contents, batch.metadata); });
  } catch (const py::error_already_set& e) {
    throw py::value_error(PythonErrorText(e));
  } catch (const std::exception& e) {
    // Also covers pybind11's cast_error, which would otherwise reach Python as RuntimeError.
    throw py::value_error(e.what());
  }
}

}  // namespace velquin::python
