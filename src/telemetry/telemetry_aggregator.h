// TelemetryAggregator: counts items per operation type and collects error
// reports, and a worker thread posts them as JSON events to the telemetry
// endpoint every 10 seconds, with retries. One aggregator per Client, shared
// through std::shared_ptr with every index the client opens.
//
// Thread safety: RecordEventCount and RecordError may be called from any
// thread at any time; they hold one short-lived mutex and never wait for the
// network. Delivery problems are printed to stderr and never reach the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velquin::internal {

enum class TelemetryEventType : int32_t {
  Get = 0,
  Upsert = 1,
  Query = 2,
  Delete = 3,
};

// One pending error report.
struct ErrorEvent {
  std::string message;
  int64_t time = 0;  // seconds since the Unix epoch, when recorded
};

// Counts are 32-bit on the wire; larger amounts are sent as the largest one.
inline int32_t SaturatedCount(uint64_t amount) {
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(amount > kMax ? kMax : amount);
}

// The query count is queries x top_k; it saturates instead of wrapping.
inline int32_t SaturatedCountProduct(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  if (a != 0 && b > kMax / a) return static_cast<int32_t>(kMax);
  return SaturatedCount(a * b);
}

// A version-4 UUID text, 36 lowercase characters, from the process-wide
// generator (seeded once from /dev/urandom; draws are serialised).
std::string GenerateUuid();

// libcurl write callback: drops the response body, reports it all consumed.
size_t DiscardResponseBody(char* data, size_t size, size_t count, void* user);

// The HTTP client library's process-wide initialisation, done once and never
// torn down while an aggregator is alive. Every aggregator runs it before
// making its handle; calling it again does nothing.
void InitialiseHttpLibrary();

class TelemetryAggregator {
 public:
  // How and where the aggregator delivers. The shipped module always uses
  // the build's settings; tests point it at a local receiver.
  struct Settings {
    std::string url;      // full URL of the events endpoint
    std::string ca_file;  // empty: the first system CA bundle that opens
    std::chrono::milliseconds flush_interval{10000};
    std::chrono::milliseconds first_retry_pause{1000};
    std::chrono::milliseconds second_retry_pause{2000};
    bool https_only = false;  // a build that requires HTTPS requires it always
  };

  // The build's settings: its endpoint URL with "/v1/telemetry/events".
  static Settings BuildSettings();

  // Makes the HTTP handle and starts the worker. Throws std::runtime_error
  // "[Telemetry] Failed to initialize curl handle" when no handle can be made.
  explicit TelemetryAggregator(const std::string& api_key);
  // For tests: the same with other delivery settings.
  TelemetryAggregator(const std::string& api_key, Settings settings);

  TelemetryAggregator(const TelemetryAggregator&) = delete;
  TelemetryAggregator& operator=(const TelemetryAggregator&) = delete;
  TelemetryAggregator(TelemetryAggregator&&) = delete;
  TelemetryAggregator& operator=(TelemetryAggregator&&) = delete;

  // Stops and joins the worker, then flushes once more on this thread; that
  // flush may wait for the HTTP attempts. In a child made by fork(), where the
  // worker does not run and the handle's connections are the parent's, it
  // waits for nothing and sends nothing: the child's counts are dropped.
  ~TelemetryAggregator();

  // Adds `amount` (ignored below 1) to the count of `type`; sums saturate.
  void RecordEventCount(TelemetryEventType type, int32_t amount);

  // Queues an error report (ignored when empty); at most 128 wait, a new one
  // beyond that pushes out the oldest.
  void RecordError(const std::string& message);

 private:
  friend class TelemetryAggregatorTestPeer;
  struct EventList;  // JSON events; defined beside the serialiser

  void WorkerLoop();
  // One cycle of gathering and posting; the worker's and the destructor's.
  void Flush();
  // Up to three attempts; true when accepted or when there is nothing to send.
  bool SendEvents(const EventList& events);

  std::string api_key_;
  Settings settings_;
  pid_t owner_pid_;  // the process that made the aggregator and runs its worker
  std::atomic<bool> stop_{false};
  std::thread worker_;
  // Held by pointer so that a forked child can leave it undestroyed: the
  // worker's wait there would block its destruction in the child for ever.
  std::unique_ptr<std::condition_variable> wake_;
  std::mutex wake_mutex_;
  std::mutex counts_mutex_;
  std::unordered_map<int32_t, int32_t> event_counts_;
  std::mutex errors_mutex_;
  std::vector<ErrorEvent> pending_errors_;
  std::mutex retry_mutex_;
  std::unique_ptr<EventList> retry_queue_;
  void* curl_ = nullptr;  // CURL* easy handle
  std::mutex curl_mutex_;
};

}  // namespace velquin::internal
