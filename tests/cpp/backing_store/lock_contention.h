// Store locks seen from several holders: stores on connections of their own,
// threads and processes, on one index. Shared by the tests of every store that
// talks to a server; each open() makes a new store object of the same index.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "backing_store/keystore.h"

namespace velquin_test {

using StoreOpener =
    std::function<std::unique_ptr<velquin_encrypted_index::internal::backing_store::Keystore>()>;

// Shared holders coexist, every other pair of modes excludes; a wait that runs
// out throws the timeout text; a release lets the other holder in; other lock
// ids are independent.
void ExpectLocksExcludeAcrossStores(const StoreOpener& open);

// While an exclusive request waits behind a shared holder, a later shared
// request is refused; the exclusive one gets the lock once the holder leaves.
void ExpectExclusiveWaiterBlocksLaterShared(const StoreOpener& open);

// A holder process killed with SIGKILL releases its lock within
// [at_least, at_most] of its death.
void ExpectKilledHolderReleases(const StoreOpener& open, std::chrono::milliseconds at_least,
                                std::chrono::milliseconds at_most);

// A child forked while the parent holds a lock destroys its copies of the
// lock and the store at once, and leaves the parent's lock and connection as
// they were.
void ExpectForkedChildLeavesTheLockAlone(const StoreOpener& open);

}  // namespace velquin_test
