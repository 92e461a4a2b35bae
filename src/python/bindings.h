// The module body and what its binding files share.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "foundation/db_config.h"
#include "foundation/index_config.h"
#include "foundation/logger.h"
#include "index/encrypted_index.h"
#include "python/gil.h"

namespace velquin::python {

namespace py = pybind11;

using ClientClass = py::class_<Client, std::shared_ptr<Client>>;
using IndexClass = py::class_<EncryptedIndex, std::shared_ptr<EncryptedIndex>>;
using DBConfigClass = py::class_<DBConfig, std::shared_ptr<DBConfig>>;
using LoggerClass = py::class_<Logger, std::unique_ptr<Logger, py::nodelete>>;
using IndexConfigClass = py::class_<IndexConfig, std::shared_ptr<IndexConfig>>;
using IndexIVFFlatClass = py::class_<IndexIVFFlat, IndexConfig, std::shared_ptr<IndexIVFFlat>>;

// Defines every class, method and function of the module, in their order.
void InitModuleBindings(py::module_& m);

// The members of each class (the class objects are made first, so that every
// signature names the Python types).
void DefineConfigMembers(DBConfigClass& db_config, LoggerClass& logger,
                         IndexConfigClass& index_config, IndexIVFFlatClass& ivf_flat);
void DefineClientMembers(ClientClass& client);
void DefineIndexMembers(IndexClass& index);

// The module's working directory, empty until set_working_dir; read by
// Client.__init__.
std::string& ModuleWorkingDir();

// The bodies of the larger index methods.
void UpsertBinding(EncryptedIndex& index, const py::object& arg1, const py::object& arg2);
py::object QueryBinding(EncryptedIndex& index, const py::object& query_vectors,
                        const py::object& query_contents, std::optional<uint64_t> top_k,
                        std::optional<uint64_t> n_probes, const py::dict& filters,
                        const std::vector<std::string>& include, bool greedy);
py::list GetBinding(EncryptedIndex& index, const std::vector<std::string>& ids,
                    const std::vector<std::string>& include);

// Throws RuntimeError for an index this process did not make (a copy
// inherited through fork()); every index method calls it first.
void IndexOwnedHere(const EncryptedIndex& index);

// The index's embedding-model name, empty when it has none (or no
// configuration, after delete_index()).
std::string EmbeddingModelName(EncryptedIndex& index);

}  // namespace velquin::python
