// Reaches the aggregator's private flush and pending errors, so tests can run
// flush cycles one at a time (with the worker's interval set far away).
#pragma once

#include <mutex>
#include <vector>

#include "telemetry/telemetry_aggregator.h"

namespace velquin::internal {

class TelemetryAggregatorTestPeer {
 public:
  static void Flush(TelemetryAggregator& aggregator) { aggregator.Flush(); }

  static std::vector<ErrorEvent> PendingErrors(TelemetryAggregator& aggregator) {
    std::lock_guard<std::mutex> lock(aggregator.errors_mutex_);
    return aggregator.pending_errors_;
  }
};

// Delivery to `url` with a worker that never flushes by itself and short
// pauses between attempts.
inline TelemetryAggregator::Settings TestSettings(const std::string& url) {
  TelemetryAggregator::Settings settings;
  settings.url = url;
  settings.flush_interval = std::chrono::hours(1);
  settings.first_retry_pause = std::chrono::milliseconds(0);
  settings.second_retry_pause = std::chrono::milliseconds(0);
  return settings;
}

}  // namespace velquin::internal
