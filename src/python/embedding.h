// Text embedding through the optional Python package sentence_transformers.
// The package is imported only when a text has to be embedded, and the model
// is loaded again on every call (nothing is cached). Every function here runs
// with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/dense_matrix.h"

namespace velquin::python {

namespace py = pybind11;

// sentence_transformers.SentenceTransformer(name). A missing package throws
// std::runtime_error with the install hint; a model that cannot be loaded
// prints "Python Exception: ..." to stderr and throws std::runtime_error
// "Failed to load embedding model: ...".
py::object LoadEmbeddingModel(const std::string& name);

// The model's get_embedding_dimension(), or get_sentence_embedding_dimension()
// on releases that do not have the newer name; None throws
// std::runtime_error "Unable to determine embedding dimension for model: <name>".
int32_t GetEmbeddingDimension(const py::object& model, const std::string& name);

// One vector per text, in order; one encode call for all of them.
std::vector<std::vector<float>> EmbedTexts(const std::string& name,
                                           const std::vector<std::string>& texts);

// The query text as a one-row matrix. A query that is not a str throws
// ValueError once the model has loaded.
velquin_encrypted_index::DenseMatrix<float> EmbedQueryText(const std::string& name,
                                                           const py::handle& query_contents);

}  // namespace velquin::python
