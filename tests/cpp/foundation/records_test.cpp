/*
 * Checks plain data records: a matrix that derives its rows from flat data and a column count, an
 * index configuration that is copied through its base type, and a database configuration. The
 * matrix has to refuse impossible shapes with an exception, while the configuration records hand
 * back the values they were given.
 */
#include <gtest/gtest.h>

#include "foundation/db_config.h"
#include "foundation/dense_matrix.h"
#include "foundation/index_config.h"

namespace {

using velquin_encrypted_index::DenseMatrix;

TEST(DenseMatrix, ShapesFromDataAndColumns) {
  struct Case {
    size_t size;
    uint64_t cols;
    bool ok;
    uint64_t rows;
  };
  // Rows are size / cols: 6 values in 3 columns make 2 rows. Empty data with 5 columns gives 0
  // rows, but 0 columns are refused even for empty data.
  const Case cases[] = {
      {6, 3, true, 2}, {6, 4, false, 0}, {0, 5, true, 0}, {0, 0, false, 0}, {6, 0, false, 0},
      {1, 1, true, 1},
  };
  for (const auto& c : cases) {
    std::vector<float> data(c.size, 1.0f);
    if (c.ok) {
      DenseMatrix<float> m(data, c.cols);
      EXPECT_EQ(m.rows, c.rows);
      EXPECT_EQ(m.cols, c.cols);
      EXPECT_EQ(m.data.size(), c.size);
    } else {
      try {
        DenseMatrix<float> m(data, c.cols);
        ADD_FAILURE() << "size " << c.size << " cols " << c.cols << " accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Data size must be a multiple of the number of columns");
      }
    }
  }
}

TEST(DenseMatrix, TakingFormLeavesRefusedVectorIntact) {
  std::vector<uint8_t> data(7, 9);
  // The size check has to come before the vector's contents are taken: 7 is no multiple of 2, and
  // the caller still holds all 7 values after the throw.
  EXPECT_THROW(DenseMatrix<uint8_t>(std::move(data), 2), std::invalid_argument);
  EXPECT_EQ(data.size(), 7u);  // NOLINT(bugprone-use-after-move): the point of the test

  DenseMatrix<uint8_t> taken(std::move(data), 7);
  EXPECT_TRUE(data.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(taken.rows, 1u);
}

TEST(DenseMatrix, SizedFormValueInitialisesAndRefusesOverflow) {
  DenseMatrix<std::string> ids(2, 3);
  EXPECT_EQ(ids.data.size(), 6u);
  EXPECT_EQ(ids.data[5], "");
  DenseMatrix<uint32_t> zeros(4, 2);
  for (uint32_t v : zeros.data) EXPECT_EQ(v, 0u);
  // 2^40 * 2^40 is 2^80, which wraps to 0 in 64 bits; unchecked, this would make an empty matrix
  // with huge dimensions.
  EXPECT_THROW(DenseMatrix<uint8_t>(uint64_t{1} << 40, uint64_t{1} << 40), std::length_error);
  DenseMatrix<float> empty;
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 0u);
}

TEST(IndexConfig, DefaultsAndClone) {
  velquin::IndexIVFFlat config;
  EXPECT_EQ(config.n_lists(), 1u);
  EXPECT_EQ(config.pq_dim(), 0u);
  EXPECT_EQ(config.pq_bits(), 0u);
  EXPECT_EQ(config.metric_, velquin::Euclidean);
  EXPECT_EQ(config.index_type_, velquin::IVFFLAT);
  EXPECT_EQ(config.dimension(), 0u);
  ASSERT_TRUE(config.embedding_model_.has_value());
  EXPECT_EQ(*config.embedding_model_, "");

  velquin::IndexIVFFlat source(128);
  source.set_n_lists(64);
  source.embedding_model_ = "model-a";
  // The clone is held through the base type but has to keep its concrete type, and later changes
  // to it must not reach the source.
  std::unique_ptr<velquin::IndexConfig> copy = source.clone();
  ASSERT_NE(dynamic_cast<velquin::IndexIVFFlat*>(copy.get()), nullptr);
  EXPECT_EQ(copy->n_lists(), 64u);
  EXPECT_EQ(copy->dimension(), 128u);
  EXPECT_EQ(copy->embedding_model_, "model-a");
  copy->set_n_lists(8);
  EXPECT_EQ(source.n_lists(), 64u);

  source.embedding_model_.reset();
  EXPECT_FALSE(source.clone()->embedding_model_.has_value());
}

TEST(DBConfig, AnyCodeCanBeBuiltAndCopied) {
  velquin::DBConfig none(velquin::NONE);
  velquin::DBConfig three(static_cast<velquin::Location>(3), "t", "c");
  velquin::DBConfig copy = three;
  EXPECT_EQ(none.location_, 4);
  EXPECT_EQ(copy.location_, 3);
  EXPECT_EQ(copy.table_name_, "t");
  EXPECT_EQ(copy.connection_string_, "c");
}

}  // namespace
