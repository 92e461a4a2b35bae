// A restart of the PostgreSQL server under a store (ctest runs this suite
// alone: the restart ends every session of the server).
#include <gtest/gtest.h>

#include "backing_store/server_env.h"
#include "backing_store/session_loss.h"

namespace velquin_test {
namespace {

TEST(PostgresRestart, AStoreConnectsAgainAfterTheServerRestarted) {
  VELQUIN_SERVER_ENV(conninfo, "VELQUIN_PG_CONN");
  VELQUIN_SERVER_ENV(script, "VELQUIN_SERVICES_SCRIPT");
  const std::string suffix = UniqueSuffix();
  ExpectStoreOutlivesItsSession(conninfo, "velquin_restart_" + suffix, "velquin_pg_restart_" + suffix,
                                std::stoull(suffix) << 8, [] { RestartServer("postgres"); });
}

}  // namespace
}  // namespace velquin_test
