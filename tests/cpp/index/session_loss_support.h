// An index whose store sessions end under it (terminated backends, a server
// restart): shared by the suite that terminates sessions and the one that
// restarts the servers.
#pragma once

#include <functional>
#include <string>

#include "index/index_test_support.h"

namespace velquin_index_test {

// An index on `store` (its PostgreSQL sessions named `application`) holds
// items; `end(round)` ends sessions for each round up to `rounds`. In each
// round the same object fails at most `failures` calls in flight, then every
// upsert, query, get and count works, and every acknowledged item is found by a query and a get.
void ExpectIndexWorksAtItsNextCall(Store store, const std::string& application, int rounds,
                                   int failures, const std::function<void(int)>& end);

}  // namespace velquin_index_test
