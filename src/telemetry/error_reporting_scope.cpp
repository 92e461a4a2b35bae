#include "telemetry/error_reporting_scope.h"

#include <string>

#include "foundation/log_safe_error.h"
#include "telemetry/stderr_line.h"

namespace velquin::internal {

namespace {

// Per thread, shared by every guarded operation: one failure gives one error
// event however many scopes it passes through.
thread_local int32_t call_depth = 0;
thread_local bool error_reported = false;

}  // namespace

ErrorReportingScope::ErrorReportingScope(const char* scope_name, TelemetryAggregator* telemetry)
    : scope_name_(scope_name), telemetry_(telemetry), previous_depth_(call_depth) {
  call_depth = previous_depth_ + 1;
}

ErrorReportingScope::~ErrorReportingScope() {
  call_depth = previous_depth_;
  if (previous_depth_ == 0) error_reported = false;
}

int32_t ErrorReportingScope::CallDepth() { return call_depth; }

bool ErrorReportingScope::ErrorReported() { return error_reported; }

void ErrorReportingScope::ReportException(const std::exception& e) noexcept {
  try {
    // What leaves the process names the failure, never the caller's values.
    Report(std::string("Exception in ") + scope_name_ + ": " + LogTextOf(e));
  } catch (...) {
    // Out of memory while reporting: the original failure still goes on.
  }
}

void ErrorReportingScope::ReportUnknownException() noexcept {
  try {
    Report(std::string("Unknown exception in ") + scope_name_);
  } catch (...) {
  }
}

void ErrorReportingScope::Report(const std::string& text) {
  if (telemetry_ != nullptr && !error_reported) {
    error_reported = true;
    telemetry_->RecordError(text);
  }
  WriteStderrLine("[ERROR] " + text);
}

}  // namespace velquin::internal
