#include "foundation/thread_team.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace velquin {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A region was held up when its last thread came this much after the first
// and later than half what the first needed for its share.
constexpr int64_t kHeldUpNs = 1'000'000;
// After this long without a held-up region the team may grow again.
constexpr int64_t kCalmNs = 500'000'000;

// The largest team the calling thread's regions run now, and when one of its
// regions was last held up.
struct TeamBound {
  int most = INT_MAX;
  int64_t held_up_at = 0;
};
thread_local TeamBound bound;

}  // namespace

int ResolveThreadCount(int64_t cpu_threads) {
  if (cpu_threads == 0) return std::max(1, omp_get_max_threads());
  if (cpu_threads < 0) return 1;
  return static_cast<int>(std::min<int64_t>(cpu_threads, 1 << 16));
}

int TeamSize(uint64_t work, uint64_t grain) {
  if (omp_in_parallel()) return 1;
  if (bound.most != INT_MAX && NowNs() - bound.held_up_at > kCalmNs) {
    bound.most = bound.most >= INT_MAX / 2 ? INT_MAX : 2 * bound.most;
    bound.held_up_at = NowNs();
  }
  const int threads = std::min(omp_get_max_threads(), bound.most);
  const uint64_t most = static_cast<uint64_t>(std::max(1, threads));
  const uint64_t grains = work / std::max<uint64_t>(grain, 1);
  return static_cast<int>(std::clamp<uint64_t>(grains, 1, most));
}

TeamJoin::TeamJoin() : start_ns_(NowNs()) {}

TeamJoin::~TeamJoin() {
  const int team = team_.load(std::memory_order_relaxed);
  if (team <= 1 || omp_in_parallel()) return;
  const int64_t first = first_ns_.load(std::memory_order_relaxed);
  const int64_t straggle = last_ns_.load(std::memory_order_relaxed) - first;
  if (straggle > kHeldUpNs && 2 * straggle > first - start_ns_) {
    bound.most = std::max(1, team / 2);
    bound.held_up_at = NowNs();
  }
}

void TeamJoin::Arrive() {
  const int team = omp_get_num_threads();
  const int64_t now = NowNs();
  int64_t unset = 0;
  first_ns_.compare_exchange_strong(unset, now, std::memory_order_relaxed);
  if (arrived_.fetch_add(1) + 1 == team) {
    team_.store(team, std::memory_order_relaxed);
    last_ns_.store(now, std::memory_order_relaxed);
    arrived_.notify_all();
    return;
  }
  for (int seen = arrived_.load(); seen < team; seen = arrived_.load()) arrived_.wait(seen);
}

ThreadCountScope::ThreadCountScope(int threads) : restore_(omp_get_max_threads()) {
  omp_set_num_threads(std::max(1, threads));
}

ThreadCountScope::~ThreadCountScope() { omp_set_num_threads(restore_); }

}  // namespace velquin
