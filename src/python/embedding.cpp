#include "python/embedding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <stdexcept>

#include "python/conversions.h"

namespace velquin::python {

namespace {

using namespace pybind11::literals;

// The package this module's `embeddings` extra brings in.
constexpr const char* kInstallHint =
    "To use automatic embedding functionality, please install the required dependency: pip "
    "install sentence-transformers";

// Writes the line in one call, with its size, so a percent sign in an error text is not read as a
// format.
void PrintStderrLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

py::object LoadEmbeddingModel(const std::string& name) {
  py::module_ package;
  try {
    package = py::module_::import("sentence_transformers");
  } catch (const py::error_already_set&) {
    // Any failure of the import ends here, including an error raised inside the package itself.
    throw std::runtime_error(kInstallHint);
  }
  try {
    // One positional argument only: the model's own code is never trusted
    // to run.
    return package.attr("SentenceTransformer")(py::str(name));
  } catch (const py::error_already_set& e) {
    const std::string text = PythonErrorText(e);
    PrintStderrLine("Python Exception: " + text);
    throw std::runtime_error("Failed to load embedding model: " + text);
  }
}

int32_t GetEmbeddingDimension(const py::object& model, const std::string& name) {
  // Newer releases renamed the method and warn at every call of the old name.
  const char* method = py::hasattr(model, "get_embedding_dimension")
                           ? "get_embedding_dimension"
                           : "get_sentence_embedding_dimension";
  const py::object dimension = model.attr(method)();
  if (dimension.is_none()) {
    throw std::runtime_error("Unable to determine embedding dimension for model: " + name);
  }
  return py::cast<int32_t>(dimension);
}

std::vector<std::vector<float>> EmbedTexts(const std::string& name,
                                           const std::vector<std::string>& texts) {
  py::object model = LoadEmbeddingModel(name);
  std::vector<std::vector<float>> vectors;
  const auto fail = [](const std::string& text) {
    return std::runtime_error("Failed to process batch embeddings: " + text);
  };
  py::array batch;
  try {
    py::list text_list;
    for (const auto& text : texts) text_list.append(py::str(text));
    if (texts.size() == 1) {
      const py::object result = model.attr("encode")(text_list[0], "convert_to_numpy"_a = true);
      vectors.push_back(FloatsFromObject(result, "The model's encoding"));
      return vectors;
    }
    const py::object result = model.attr("encode")(text_list, "convert_to_numpy"_a = true);
    batch = py::module_::import("numpy").attr("asarray")(result).cast<py::array>();
    if (!batch.attr("flags").attr("c_contiguous").cast<bool>()) {
      batch = batch.attr("copy")().cast<py::array>();
    }
  } catch (const py::error_already_set& e) {
    throw fail(PythonErrorText(e));
  } catch (const py::cast_error& e) {
    throw fail(e.what());
  }

  if (batch.ndim() != 2) {
    throw std::runtime_error("Expected 2D array from batch encoding, got " +
                             std::to_string(batch.ndim()) + "D");
  }
  if (static_cast<size_t>(batch.shape(0)) != texts.size()) {
    throw std::runtime_error("Mismatch between number of embeddings returned and texts provided.");
  }
  // A model that answers in another number type is converted, never
  // reinterpreted; text or complex values are refused.
  RequireRealNumbers(batch, "Batch embeddings");
  py::array_t<float> values;
  try {
    values = py::module_::import("numpy")
                 .attr("ascontiguousarray")(batch, "dtype"_a = "float32")
                 .cast<py::array_t<float>>();
  } catch (const py::error_already_set& e) {
    throw fail(PythonErrorText(e));
  }
  const size_t cols = static_cast<size_t>(values.shape(1));
  const float* data = values.data();
  vectors.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    vectors.emplace_back(data + i * cols, data + (i + 1) * cols);
  }
  return vectors;
}

velquin_encrypted_index::DenseMatrix<float> EmbedQueryText(const std::string& name,
                                                           const py::handle& query_contents) {
  py::object model = LoadEmbeddingModel(name);
  if (!PyUnicode_Check(query_contents.ptr())) {
    throw py::value_error("'query_contents' must be of type `str` for auto-embedding.");
  }
  std::vector<float> values;
  try {
    values = FloatsFromObject(model.attr("encode")(query_contents), "The model's encoding");
  } catch (const py::error_already_set& e) {
    throw std::runtime_error("Failed to encode query_contents: " + PythonErrorText(e));
  } catch (const py::cast_error& e) {
    throw std::runtime_error(std::string("Failed to encode query_contents: ") + e.what());
  }
  velquin_encrypted_index::DenseMatrix<float> query;
  query.rows = 1;
  query.cols = values.size();
  query.data = std::move(values);
  return query;
}

}  // namespace velquin::python
