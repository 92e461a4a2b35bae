#include "index/session_loss_support.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>

namespace velquin_index_test {

void ExpectIndexWorksAtItsNextCall(Store store, const std::string& application, int rounds,
                                   int failures, const std::function<void(int)>& end) {
  constexpr uint64_t kDimension = 8, kBatch = 500;
  DBConfig location = *LocationOf(store, "velquin_index_sessions");
  if (store == Store::kPostgres) {
    location.connection_string_ = *location.connection_string_ + " application_name=" + application;
  }
  velquin::Logger logger;
  logger.configure("critical", false);
  const std::string name = UniqueName("sessions");
  const TestKey key;
  const DenseMatrix<float> data = ClusteredVectors(kBatch * (2 * rounds + 1), kDimension, 8);
  EncryptedIndex index(name, key.bytes, velquin::IndexIVFFlat(kDimension),
                       ParamsFor(name, key.bytes, location, kDimension), &logger, nullptr);
  uint64_t stored = 0;
  auto upsert = [&] {
    DenseMatrix<float> batch = RowsOf(data, stored, kBatch);
    index.Upsert(Ids("item", stored, kBatch), batch, {}, {});
    stored += kBatch;
  };
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"upsert", upsert},
      {"query", [&] { FoundByOwnVector(index, data, 0, stored, 1); }},
      {"get", [&] { index.Get(Ids("item", 0, stored), {}); }},
      {"count", [&] { index.GetNumVectors(); }},
  };
  upsert();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    end(round);
    int failed = 0;
    for (const auto& [what, call] : calls) {
      try {
        call();
      } catch (const std::exception& e) {
        ++failed;
        EXPECT_LE(failed, failures) << what << ": " << e.what();
      }
    }
    for (const auto& [what, call] : calls) {
      EXPECT_NO_THROW(call()) << what << " at the next call";
    }
    EXPECT_EQ(FoundByOwnVector(index, data, 0, stored, 1), stored);
    EXPECT_EQ(index.Get(Ids("item", 0, stored), {}).size(), stored);
    // A failed upsert may have reserved list entries it never wrote.
    EXPECT_GE(index.GetNumVectors(), stored);
  }
  index.DeleteIndex();
}

}  // namespace velquin_index_test
