// DBConfig, Logger, IndexConfig and IndexIVFFlat.
#include <pybind11/stl.h>

#include <stdexcept>

#include "python/bindings.h"
#include "python/conversions.h"
#include "python/docstrings.h"

namespace velquin::python {

namespace {

// Exposes the database, logger and index configuration types to Python. A DBConfig names its
// location as text, which is matched exactly: "redis" is accepted, while "Redis" throws
// std::invalid_argument, seen in Python as ValueError. The logger is a single shared object that
// Python only borrows. Index configurations are read through accessors, and cloning one goes
// through ConfigObject so that Python receives the concrete type.
Location ParseLocation(const std::string& location) {
  if (location == "memory") return MEMORY;
  if (location == "postgres") return POSTGRES;
  if (location == "redis") return REDIS;
  throw std::invalid_argument("Unknown DB location: " + location);
}

// Copies keep the Python type: a clone of an IndexIVFFlat is an IndexIVFFlat.
py::object ConfigObject(std::unique_ptr<IndexConfig> config) {
  // Ownership moves into a shared_ptr because that is the holder type both config classes are
  // registered with.
  std::shared_ptr<IndexConfig> shared(std::move(config));
  // The cast pointer shares ownership with the original, so the object survives when shared goes
  // out of scope. Other config types fall through to the base class.
  if (auto ivf_flat = std::dynamic_pointer_cast<IndexIVFFlat>(shared)) return py::cast(ivf_flat);
  return py::cast(shared);
}

}  // namespace

void DefineConfigMembers(DBConfigClass& db_config, LoggerClass& logger,
                         IndexConfigClass& index_config, IndexIVFFlatClass& ivf_flat) {
  db_config.def(py::init([](const std::string& location, std::optional<std::string> table_name,
                            std::optional<std::string> connection_string) {
                  // The location is parsed while the arguments are built, so an unknown name
                  // throws before a DBConfig exists. The optional strings were received by value
                  // and can be moved on.
                  return std::make_shared<DBConfig>(ParseLocation(location),
                                                    std::move(table_name),
                                                    std::move(connection_string));
                }),
                py::arg("location"), py::arg("table_name") = py::none(),
                py::arg("connection_string") = py::none());

  // The reference policy and the nodelete holder keep Python from destroying the logger when its
  // last Python reference goes away.
  logger
      .def_static("instance", &Logger::instance, py::return_value_policy::reference)
      .def(
          "configure",
          [](Logger& self, const std::string& level, bool to_file,
             std::optional<std::string> file_path) {
            self.configure(level, to_file, std::move(file_path));
          },
          py::arg("level"), py::arg("to_file") = false, py::arg("file_path") = py::none(),
          docs::kLoggerConfigure)
      .def("info", [](Logger& self, const std::string& message) { self.info(message); })
      .def("debug", [](Logger& self, const std::string& message) { self.debug(message); })
      .def("warning", [](Logger& self, const std::string& message) { self.warning(message); })
      .def("error", [](Logger& self, const std::string& message) { self.error(message); })
      .def("critical", [](Logger& self, const std::string& message) { self.critical(message); });

  // These members also work on IndexIVFFlat, which is registered with IndexConfig as its base.
  // Note that pq_dim and pq_bits are methods and need parentheses in Python, while the others,
  // clone aside, are read-only properties.
  index_config
      .def_property_readonly(
          "dimension", [](const IndexConfig& self) { return self.dimension(); },
          docs::kIndexConfigDimension)
      .def_property_readonly(
          "metric", [](const IndexConfig& self) { return MetricName(self.metric_); },
          docs::kIndexConfigMetric)
      .def_property_readonly(
          "index_type", [](const IndexConfig& self) { return IndexTypeName(self.index_type_); },
          docs::kIndexConfigIndexType)
      .def_property_readonly(
          "n_lists", [](const IndexConfig& self) { return self.n_lists(); },
          docs::kIndexConfigNLists)
      .def(
          "pq_dim", [](const IndexConfig& self) { return self.pq_dim(); },
          docs::kIndexConfigPqDim)
      .def(
          "pq_bits", [](const IndexConfig& self) { return self.pq_bits(); },
          docs::kIndexConfigPqBits)
      .def(
          "clone", [](const IndexConfig& self) { return ConfigObject(self.clone()); },
          docs::kIndexConfigClone);

  // The n_lists defined here hides the inherited property for this class and carries its own
  // docstring.
  ivf_flat
      .def(py::init([](std::optional<uint64_t> dimension) {
             // None becomes 0, which the index treats as not yet fixed: the first upsert then sets
             // it, so vectors of width 768 make it 768 unless a stored dimension is found first.
             return std::make_shared<IndexIVFFlat>(dimension.value_or(0));
           }),
           py::arg("dimension") = py::none(), docs::kIndexIVFFlatInit)
      .def_property_readonly(
          "n_lists", [](const IndexIVFFlat& self) { return self.n_lists(); },
          docs::kIndexIVFFlatNLists);
}

}  // namespace velquin::python
