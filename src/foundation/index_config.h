// IndexConfig describes how an index is built; IndexIVFFlat is its only concrete
// form. Held through owning pointers and copied only through clone().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velquin {

enum DistanceMetric : int32_t {
  Cosine = 0,
  Euclidean = 1,
  SquaredEuclidean = 2,
};

enum IndexType : int32_t {
  IVFFLAT = 0,
};

class IndexConfig {
 public:
  uint64_t dimension_ = 0;  // 0: still open, the first upsert sets it
  int32_t metric_ = Euclidean;
  int32_t index_type_ = IVFFLAT;
  std::optional<std::string> embedding_model_;

  virtual ~IndexConfig() = default;
  virtual size_t n_lists() const = 0;
  virtual void set_n_lists(size_t n) = 0;
  virtual size_t pq_dim() const { return 0; }
  virtual size_t pq_bits() const { return 0; }
  virtual std::unique_ptr<IndexConfig> clone() const = 0;

  uint64_t dimension() const { return dimension_; }

 protected:
  IndexConfig() = default;
  IndexConfig(const IndexConfig&) = default;
  IndexConfig& operator=(const IndexConfig&) = default;
};

class IndexIVFFlat : public IndexConfig {
 public:
  uint64_t n_lists_ = 1;  // inverted lists; 1 until training chooses a number

  // A new configuration: Euclidean, IVF-flat, an empty (present) model name, one list.
  explicit IndexIVFFlat(uint64_t dimension = 0) {
    dimension_ = dimension;
    embedding_model_ = std::string();
  }
  IndexIVFFlat(const IndexIVFFlat&) = default;
  IndexIVFFlat& operator=(const IndexIVFFlat&) = default;

  size_t n_lists() const override { return static_cast<size_t>(n_lists_); }
  void set_n_lists(size_t n) override { n_lists_ = n; }
  std::unique_ptr<IndexConfig> clone() const override {
    return std::make_unique<IndexIVFFlat>(*this);
  }
};

}  // namespace velquin
