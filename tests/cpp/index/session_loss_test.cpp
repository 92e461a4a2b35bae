// Each PostgreSQL session of an index terminated in turn: the index object
// notices the end before its next call goes out, so no call fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backing_store/postgres_test_support.h"
#include "index/session_loss_support.h"

namespace velquin_index_test {
namespace {

TEST(IndexSessions, EachTerminatedSessionIsMadeAgainAtTheNextCall) {
  VELQUIN_REQUIRE_STORE(Store::kPostgres);
  const std::string application = UniqueName("velquin_sessions");
  velquin_test::RawPostgres raw(*LocationOf(Store::kPostgres, "probe")->connection_string_);
  const std::string sessions = "FROM pg_stat_activity WHERE application_name = " +
                               raw.Literal(application);
  // One session per store: index, config, items and data.
  std::vector<std::string> pids;
  ExpectIndexWorksAtItsNextCall(Store::kPostgres, application, 4, 0, [&](int round) {
    if (round == 0) pids = raw.Column("SELECT pid " + sessions);
    ASSERT_EQ(pids.size(), 4u);
    EXPECT_EQ(raw.Value("SELECT pg_terminate_backend(" + pids[round] + ", 10000)"), "t");
  });
}

}  // namespace
}  // namespace velquin_index_test
