// The compare-and-set of the counter map under contention: several stores on
// separate connections, one thread each, race load-increment-push loops on one
// index. Shared by the tests of every store that talks to a server.
#pragma once

#include <functional>
#include <memory>

#include "backing_store/keystore.h"

namespace velquin_test {

// open() makes a store of the same index on a connection of its own. Checks that
// the final version equals the number of successful pushes, that no two
// successes had the same expected version, and that no thread's counter was lost.
void ExpectCompareAndSetSerialises(
    const std::function<std::unique_ptr<velquin_encrypted_index::internal::backing_store::Keystore>()>&
        open,
    int threads, int successes_per_thread);

}  // namespace velquin_test
