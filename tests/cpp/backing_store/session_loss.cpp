#include "backing_store/session_loss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backing_store/error_of.h"
#include "backing_store/postgres_keystore.h"
#include "backing_store/server_env.h"

namespace velquin_test {

using testing::HasSubstr;
using velquin_encrypted_index::internal::backing_store::INDEX;
using velquin_encrypted_index::internal::backing_store::LockLostError;
using velquin_encrypted_index::internal::backing_store::LockMode;
using velquin_encrypted_index::internal::backing_store::PostgresKeystore;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

void ExpectStoreOutlivesItsSession(const std::string& conninfo, const std::string& application,
                                   const std::string& table, uint64_t index_id,
                                   const std::function<void()>& end_session) {
  const velquin::DBConfig config(velquin::POSTGRES, table,
                                 conninfo + " application_name=" + application);
  PostgresKeystore store(config, "idx", index_id, INDEX);
  uint64_t version = 0;
  // Every kind of call works, each with its prepared statements.
  auto works = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_NO_THROW(store.BatchPushVariable({1, 2}, {Bytes{1}, Bytes{2, 2}}));
    ASSERT_NO_THROW(EXPECT_EQ(store.BatchGetVariable({1, 2}), (std::vector<Bytes>{{1}, {2, 2}})));
    ASSERT_TRUE(store.PushMap(~uint64_t{0}, Bytes{7}, 42, version));
    ++version;
    ASSERT_NO_THROW(EXPECT_EQ(store.GetMap(~uint64_t{0}, 42).second, version));
    ASSERT_NO_THROW(EXPECT_EQ(store.GetNumItems(), 4u));
    ASSERT_NO_THROW(store.AcquireLock(1, LockMode::kExclusive, milliseconds(0))->CheckHeld());
    ASSERT_NO_THROW(store.CheckLocksHeld());
  };
  works("before");

  // A session that ended while the store was idle is noticed before the next
  // call goes out: that call works, a write as well as a read.
  const std::vector<std::pair<std::string, std::function<void()>>> in_flight = {
      {"batch push", [&] { store.BatchPushVariable({1}, {Bytes{1}}); }},
      {"batch get", [&] { store.BatchGetVariable({1}); }},
      {"map read", [&] { store.GetMap(~uint64_t{0}, 42); }},
      {"count", [&] { store.GetNumItems(); }},
      {"lock", [&] { store.AcquireLock(1, LockMode::kShared, milliseconds(0)); }},
  };
  for (const auto& [what, call] : in_flight) {
    SCOPED_TRACE(what);
    end_session();
    EXPECT_EQ(ErrorOf(call), "(no exception)");
    works("after the " + what + " at the first call after the end");
  }
  end_session();
  EXPECT_TRUE(store.PushMap(~uint64_t{0}, Bytes{7}, 42, version));
  ++version;
  works("after the map push at the first call after the end");

  // A lock on an ended session.
  auto lock = store.AcquireLock(1, LockMode::kExclusive, milliseconds(0));
  end_session();
  try {
    lock->CheckHeld();
    ADD_FAILURE() << "a lock of an ended session counted as held";
  } catch (const LockLostError& e) {
    EXPECT_THAT(e.what(), HasSubstr("lock 1, exclusive: the session it was held on ended"));
  }
  for (const auto& [what, call] : in_flight) {
    SCOPED_TRACE(what);
    EXPECT_THROW(call(), LockLostError);
  }
  EXPECT_THROW(store.PushMap(~uint64_t{0}, Bytes{7}, 42, version), LockLostError);
  EXPECT_THROW(store.CheckLocksHeld(), LockLostError);
  {
    PostgresKeystore other(config, "idx", index_id, INDEX);
    EXPECT_NO_THROW(other.AcquireLock(1, LockMode::kExclusive, milliseconds(0)));
  }
  lock.reset();
  works("after the lost lock went");
  store.DeleteIndex();
}

void RestartServer(const std::string& which) {
  const std::string script = RequiredServerEnv("VELQUIN_SERVICES_SCRIPT");
  const std::string command = "bash '" + script + "' restart " + which;
  if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
}

}  // namespace velquin_test
