// A PostgreSQL store whose session ends under it: shared by the test that
// terminates its backend and the one that restarts the server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velquin_test {

// The store (made on `conninfo` with application_name `application`, in
// `table`) fails the call in flight when `end_session` has ended its session,
// and works again at its next call, prepared statements included, for each
// kind of call in flight. A lock taken on the ended session is lost: its check
// and every call of the store (CheckLocksHeld too) fail with the lost-lock
// error while it lives, another holder may take it, and once it is destroyed
// the store works again.
void ExpectStoreOutlivesItsSession(const std::string& conninfo, const std::string& application,
                                   const std::string& table, uint64_t index_id,
                                   const std::function<void()>& end_session);

// Restarts the test server of scripts/services.sh (`postgres` or `redis`),
// through the script the services' env file names; throws when it fails.
void RestartServer(const std::string& which);

}  // namespace velquin_test
