// Restarts of the PostgreSQL and Redis servers under an index (ctest runs this
// suite alone): the same object works again at its next call.
#include <gtest/gtest.h>

#include "backing_store/session_loss.h"
#include "index/session_loss_support.h"

namespace velquin_index_test {
namespace {

class IndexRestartTest : public ::testing::TestWithParam<Store> {};

TEST_P(IndexRestartTest, TheSameObjectWorksAfterTheServerRestarted) {
  VELQUIN_REQUIRE_STORE(GetParam());
  const std::string server = GetParam() == Store::kPostgres ? "postgres" : "redis";
  // Every store's session ends at once, while the index is idle: the stores
  // notice before their next call goes out, so no call fails.
  ExpectIndexWorksAtItsNextCall(GetParam(), UniqueName("velquin_restart"), 2, 0,
                                [&](int) { velquin_test::RestartServer(server); });
}

INSTANTIATE_TEST_SUITE_P(Stores, IndexRestartTest, ::testing::Values(Store::kPostgres, Store::kRedis),
                         [](const auto& info) { return std::string(StoreName(info.param)); });

}  // namespace
}  // namespace velquin_index_test
