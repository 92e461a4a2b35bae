// Client: construction, create_index, load_index and list_indexes.
#include <pybind11/stl.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "python/bindings.h"
#include "python/conversions.h"
#include "python/docstrings.h"
#include "python/embedding.h"
#include "python/process_guard.h"

namespace velquin::python {

namespace {

// Exposes Client to Python: each binding converts its arguments, calls the C++ client and hands
// the result back through the binding layer. Index keys travel as a fixed 32-byte array that lives
// on the stack of the calling function. Apart from the constructor and the _working_dir property,
// the bindings check first that this process owns the client. Index creation goes through
// CreateIndexBody, which settles the configuration before it calls the client. The handlers around
// the calls decide which Python exception a C++ failure becomes, and they differ between creating
// and loading an index.
struct IndexKey {
  uint8_t bytes[32];
};

// Copies exactly 32 bytes, so the conversion must yield at least that many. The struct is returned
// by value, which lets callers pass key.bytes as a plain pointer for as long as their own copy
// lives.
IndexKey KeyFromObject(const py::handle& object) {
  const auto key = IndexKeyFromObject(object);
  IndexKey result;
  std::memcpy(result.bytes, key.data(), sizeof(result.bytes));
  return result;
}

void OwnedHere(const Client& client) { RequireOwnedHere(&client, "Client"); }

// An accessor of the client, refused on a client inherited through fork().
template <typename R>
auto OwnedAccessor(R (Client::*accessor)() const) {
  // Captures the member pointer by value because the lambda outlives this call and runs whenever
  // Python invokes the method.
  return [accessor](Client& self) {
    OwnedHere(self);
    return (self.*accessor)();
  };
}

// None or a Logger; anything else is the binding layer's cast error.
Logger* LoggerFromObject(const py::object& logger) {
  // Null tells the client that no logger was given. A non-null result is a borrowed pointer and
  // must not be deleted.
  if (logger.is_none()) return nullptr;
  if (!py::isinstance<Logger>(logger)) throw py::cast_error("");
  return logger.cast<Logger*>();
}

// Chooses among three sources for the configuration: a named embedding model, the given
// index_config, or neither, which uses the overload without one. The metric override is passed on
// in all three cases.
std::shared_ptr<EncryptedIndex> CreateIndexBody(
    Client& client, const std::string& index_name, const py::object& index_key,
    const std::shared_ptr<IndexConfig>& index_config, const std::optional<uint64_t>& max_cache_size,
    const std::optional<std::string>& embedding_model, const std::optional<std::string>& metric,
    const py::object& logger_object) {
  // Key, logger and metric are converted before any model is loaded, so a bad argument fails
  // before that work starts.
  const IndexKey key = KeyFromObject(index_key);
  Logger* logger = LoggerFromObject(logger_object);
  std::optional<DistanceMetric> override;
  if (metric) override = ParseDistanceMetric(*metric);

  // An empty model name counts as no model.
  if (embedding_model && !embedding_model->empty()) {
    // Only the type of base matters here; a missing config stands in as IndexIVFFlat and passes
    // the check. The index is built from a new config, so an index_config of dimension 128 with a
    // model of dimension 384 gives 384.
    const std::shared_ptr<IndexConfig> base =
        index_config ? index_config : std::make_shared<IndexIVFFlat>();
    const py::object model = LoadEmbeddingModel(*embedding_model);
    const int32_t dimension = GetEmbeddingDimension(model, *embedding_model);
    if (dynamic_cast<IndexIVFFlat*>(base.get()) == nullptr) {
      throw std::runtime_error("Unknown IndexConfig type: Cannot modify configuration.");
    }
    // Must precede the cast to uint64_t, which would turn -1 into 18446744073709551615.
    if (dimension <= 0) {
      throw std::runtime_error("Unable to determine embedding dimension for model: " +
                               *embedding_model);
    }
    IndexIVFFlat config(static_cast<uint64_t>(dimension));
    config.embedding_model_ = *embedding_model;
    return PythonOwned(
        client.CreateIndex(index_name, key.bytes, config, max_cache_size, override, logger));
  }
  if (index_config) {
    return PythonOwned(client.CreateIndex(index_name, key.bytes, *index_config, max_cache_size,
                                          override, logger));
  }
  return PythonOwned(client.CreateIndex(index_name, key.bytes, max_cache_size, override, logger));
}

}  // namespace

void DefineClientMembers(ClientClass& client) {
  client
      .def(py::init([](const std::string& api_key, const DBConfig& index_location,
                       const DBConfig& config_location, const DBConfig& items_location,
                       int32_t cpu_threads, bool gpu_accelerate) {
             // Read at construction, so a later change of the module's directory does not alter
             // the argument this client was given. An empty value selects the constructor without
             // that parameter.
             const std::string& working_dir = ModuleWorkingDir();
             std::unique_ptr<Client> made =
                 working_dir.empty()
                     ? std::make_unique<Client>(api_key, index_location, config_location,
                                                items_location, cpu_threads, gpu_accelerate)
                     : std::make_unique<Client>(api_key, index_location, config_location,
                                                items_location, cpu_threads, gpu_accelerate,
                                                working_dir);
             return PythonOwned(std::move(made));
           }),
           py::arg("api_key"), py::arg("index_location"), py::arg("config_location"),
           py::arg("items_location"), py::arg("cpu_threads") = 0,
           py::arg("gpu_accelerate") = false, docs::kClientInit)
      .def(
          "list_indexes",
          [](Client& self) {
            OwnedHere(self);
            try {
              return self.ListIndexes();
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            } catch (const std::runtime_error& e) {
              throw py::value_error(e.what());
            }
          },
          docs::kClientListIndexes)
      .def(
          "create_index",
          [](Client& self, const std::string& index_name, const py::object& index_key,
             const std::shared_ptr<IndexConfig>& index_config,
             const std::optional<uint64_t>& max_cache_size,
             const std::optional<std::string>& embedding_model,
             const std::optional<std::string>& metric, const py::object& logger) {
            // Stays outside the try block so that the handlers below do not change the type of an
            // ownership error.
            OwnedHere(self);
            try {
              return CreateIndexBody(self, index_name, index_key, index_config, max_cache_size,
                                     embedding_model, metric, logger);
            } catch (const py::error_already_set&) {
              // Listed first so that an exception raised by Python code, such as one from loading
              // the model, reaches the caller with its own type.
              throw;
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            } catch (const std::runtime_error& e) {
              // pybind11's cast_error derives from std::runtime_error, so a logger of the wrong
              // type ends here as ValueError, whereas load_index reports it as RuntimeError.
              throw py::value_error(e.what());
            }
          },
          py::arg("index_name"), py::arg("index_key"), py::arg("index_config") = py::none(),
          py::arg("max_cache_size") = 0, py::arg("embedding_model") = py::none(),
          py::arg("metric") = py::none(), py::arg("logger") = py::none(),
          docs::kClientCreateIndex)
      .def(
          "load_index",
          [](Client& self, const std::string& index_name, const py::object& index_key,
             const std::optional<uint64_t>& max_cache_size, const py::object& logger_object) {
            OwnedHere(self);
            try {
              // The key must outlive the LoadIndex call, which receives a pointer into it.
              const IndexKey key = KeyFromObject(index_key);
              Logger* logger = LoggerFromObject(logger_object);
              // An omitted max_cache_size arrives as 0 from the default below, an explicit None as
              // an empty optional; both are passed on unchanged.
              return PythonOwned(self.LoadIndex(index_name, key.bytes, max_cache_size, logger));
            } catch (const py::error_already_set&) {
              throw;
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            } catch (const std::runtime_error& e) {
              // Subclasses too: every failed step is a RuntimeError here.
              throw std::runtime_error(e.what());
            }
          },
          py::arg("index_name"), py::arg("index_key"), py::arg("max_cache_size") = 0,
          py::arg("logger") = py::none(), docs::kClientLoadIndex)
      .def("get_cpu_threads", OwnedAccessor(&Client::GetCpuThreads), docs::kClientGetCpuThreads)
      .def("is_gpu_enabled", OwnedAccessor(&Client::IsGpuEnabled), docs::kClientIsGpuEnabled)
      // Not part of the API: the working directory the client keeps, for tests.
      .def_property_readonly("_working_dir", [](Client& self) { return self.working_dir(); });
}

}  // namespace velquin::python
