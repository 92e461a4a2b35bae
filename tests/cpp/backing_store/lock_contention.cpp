/*
 * These checks prove store locks against a second holder, which is another store object, a thread
 * or a forked process. Each check opens its stores through the function it is given, takes lock id
 * 1 on one of them and probes from another with Free, which does not wait. A lock lives as long as
 * the pointer AcquireLock returned, so resetting that pointer is the release, and the order of
 * resets is part of what is tested. A forked child ends by _exit or SIGKILL and so does not run on
 * into the test runner.
 */
#include "backing_store/lock_contention.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "backing_store/error_of.h"

namespace velquin_test {

using velquin_encrypted_index::internal::backing_store::Keystore;
using velquin_encrypted_index::internal::backing_store::LockMode;
using velquin_encrypted_index::internal::backing_store::StoreLock;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr uint32_t kLock = 1;

const char* Name(LockMode mode) { return mode == LockMode::kShared ? "shared" : "exclusive"; }

// Whether `store` can take the lock at once.
bool Free(Keystore& store, LockMode mode, uint32_t lock_id = kLock) {
  try {
    // The returned lock is a temporary that dies at the end of this statement, so a successful
    // probe leaves nothing held for the next step.
    store.AcquireLock(lock_id, mode, milliseconds(0));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Waits up to `limit` for the child to end; kills it when it does not.
bool Reaped(pid_t child, milliseconds limit, int* status) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // With WNOHANG waitpid answers 0 while the child still runs, so the loop polls every 20 ms
    // instead of blocking past the limit.
    if (waitpid(child, status, WNOHANG) == child) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  kill(child, SIGKILL);
  // This wait may block because SIGKILL cannot be ignored; it collects the child, so no zombie
  // stays behind.
  waitpid(child, status, 0);
  return false;
}

}  // namespace

void ExpectLocksExcludeAcrossStores(const StoreOpener& open) {
  auto a = open();
  auto b = open();
  struct Case {
    LockMode held, asked;
    bool excluded;
  };
  const Case cases[] = {
      {LockMode::kShared, LockMode::kShared, false},
      {LockMode::kShared, LockMode::kExclusive, true},
      {LockMode::kExclusive, LockMode::kShared, true},
      {LockMode::kExclusive, LockMode::kExclusive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.held)) + " held, " + Name(c.asked) + " asked");
    auto held = a->AcquireLock(kLock, c.held, milliseconds(0));
    const auto begin = Clock::now();
    const std::string error =
        ErrorOf([&] { b->AcquireLock(kLock, c.asked, milliseconds(200)); });
    if (c.excluded) {
      EXPECT_EQ(error, std::string("Timed out after 0.2 s waiting for another holder of the "
                                   "index (lock 1, ") +
                           Name(c.asked) + ")");
      // The clock started before the request, so a store that gave up without using its whole 200
      // ms is caught here.
      EXPECT_GE(Clock::now() - begin, milliseconds(200));
    } else {
      EXPECT_EQ(error, "(no exception)");
    }
    // Other lock ids of the index are apart.
    EXPECT_TRUE(Free(*b, LockMode::kExclusive, kLock + 1));
    held.reset();
    EXPECT_TRUE(Free(*b, c.asked)) << "still held after the release";
  }

  // A holder that waits gets the lock once the other one leaves.
  auto held = a->AcquireLock(kLock, LockMode::kExclusive, milliseconds(0));
  // The waiter's lock is a temporary as well, released before get() returns. Until then this
  // thread must leave `b` to the waiter.
  auto waiter = std::async(std::launch::async, [&] {
    return b->AcquireLock(kLock, LockMode::kExclusive, milliseconds(10000)) != nullptr;
  });
  std::this_thread::sleep_for(milliseconds(300));
  // A zero wait only asks for the state: timeout means that the request is still blocked after 300
  // ms.
  EXPECT_EQ(waiter.wait_for(milliseconds(0)), std::future_status::timeout);
  const auto released = Clock::now();
  held.reset();
  EXPECT_TRUE(waiter.get());
  EXPECT_LT(Clock::now() - released, milliseconds(2000));
}

void ExpectExclusiveWaiterBlocksLaterShared(const StoreOpener& open) {
  auto reader = open();
  auto trainer = open();
  auto writer = open();
  auto shared = reader->AcquireLock(kLock, LockMode::kShared, milliseconds(0));
  ASSERT_TRUE(Free(*writer, LockMode::kShared)) << "shared holders coexist";

  // Declared before the future, so on an early return the future's destructor joins the thread
  // before this pointer, which the thread writes, is destroyed.
  std::unique_ptr<StoreLock> exclusive;
  auto waiting = std::async(std::launch::async, [&] {
    exclusive = trainer->AcquireLock(kLock, LockMode::kExclusive, milliseconds(10000));
  });
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  // A stream of shared requests would starve the waiter; they stand back.
  EXPECT_FALSE(Free(*writer, LockMode::kShared)) << "a shared request overtook the waiter";

  shared.reset();
  waiting.get();
  ASSERT_NE(exclusive, nullptr);
  EXPECT_FALSE(Free(*writer, LockMode::kShared));
  exclusive.reset();
  EXPECT_TRUE(Free(*writer, LockMode::kShared));
}

void ExpectKilledHolderReleases(const StoreOpener& open, milliseconds at_least,
                                milliseconds at_most) {
  auto survivor = open();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each side closes the end it does not use. With the parent's write end closed, its read
    // returns 0 instead of hanging when the child dies without a word.
    close(ready[0]);
    char status = 'f';
    try {
      auto store = open();
      auto lock = store->AcquireLock(kLock, LockMode::kExclusive, milliseconds(5000));
      status = 'l';
      [[maybe_unused]] ssize_t written = write(ready[1], &status, 1);
      for (;;) pause();
    } catch (...) {
    }
    [[maybe_unused]] ssize_t written = write(ready[1], &status, 1);
    // _exit skips the destructors and exit handlers inherited from the parent, such as that of the
    // copied `survivor`.
    _exit(1);
  }
  close(ready[1]);
  char status = 0;
  const bool told = read(ready[0], &status, 1) == 1;
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const auto death = Clock::now();
  ASSERT_TRUE(told && status == 'l') << "the child did not take the lock";

  // Probing goes on for 2 s past the bound, so a late release fails with its measured time; with
  // at_most 3000 ms the loop gives up after 5000 ms.
  const auto deadline = death + at_most + milliseconds(2000);
  bool free = false;
  while (!free && Clock::now() < deadline) {
    free = Free(*survivor, LockMode::kExclusive);
    if (!free) std::this_thread::sleep_for(milliseconds(100));
  }
  const auto released = Clock::now() - death;
  ASSERT_TRUE(free) << "the killed holder's lock stayed";
  EXPECT_GE(released, at_least);
  EXPECT_LE(released, at_most);
}

void ExpectForkedChildLeavesTheLockAlone(const StoreOpener& open) {
  auto holder = open();
  auto other = open();
  auto lock = holder->AcquireLock(kLock, LockMode::kExclusive, milliseconds(0));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    lock.reset();
    holder.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(Reaped(child, milliseconds(10000), &status)) << "the child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_FALSE(Free(*other, LockMode::kShared)) << "the child released the parent's lock";
  EXPECT_NO_THROW(holder->GetNumItems()) << "the child spoilt the parent's connection";
  lock.reset();
  EXPECT_TRUE(Free(*other, LockMode::kExclusive));
}

}  // namespace velquin_test
