// The stored index state: its wire form, round trips and every refusal.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/index_state.h"
#include "index/index_state_generated.h"

namespace {

using namespace velquin::index_state;
using velquin::IndexIVFFlat;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::QuantizerMatrix;
namespace fb = velquin::index_state_fb;

// Fills the matrix with values that rise by one from first, so no two cells are equal and a
// swapped or lost cell shows after a round trip. Codebook(2, 3) holds 0.5, 1.5, 2.5 in its first
// row and 3.5, 4.5, 5.5 in its second.
QuantizerMatrix Codebook(int32_t count, uint64_t cols, float first = 0.5f) {
  QuantizerMatrix matrix;
  matrix.num_centroids = count;
  std::vector<float> values(count * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = first + static_cast<float>(i);
  matrix.centroids = DenseMatrix<float>(std::move(values), cols);
  return matrix;
}

// Whether a table carries a field (generated tables hide their Table base).
bool Has(const void* table, flatbuffers::voffset_t field) {
  // Takes the vtable offset (a VT_ constant), not a field number. The pointer must come from a
  // generated table, which is laid over flatbuffers::Table, or the cast reads unrelated bytes.
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

TEST(IndexStateTest, NewUntrainedStateLeavesDefaultsOutAndRoundTrips) {
  IndexIVFFlat config(0);
  const std::vector<uint8_t> buffer = EncodeIndexState("shop", config, Quantizers(), false, 0, 0, false);

  const fb::IndexState* root = fb::GetIndexState(buffer.data());
  // FlatBuffers skips a scalar equal to its default, and an accessor returns that default whether
  // or not the field was written. Only a look at the vtable can tell the two apart.
  EXPECT_FALSE(Has(root, fb::IndexState::VT_IS_TRAINED));
  EXPECT_FALSE(Has(root, fb::IndexState::VT_QUANTIZER_VERSION));
  EXPECT_FALSE(Has(root, fb::IndexState::VT_CREATION_ID));
  EXPECT_FALSE(Has(root, fb::IndexState::VT_REBUILDING));
  EXPECT_EQ(root->name()->str(), "shop");
  EXPECT_EQ(root->config()->index_type()->str(), "IVFFLAT");
  EXPECT_EQ(root->config()->metric()->str(), "Euclidean");
  EXPECT_EQ(root->config()->n_lists(), 1u);
  EXPECT_FALSE(Has(root->config(), fb::IndexConfigTable::VT_DIMENSION));
  // An empty model name is still written as a string of length zero, so it reads back as an
  // optional holding "" and not as nullopt. The assertion stops the test before a null pointer
  // would be followed.
  ASSERT_NE(root->config()->embedding_model(), nullptr);
  EXPECT_EQ(root->config()->embedding_model()->str(), "");
  // Without codebooks both lists are written as empty vectors instead of being left out, so a
  // reader can ask for their size without a null test.
  ASSERT_NE(root->quantizers(), nullptr);
  ASSERT_NE(root->quantizers()->coarse(), nullptr);
  ASSERT_NE(root->quantizers()->secondary(), nullptr);
  EXPECT_EQ(root->quantizers()->coarse()->size(), 0u);
  EXPECT_EQ(root->quantizers()->secondary()->size(), 0u);

  const DecodedIndexState state = DecodeIndexState(buffer);
  EXPECT_EQ(state.name, "shop");
  EXPECT_EQ(state.config->dimension(), 0u);
  EXPECT_EQ(state.config->n_lists(), 1u);
  EXPECT_EQ(state.config->metric_, velquin::Euclidean);
  EXPECT_EQ(state.config->embedding_model_, std::optional<std::string>(""));
  EXPECT_TRUE(state.quantizers.coarse.empty());
  EXPECT_FALSE(state.is_trained);
  EXPECT_EQ(state.quantizer_version, 0u);
}

TEST(IndexStateTest, TrainedStateRoundTripsWithEveryMetric) {
  // Runs the whole round trip once per metric, because each one travels as its own string and has
  // to come back as the same number.
  for (int32_t metric : {velquin::Cosine, velquin::Euclidean, velquin::SquaredEuclidean}) {
    IndexIVFFlat config(3);
    config.metric_ = metric;
    config.set_n_lists(4);
    config.embedding_model_ = "mini-model";
    Quantizers quantizers;
    quantizers.coarse.push_back(Codebook(4, 3));
    // Differs from the coarse codebook in shape and in values, so a decoder that mixed up the two
    // lists would fail the comparisons below.
    quantizers.secondary.push_back(Codebook(2, 5, 9.0f));  // kept though nothing reads it
    const std::vector<uint8_t> buffer = EncodeIndexState("t", config, quantizers, true, 7, 0, false);

    const fb::IndexState* root = fb::GetIndexState(buffer.data());
    const fb::MatrixTable* table = root->quantizers()->coarse()->Get(0);
    EXPECT_EQ(table->count(), 4);
    EXPECT_EQ(table->cols(), 3u);
    // The cells are stored as one flat vector: 4 centroids times 3 columns gives 12 floats.
    EXPECT_EQ(table->data()->size(), 12u);

    const DecodedIndexState state = DecodeIndexState(buffer);
    EXPECT_TRUE(state.is_trained);
    EXPECT_EQ(state.quantizer_version, 7u);
    EXPECT_EQ(state.config->metric_, metric);
    EXPECT_EQ(state.config->n_lists(), 4u);
    EXPECT_EQ(state.config->dimension(), 3u);
    EXPECT_EQ(state.config->embedding_model_, std::optional<std::string>("mini-model"));
    ASSERT_EQ(state.quantizers.coarse.size(), 1u);
    EXPECT_EQ(state.quantizers.coarse[0].num_centroids, 4);
    // The row count is no argument of the wire table, which takes count, cols and data. It follows
    // from the data: 12 values in rows of 3 make 4 rows.
    EXPECT_EQ(state.quantizers.coarse[0].centroids.rows, 4u);
    EXPECT_EQ(state.quantizers.coarse[0].centroids.data, quantizers.coarse[0].centroids.data);
    ASSERT_EQ(state.quantizers.secondary.size(), 1u);
    EXPECT_EQ(state.quantizers.secondary[0].centroids.data,
              quantizers.secondary[0].centroids.data);

    // The short status must agree with the full decode of the same bytes, since both are read from
    // one buffer.
    const StoredStatus status = ReadStoredStatus(buffer);
    EXPECT_TRUE(status.is_trained);
    EXPECT_EQ(status.quantizer_version, 7u);
    EXPECT_EQ(status.n_lists, 4u);
  }
}

TEST(IndexStateTest, CreationIdAndRebuildingFollowTheFieldsOfEarlierBuffers) {
  // The first five slots keep their places; the two marks come after them.
  EXPECT_EQ(fb::IndexState::VT_NAME, 4);
  EXPECT_EQ(fb::IndexState::VT_CONFIG, 6);
  EXPECT_EQ(fb::IndexState::VT_QUANTIZERS, 8);
  EXPECT_EQ(fb::IndexState::VT_IS_TRAINED, 10);
  EXPECT_EQ(fb::IndexState::VT_QUANTIZER_VERSION, 12);
  EXPECT_EQ(fb::IndexState::VT_CREATION_ID, 14);
  EXPECT_EQ(fb::IndexState::VT_REBUILDING, 16);
  EXPECT_EQ(fb::IndexState::VT_DELETING, 18);

  IndexIVFFlat config(3);
  config.set_n_lists(2);
  Quantizers quantizers;
  quantizers.coarse.push_back(Codebook(2, 3));
  const std::vector<uint8_t> marked =
      EncodeIndexState("m", config, quantizers, true, 4, 0x8000000000000001ull, true, true);
  const DecodedIndexState state = DecodeIndexState(marked);
  EXPECT_EQ(state.creation_id, 0x8000000000000001ull);
  EXPECT_TRUE(state.rebuilding);
  EXPECT_TRUE(state.deleting);
  const StoredStatus status = ReadStoredStatus(marked);
  EXPECT_EQ(status.creation_id, 0x8000000000000001ull);
  EXPECT_TRUE(status.rebuilding);
  EXPECT_TRUE(status.deleting);
  EXPECT_FALSE(
      ReadStoredStatus(EncodeIndexState("m", config, quantizers, true, 4, 1, false)).deleting);
  EXPECT_EQ(status.quantizer_version, 4u);

  // A buffer as a writer that knew only the first five fields laid it out,
  // slot by slot: it reads with both marks at their defaults.
  flatbuffers::FlatBufferBuilder builder;
  const auto table = fb::CreateIndexConfigTable(builder, builder.CreateString("IVFFLAT"), 3,
                                                builder.CreateString("Cosine"), 1);
  const auto name = builder.CreateString("old");
  const flatbuffers::uoffset_t start = builder.StartTable();
  builder.AddOffset(4, name);
  builder.AddOffset(6, table);
  builder.AddElement<uint32_t>(12, 9, 0);
  builder.Finish(flatbuffers::Offset<fb::IndexState>(builder.EndTable(start)));
  const std::vector<uint8_t> old(builder.GetBufferPointer(),
                                 builder.GetBufferPointer() + builder.GetSize());
  const DecodedIndexState old_state = DecodeIndexState(old);
  EXPECT_EQ(old_state.name, "old");
  EXPECT_EQ(old_state.quantizer_version, 9u);
  EXPECT_EQ(old_state.creation_id, 0u);
  EXPECT_FALSE(old_state.rebuilding);
  EXPECT_FALSE(old_state.deleting);
  EXPECT_EQ(ReadStoredStatus(old).creation_id, 0u);
  EXPECT_FALSE(ReadStoredStatus(old).rebuilding);
}

// The check of builds from before the binding of sealed values: they opened a
// state only when it verified and named its type "IVFFLAT".
bool OpenedByBuildsBeforeBinding(const std::vector<uint8_t>& buffer) {
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  if (!fb::VerifyIndexStateBuffer(verifier)) return false;
  const fb::IndexConfigTable* config = fb::GetIndexState(buffer.data())->config();
  return config != nullptr && config->index_type() != nullptr &&
         config->index_type()->str() == "IVFFLAT";
}

TEST(IndexStateTest, StatesOfBoundIndexesAreRefusedByBuildsBeforeTheBinding) {
  IndexIVFFlat config(3);
  config.set_n_lists(2);
  config.metric_ = velquin::Cosine;
  Quantizers quantizers;
  quantizers.coarse.push_back(Codebook(2, 3));
  for (const bool bound : {false, true}) {
    const std::vector<uint8_t> buffer =
        EncodeIndexState("b", config, quantizers, true, 5, 11, false, false, bound);
    // Indexes of the old sealing stay open to the builds that made them.
    EXPECT_EQ(OpenedByBuildsBeforeBinding(buffer), !bound);
    const DecodedIndexState state = DecodeIndexState(buffer);
    EXPECT_EQ(state.config->index_type_, velquin::IVFFLAT);
    EXPECT_EQ(state.config->metric_, velquin::Cosine);
    EXPECT_EQ(state.config->n_lists(), 2u);
    EXPECT_EQ(state.quantizer_version, 5u);
    const StoredStatus status = ReadStoredStatus(buffer);
    EXPECT_TRUE(status.has_config);
    EXPECT_EQ(status.n_lists, 2u);
    EXPECT_EQ(status.dimension, 3u);
  }
}

TEST(IndexStateTest, EncodingRefusesWhatItCannotName) {
  IndexIVFFlat bad_metric(4);
  bad_metric.metric_ = 3;
  // The inner handler compares the message and then rethrows, so the outer macro still sees the
  // exception and checks its type. Without the rethrow the macro would report that nothing was
  // thrown.
  EXPECT_THROW(
      {
        try {
          EncodeIndexState("n", bad_metric, Quantizers(), false, 0, 0, false);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unknown distance metric");
          throw;
        }
      },
      std::invalid_argument);
  IndexIVFFlat bad_type(4);
  bad_type.index_type_ = 1;
  EXPECT_THROW(
      {
        try {
          EncodeIndexState("n", bad_type, Quantizers(), false, 0, 0, false);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unknown index type");
          throw;
        }
      },
      std::invalid_argument);
}

// Buffers the writer never makes, built field by field.
struct Handmade {
  // The defaults describe a trained state that decodes: 2 centroids of 3 columns need 6 values and
  // match n_lists 2 and dimension 3. Each bad case changes as little as it can from here, so its
  // refusal points at that change.
  const char* index_type = "IVFFLAT";
  const char* metric = "Euclidean";
  uint32_t dimension = 3;
  uint32_t n_lists = 2;
  bool is_trained = true;
  int32_t count = 2;
  uint32_t cols = 3;
  size_t values = 6;
  bool with_coarse = true;

  std::vector<uint8_t> Build() const {
    flatbuffers::FlatBufferBuilder builder;
    auto config = fb::CreateIndexConfigTable(builder, builder.CreateString(index_type), dimension,
                                             builder.CreateString(metric), n_lists);
    // Without a codebook the vector is written empty, not left out, so the decoder meets a list of
    // size zero.
    std::vector<flatbuffers::Offset<fb::MatrixTable>> tables;
    if (with_coarse) {
      tables.push_back(
          fb::CreateMatrixTable(builder, count, cols, builder.CreateVector(std::vector<float>(values, 1.0f))));
    }
    // Both lists point at the same matrix tables, so a malformed matrix appears as coarse and as
    // secondary codebook alike.
    auto quantizers = fb::CreateQuantizersTable(builder, builder.CreateVector(tables),
                                                builder.CreateVector(tables));
    builder.Finish(fb::CreateIndexState(builder, builder.CreateString("h"), config, quantizers,
                                        is_trained, 1));
    return std::vector<uint8_t>(builder.GetBufferPointer(),
                                builder.GetBufferPointer() + builder.GetSize());
  }
};

TEST(IndexStateTest, DecodingRefusesBadBuffers) {
  // The fixed seed gives the same 64 bytes on every run, each taken from the low 8 bits of one
  // generated number.
  std::mt19937 generator(5);
  std::vector<uint8_t> random_bytes(64);
  for (uint8_t& byte : random_bytes) byte = static_cast<uint8_t>(generator());

  // Names are matched exactly: "cosine" fails on its first letter, and "IVF" is refused though it
  // is a prefix of "IVFFLAT".
  Handmade lower_case_metric;
  lower_case_metric.metric = "cosine";
  Handmade short_type;
  short_type.index_type = "IVF";
  // Ten values do not divide into rows of 3.
  Handmade ragged;
  ragged.values = 10;
  Handmade no_codebook;
  no_codebook.with_coarse = false;
  // Here 4 values in rows of 2 form a proper matrix of 2 rows, so the divisibility rule lets it
  // pass and only the comparison with dimension 3 can refuse it.
  Handmade wrong_width;
  wrong_width.cols = 2;
  wrong_width.values = 4;
  Handmade wrong_count;
  wrong_count.n_lists = 3;

  const struct {
    const char* name;
    std::vector<uint8_t> buffer;
    const char* message;
  } cases[] = {
      {"empty", {}, "Could not deserialize index config: buffer is empty"},
      {"random", random_bytes, "Could not deserialize index config: buffer is invalid"},
      {"lower-case metric", lower_case_metric.Build(), "Unknown distance metric"},
      {"short type", short_type.Build(), "Unknown index type"},
      {"ragged matrix", ragged.Build(), "Data size must be a multiple of the number of columns"},
      {"trained without codebook", no_codebook.Build(),
       "Could not deserialize index config: the trained coarse codebook does not match the "
       "configuration"},
      {"codebook narrower than dimension", wrong_width.Build(),
       "Could not deserialize index config: the trained coarse codebook does not match the "
       "configuration"},
      {"codebook size differs from n_lists", wrong_count.Build(),
       "Could not deserialize index config: the trained coarse codebook does not match the "
       "configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ADD_FAILURE records the acceptance and lets the loop go on to the next case. An exception of
    // another type is not caught here and fails the test.
    try {
      DecodeIndexState(c.buffer);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  // The same shapes are fine while untrained, where no codebook is read.
  Handmade untrained = no_codebook;
  // Differs from the refused no_codebook case in this flag alone, so the codebook rule is shown to
  // depend on training.
  untrained.is_trained = false;
  EXPECT_NO_THROW(DecodeIndexState(untrained.Build()));
  // The unchanged defaults must decode, otherwise the refusals above could come from the builder
  // and not from the altered field.
  EXPECT_NO_THROW(DecodeIndexState(Handmade().Build()));
}

}  // namespace
