// How many OpenMP threads a parallel region of an index call runs on. An index
// call makes its index's thread count the count of the thread that calls (any
// thread: web servers and pools call from many), and each region asks for no
// more threads than its work has grains, so that small work stays on the
// calling thread and wakes no worker. Idle workers spin for milliseconds after
// a region before they sleep, and a region ends only when every thread of its
// team has come: on cores that other processes share, a team member held off
// its core holds up the whole region. So the threads of a region that are done
// sleep rather than spin (TeamJoin), and a calling thread whose regions were
// held up that way runs smaller teams for a while.
#pragma once

#include <atomic>
#include <cstdint>

namespace velquin {

// The thread count of an index: `cpu_threads`; when it is 0, the calling
// thread's OpenMP setting as it stands (OMP_NUM_THREADS, or every core the
// process may run on); 1 below that.
int ResolveThreadCount(int64_t cpu_threads);

// The team of a region over `work` units of which each thread should have at
// least `grain`: from 1 (run it on the calling thread) up to the calling
// thread's count, less while its recent regions were held up by team members
// kept off their cores. Inside a parallel region it is 1 (nested regions run
// serial).
int TeamSize(uint64_t work, uint64_t grain);

// Waiting that yields for one parallel region: a thread that has done its
// share sleeps until the whole team has, rather than spinning in the region's
// closing barrier, so that a team member that another process keeps off its
// core finds the cores of those waiting; how long the last one came after the
// first bounds the teams of the calling thread's next regions. Made before
// the region on the thread that starts it; inside: an `omp for nowait` loop
// (or the thread's share), then Arrive() once on every thread of the team.
class TeamJoin {
 public:
  TeamJoin();
  TeamJoin(const TeamJoin&) = delete;
  TeamJoin& operator=(const TeamJoin&) = delete;
  ~TeamJoin();

  void Arrive();

 private:
  const int64_t start_ns_;
  std::atomic<int> arrived_{0};
  std::atomic<int> team_{1};
  std::atomic<int64_t> first_ns_{0};
  std::atomic<int64_t> last_ns_{0};
};

// Makes `threads` the calling thread's OpenMP thread count while it lives:
// the regions of the call and the BLAS calls, which follow that count, then
// use it whichever thread calls. The caller's own count comes back after.
class ThreadCountScope {
 public:
  explicit ThreadCountScope(int threads);
  ThreadCountScope(const ThreadCountScope&) = delete;
  ThreadCountScope& operator=(const ThreadCountScope&) = delete;
  ~ThreadCountScope();

 private:
  const int restore_;
};

}  // namespace velquin
