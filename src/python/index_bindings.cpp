// EncryptedIndex: the class definition, get, and the small method bodies.
#include <pybind11/stl.h>

#include <stdexcept>

#include "python/bindings.h"
#include "python/conversions.h"
#include "python/docstrings.h"
#include "python/process_guard.h"

namespace velquin::python {

namespace {

// Include names of get and their field codes.
constexpr int32_t kVectorField = 0;
// These codes belong to get alone. QueryBinding numbers its own fields: there 0 asks for the
// distance, here for the vector, while 1 stands for metadata in both.
constexpr int32_t kMetadataField = 1;
constexpr int32_t kContentsField = 2;

// The index's configuration; a deleted index has none and refuses.
std::unique_ptr<IndexConfig> RequireConfig(EncryptedIndex& index) {
  // Checked before the index is touched, since a copy inherited through fork() must not be used.
  IndexOwnedHere(index);
  std::unique_ptr<IndexConfig> config = WithoutGil([&] { return index.index_config(); });
  if (!config) throw std::runtime_error(kNotConnectedMessage);
  // The caller owns this config, so its fields can be read with the interpreter lock held and
  // without going back to the index.
  return config;
}

// Re-raises a failed step of `call` as the Python exception E with its text.
template <typename E, typename Call>
decltype(auto) RaiseRuntimeErrorsAs(Call&& call) {
  // Catches std::runtime_error and what derives from it; std::invalid_argument and other logic
  // errors pass through to pybind11's own translation. With E = std::runtime_error the call still
  // matters: a derived std::overflow_error, which pybind11 would turn into OverflowError, becomes
  // a plain RuntimeError.
  try {
    return std::forward<Call>(call)();
  } catch (const std::runtime_error& e) {
    // WithoutGil sits inside `call` and takes the lock back before it rethrows, so E is made and
    // thrown with the lock held.
    throw E(e.what());
  }
}

// Metric and index type appear as names, the other entries as the numbers the config gives. The
// embedding model is not among the keys.
py::dict ConfigDict(const IndexConfig& config) {
  py::dict result;
  result["dimension"] = config.dimension();
  result["metric"] = MetricName(config.metric_);
  result["index_type"] = IndexTypeName(config.index_type_);
  result["n_lists"] = config.n_lists();
  result["pq_dim"] = config.pq_dim();
  result["pq_bits"] = config.pq_bits();
  return result;
}

}  // namespace

// The address of the index is the key of the owner record, and the name passed here appears in the
// error text. An index that was never recorded passes.
void IndexOwnedHere(const EncryptedIndex& index) { RequireOwnedHere(&index, "EncryptedIndex"); }

// Unlike RequireConfig this does not throw for a deleted index: no config and no model both give
// an empty string, which upsert and query take as "cannot embed text". It does not check the owner
// either, so callers must run IndexOwnedHere first, as UpsertBinding and QueryBinding do.
std::string EmbeddingModelName(EncryptedIndex& index) {
  const std::unique_ptr<IndexConfig> config = WithoutGil([&] { return index.index_config(); });
  if (!config || !config->embedding_model_) return std::string();
  return *config->embedding_model_;
}

// Turns the include names into codes for the core, fetches the items without the interpreter lock
// and builds the dictionaries once it is back. The result follows the order in which Get returns
// the items; it is not matched against `ids` here.
py::list GetBinding(EncryptedIndex& index, const std::vector<std::string>& ids,
                    const std::vector<std::string>& include) {
  IndexOwnedHere(index);
  std::vector<int32_t> codes;
  // An unknown name matches no branch here or in the loop below, so include=["distance"] gives
  // entries that hold just "id".
  for (const auto& name : include) {
    if (name == "vector") codes.push_back(kVectorField);
    if (name == "metadata") codes.push_back(kMetadataField);
    if (name == "contents") codes.push_back(kContentsField);
  }
  StoredMetadataReader metadata;
  // `ids` and `codes` are C++ copies of the arguments, so the core can read them while other
  // Python threads run.
  const std::vector<RetrievedItem> items = WithoutGil([&] { return index.Get(ids, codes); });

  py::list result;
  for (const RetrievedItem& item : items) {
    py::dict entry;
    entry["id"] = py::str(item.id);
    // Keys are inserted in the order of `include`, after "id"; a name given twice writes the same
    // key again.
    for (const auto& name : include) {
      if (name == "vector") {
        py::list values(item.vector.size());
        for (size_t i = 0; i < item.vector.size(); ++i) {
          // Widening to double is exact, so a stored 0.1f shows up in Python as
          // 0.10000000149011612.
          values[i] = py::float_(static_cast<double>(item.vector[i]));
        }
        entry["vector"] = values;
      } else if (name == "metadata") {
        entry["metadata"] = metadata.Read(item.metadata);
      } else if (name == "contents") {
        // Contents come back as bytes even when upsert was given a str, which it stores as UTF-8.
        // Passing the length keeps zero bytes inside the data.
        entry["contents"] = py::bytes(reinterpret_cast<const char*>(item.contents.data()),
                                      item.contents.size());
      }
    }
    result.append(entry);
  }
  metadata.LogUnreadable();
  return result;
}

void DefineIndexMembers(IndexClass& index) {
  using Index = EncryptedIndex;
  // The default dict for `filters` is created once, when this runs, and shared by the calls that
  // omit the argument, so QueryBinding must only read it.
  index
      .def(
          "is_trained",
          [](Index& self) {
            IndexOwnedHere(self);
            return WithoutGil([&] { return self.is_trained(); });
          },
          docs::kIndexIsTrained)
      .def(
          "index_name",
          [](Index& self) {
            IndexOwnedHere(self);
            return WithoutGil([&] { return self.index_name(); });
          },
          docs::kIndexIndexName)
      .def(
          "index_type", [](Index& self) { return IndexTypeName(RequireConfig(self)->index_type_); },
          docs::kIndexIndexType)
      .def(
          "index_config", [](Index& self) { return ConfigDict(*RequireConfig(self)); },
          docs::kIndexIndexConfig)
      .def_property_readonly(
          "n_lists", [](Index& self) { return RequireConfig(self)->n_lists(); },
          docs::kIndexNLists)
      .def_property_readonly(
          "dimension", [](Index& self) { return RequireConfig(self)->dimension(); },
          docs::kIndexDimension)
      .def_property_readonly(
          "metric", [](Index& self) { return MetricName(RequireConfig(self)->metric_); },
          docs::kIndexMetric)
      .def(
          "delete_index",
          [](Index& self) {
            IndexOwnedHere(self);
            RaiseRuntimeErrorsAs<std::runtime_error>(
                [&] { WithoutGil([&] { self.DeleteIndex(); }); });
          },
          docs::kIndexDeleteIndex)
      .def("get", &GetBinding, py::arg("ids"),
           py::arg("include") = std::vector<std::string>{"vector", "contents", "metadata"},
           docs::kIndexGet)
      .def(
          "train",
          [](Index& self, std::optional<uint64_t> n_lists, std::optional<uint64_t> batch_size,
             std::optional<uint64_t> max_iters, std::optional<double> tolerance,
             std::optional<uint64_t> max_memory) {
            IndexOwnedHere(self);
            TrainingConfig config;
            // None alone selects a default: batch_size=0 reaches TrainIndex as 0, not as 2048. For
            // max_memory and n_lists, None and 0 amount to the same. Negative integers never get
            // here, as pybind11 refuses them for unsigned parameters with a TypeError.
            config.batch_size = batch_size.value_or(2048);
            config.max_iters = max_iters.value_or(100);
            config.tolerance = tolerance.value_or(1e-6);
            config.max_memory = max_memory.value_or(0);
            config.n_lists = n_lists.value_or(0);
            RaiseRuntimeErrorsAs<std::runtime_error>(
                [&] { WithoutGil([&] { self.TrainIndex(config); }); });
          },
          py::arg("n_lists") = py::none(), py::arg("batch_size") = py::none(),
          py::arg("max_iters") = py::none(), py::arg("tolerance") = py::none(),
          py::arg("max_memory") = py::none(), docs::kIndexTrain)
      .def("upsert", &UpsertBinding, py::arg("arg1"), py::arg("arg2") = py::none(),
           docs::kIndexUpsert)
      .def(
          "delete",
          [](Index& self, const std::vector<std::string>& ids) {
            // A bare str is refused with a TypeError before this body runs: pybind11 does not
            // split a string into a vector of ids.
            IndexOwnedHere(self);
            RaiseRuntimeErrorsAs<std::runtime_error>(
                [&] { WithoutGil([&] { self.Delete(ids); }); });
          },
          py::arg("ids"), docs::kIndexDelete)
      .def("query", &QueryBinding, py::arg("query_vectors") = py::none(),
           py::arg("query_contents") = py::none(), py::arg("top_k") = py::none(),
           py::arg("n_probes") = py::none(), py::arg("filters") = py::dict(),
           py::arg("include") = std::vector<std::string>{"distance", "metadata"},
           py::arg("greedy") = false, docs::kIndexQuery)
      .def(
          "get_num_vectors",
          [](Index& self) {
            IndexOwnedHere(self);
            return WithoutGil([&] { return self.GetNumVectors(); });
          },
          docs::kIndexGetNumVectors)
      .def(
          "list_ids",
          [](Index& self) {
            IndexOwnedHere(self);
            // Runtime errors become ValueError here, unlike in delete and train. The Python list
            // is made from the returned vector after the lambda ends, when the lock is held again.
            return RaiseRuntimeErrorsAs<py::value_error>(
                [&] { return WithoutGil([&] { return self.ListIDs(); }); });
          },
          docs::kIndexListIds);
}

}  // namespace velquin::python
