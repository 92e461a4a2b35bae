/*
 * Keeps one process-wide map from object address to the id of the process that recorded it,
 * guarded by a mutex. RecordOwner fills it, RequireOwnedHere compares the stored id with getpid(),
 * and ReleaseOwner takes the entry out before the object is deleted. A forked child inherits the
 * map with its parent's ids, which is how inherited objects are told from its own.
 */
#include "python/process_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace velquin::python {

namespace {

struct Owners {
  std::mutex mutex;
  std::unordered_map<const void*, pid_t> by_object;
};

// Never destroyed: deleters may still run while the process exits.
Owners& TheOwners() {
  static Owners* owners = new Owners();
  return *owners;
}

// Held across fork(), so that the child never inherits it locked by a thread
// it does not have.
void LockBeforeFork() { TheOwners().mutex.lock(); }
void UnlockAfterFork() { TheOwners().mutex.unlock(); }

void InstallForkHandlers() {
  static std::once_flag once;
  // The unlock handler is given twice because parent and child each hold their own locked copy of
  // the mutex after fork().
  std::call_once(once, [] { pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork); });
}

}  // namespace

void RecordOwner(const void* object) {
  InstallForkHandlers();
  Owners& owners = TheOwners();
  std::lock_guard<std::mutex> lock(owners.mutex);
  // Assignment rather than insertion, so an entry left at a reused address takes the new owner.
  owners.by_object[object] = getpid();
}

bool ReleaseOwner(const void* object) {
  Owners& owners = TheOwners();
  std::lock_guard<std::mutex> lock(owners.mutex);
  const auto found = owners.by_object.find(object);
  if (found == owners.by_object.end()) return true;
  const bool here = found->second == getpid();
  owners.by_object.erase(found);
  return here;
}

void RequireOwnedHere(const void* object, const char* kind) {
  pid_t owner = 0;
  {
    Owners& owners = TheOwners();
    std::lock_guard<std::mutex> lock(owners.mutex);
    const auto found = owners.by_object.find(object);
    if (found == owners.by_object.end()) return;
    owner = found->second;
  }
  if (owner == getpid()) return;
  throw std::runtime_error(
      std::string("This ") + kind + " was made by process " + std::to_string(owner) +
      ", not by this one: a process started with fork() cannot use the objects it inherited "
      "from its parent. Make a new Client (and load the index again) in this process, or start "
      "processes with the \"spawn\" method: multiprocessing.set_start_method(\"spawn\").");
}

}  // namespace velquin::python
