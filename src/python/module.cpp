// The Python module velquindb_tolvet. Its initialisation refuses any
// interpreter but 3.12.x with an ImportError (the version check of the
// module macro) and registers a multi-phase module that cannot be loaded into
// a sub-interpreter. Importing defines the classes and functions and opens
// nothing: no thread, connection or file.
#include <pybind11/pybind11.h>

#include <chrono>

#include "backing_store/redis_keystore.h"
#include "python/bindings.h"
#include "python/docstrings.h"

namespace velquin::python {

std::string& ModuleWorkingDir() {
  static std::string working_dir;
  return working_dir;
}

void InitModuleBindings(py::module_& m) {
  m.doc() = docs::kModule;

  m.def(
      "set_working_dir", [](const std::string& path) { ModuleWorkingDir() = path; },
      docs::kSetWorkingDir);
  // For tests only (its name keeps it out of the public surface): the lifetime
  // of the Redis lock leases this process takes from now on, 15 s by default.
  m.def("_set_redis_lease_lifetime_for_testing", [](int64_t milliseconds) {
    velquin_encrypted_index::internal::backing_store::RedisKeystore::SetLeaseLifetimeForTesting(
        std::chrono::milliseconds(milliseconds));
  });

  // The class objects first, in their order, so that every signature below
  // can name the Python types.
  DBConfigClass db_config(m, "DBConfig");
  LoggerClass logger(m, "Logger");
  IndexConfigClass index_config(m, "IndexConfig", docs::kIndexConfig);
  IndexIVFFlatClass ivf_flat(m, "IndexIVFFlat", docs::kIndexIVFFlat);
  ClientClass client(m, "Client");
  IndexClass index(m, "EncryptedIndex");

  DefineConfigMembers(db_config, logger, index_config, ivf_flat);
  DefineClientMembers(client);
  DefineIndexMembers(index);
}

}  // namespace velquin::python

PYBIND11_MODULE(velquindb_tolvet, m, pybind11::mod_gil_used(),
                pybind11::multiple_interpreters::not_supported()) {
  velquin::python::InitModuleBindings(m);
}
