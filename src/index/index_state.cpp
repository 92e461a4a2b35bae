#include "index/index_state.h"

#include <stdexcept>
#include <utility>

#include <flatbuffers/flatbuffers.h>

#include "index/index_state_generated.h"

namespace velquin::index_state {

using namespace velquin::index_state_fb;

namespace {

using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::QuantizerMatrix;

constexpr const char* kIvfFlatName = "IVFFLAT";
// The type name in the state of an index whose sealed values are bound to
// their place. Builds from before the binding accept "IVFFLAT" alone, so they
// refuse to open such an index instead of writing values it then refuses.
constexpr const char* kBoundIvfFlatName = "IVFFLAT/bound";

// The buffer holds names, not enum numbers, so renumbering the enumerators does not change the
// meaning of stored states.
const char* MetricName(int32_t metric) {
  switch (metric) {
    case Cosine: return "Cosine";
    case Euclidean: return "Euclidean";
    case SquaredEuclidean: return "SquaredEuclidean";
    default: throw std::invalid_argument("Unknown distance metric");
  }
}

// Inverse of MetricName; the two must change together. A missing string becomes empty text,
// matches no name and throws like an unknown metric.
int32_t MetricFromName(const flatbuffers::String* name) {
  const std::string text = name ? name->str() : std::string();
  if (text == "Cosine") return Cosine;
  if (text == "Euclidean") return Euclidean;
  if (text == "SquaredEuclidean") return SquaredEuclidean;
  throw std::invalid_argument("Unknown distance metric");
}

// Each data vector is complete before its table starts, because a FlatBufferBuilder cannot nest
// one object inside another that is still being built.
std::vector<flatbuffers::Offset<MatrixTable>> CreateMatrixTables(
    flatbuffers::FlatBufferBuilder& builder, const std::vector<QuantizerMatrix>& matrices) {
  std::vector<flatbuffers::Offset<MatrixTable>> tables;
  tables.reserve(matrices.size());
  for (const QuantizerMatrix& matrix : matrices) {
    auto data = builder.CreateVector(matrix.centroids.data);
    tables.push_back(CreateMatrixTable(builder, matrix.num_centroids,
                                       static_cast<uint32_t>(matrix.centroids.cols), data));
  }
  return tables;
}

// The row count is not stored: it follows from data length and cols, so 12 floats with cols 4 give
// 3 rows. num_centroids is taken as stored and is compared with the rows only in
// CheckTrainedCodebook.
QuantizerMatrix MatrixFromTable(const MatrixTable& table) {
  QuantizerMatrix matrix;
  matrix.num_centroids = table.count();
  std::vector<float> values;
  if (table.data()) values.assign(table.data()->begin(), table.data()->end());
  // Refuses cols 0 and a size that does not divide, with the record's own text.
  matrix.centroids = DenseMatrix<float>(std::move(values), table.cols());
  return matrix;
}

std::vector<QuantizerMatrix> MatricesFromTables(
    const flatbuffers::Vector<flatbuffers::Offset<MatrixTable>>* tables) {
  std::vector<QuantizerMatrix> matrices;
  // FlatBuffers returns null for a field that was not written, so an absent vector and an empty
  // one give the same result.
  if (!tables) return matrices;
  matrices.reserve(tables->size());
  for (const MatrixTable* table : *tables) matrices.push_back(MatrixFromTable(*table));
  return matrices;
}

std::unique_ptr<IndexConfig> IndexConfigFromTable(const IndexConfigTable* table) {
  const std::string type = table && table->index_type() ? table->index_type()->str() : "";
  if (type != kIvfFlatName && type != kBoundIvfFlatName) {
    throw std::invalid_argument("Unknown index type");
  }
  const int32_t metric = MetricFromName(table->metric());
  auto config = std::make_unique<IndexIVFFlat>(table->dimension());
  config->metric_ = metric;
  config->index_type_ = IVFFLAT;
  config->embedding_model_ =
      table->embedding_model() ? table->embedding_model()->str() : std::string();
  config->set_n_lists(table->n_lists());
  return config;
}

// The returned reference points into the buffer, so the vector must outlive it and stay unchanged;
// both callers copy out what they keep.
const IndexState& VerifiedRoot(const std::vector<uint8_t>& buffer) {
  if (buffer.empty()) {
    throw std::invalid_argument("Could not deserialize index config: buffer is empty");
  }
  if (!VerifyIndexState(buffer)) {
    throw std::invalid_argument("Could not deserialize index config: buffer is invalid");
  }
  return *GetIndexState(buffer.data());
}

// A trained state must carry a codebook that probing and assignment can use.
void CheckTrainedCodebook(const DecodedIndexState& state) {
  const auto& coarse = state.quantizers.coarse;
  const uint64_t dimension = state.config->dimension();
  // Order matters: emptiness is tested before coarse[0] is read, and the sign before the cast to
  // unsigned. With dimension 128 and n_lists 100, the first coarse matrix must declare 100
  // centroids and hold 100 rows of 128 columns.
  if (coarse.empty() || coarse[0].num_centroids <= 0 ||
      static_cast<uint64_t>(coarse[0].num_centroids) != coarse[0].centroids.rows ||
      coarse[0].centroids.cols != dimension || dimension == 0 ||
      static_cast<uint64_t>(coarse[0].num_centroids) != state.config->n_lists()) {
    throw std::invalid_argument(
        "Could not deserialize index config: the trained coarse codebook does not match the "
        "configuration");
  }
}

}  // namespace

std::vector<uint8_t> EncodeIndexState(const std::string& name, const IndexConfig& config,
                                      const Quantizers& quantizers, bool is_trained,
                                      uint32_t quantizer_version, uint64_t creation_id,
                                      bool rebuilding, bool deleting, bool values_bound) {
  if (config.index_type_ != IVFFLAT) throw std::invalid_argument("Unknown index type");
  const char* metric_name = MetricName(config.metric_);

  flatbuffers::FlatBufferBuilder builder(1024);
  auto index_type = builder.CreateString(values_bound ? kBoundIvfFlatName : kIvfFlatName);
  auto metric = builder.CreateString(metric_name);
  flatbuffers::Offset<flatbuffers::String> model;
  if (config.embedding_model_) model = builder.CreateString(*config.embedding_model_);
  auto config_table = CreateIndexConfigTable(
      builder, index_type, static_cast<uint32_t>(config.dimension()), metric,
      static_cast<uint32_t>(config.n_lists()), static_cast<uint32_t>(config.pq_dim()),
      static_cast<uint32_t>(config.pq_bits()), model);

  auto coarse = builder.CreateVector(CreateMatrixTables(builder, quantizers.coarse));
  auto secondary = builder.CreateVector(CreateMatrixTables(builder, quantizers.secondary));
  auto quantizers_table = CreateQuantizersTable(builder, coarse, secondary);

  auto name_string = builder.CreateString(name);
  auto root = CreateIndexState(builder, name_string, config_table, quantizers_table, is_trained,
                               quantizer_version, creation_id, rebuilding, deleting);
  builder.Finish(root);
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

// Checks structure only, such as offsets and bounds. Index type, metric and codebook are judged
// later, while decoding.
bool VerifyIndexState(const std::vector<uint8_t>& buffer) {
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  return VerifyIndexStateBuffer(verifier);
}

DecodedIndexState DecodeIndexState(const std::vector<uint8_t>& buffer) {
  const IndexState& root = VerifiedRoot(buffer);
  DecodedIndexState state;
  state.name = root.name() ? root.name()->str() : std::string();
  state.config = IndexConfigFromTable(root.config());
  if (const QuantizersTable* quantizers = root.quantizers()) {
    state.quantizers.coarse = MatricesFromTables(quantizers->coarse());
    state.quantizers.secondary = MatricesFromTables(quantizers->secondary());
  }
  state.is_trained = root.is_trained();
  state.quantizer_version = root.quantizer_version();
  state.creation_id = root.creation_id();
  state.rebuilding = root.rebuilding();
  state.deleting = root.deleting();
  if (state.is_trained) CheckTrainedCodebook(state);
  return state;
}

StoredStatus ReadStoredStatus(const std::vector<uint8_t>& buffer) {
  const IndexState& root = VerifiedRoot(buffer);
  StoredStatus status;
  status.is_trained = root.is_trained();
  status.quantizer_version = root.quantizer_version();
  status.creation_id = root.creation_id();
  status.rebuilding = root.rebuilding();
  status.deleting = root.deleting();
  if (root.config()) {
    std::unique_ptr<IndexConfig> config = IndexConfigFromTable(root.config());
    status.has_config = true;
    status.n_lists = config->n_lists();
    status.dimension = config->dimension();
  }
  return status;
}

}  // namespace velquin::index_state
