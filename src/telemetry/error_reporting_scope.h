// ErrorReportingScope: the guard around the body of every public Client and
// EncryptedIndex operation. A failure leaving the body is printed to stderr
// as "[ERROR] Exception in <Op>: <text>" by every scope it passes, reported
// to telemetry once per outermost call on the thread, and rethrown unchanged.
// <text> is the error's log text (foundation/log_safe_error.h) when it has
// one, so that a filter operand it quotes for the caller stays in process.
//
//   ErrorReportingScope scope("Upsert", telemetry_.get());
//   try { ...body... }
//   catch (const std::exception& e) { scope.ReportException(e); throw; }
//   catch (...) { scope.ReportUnknownException(); throw; }
//
// or, equivalently, RunGuarded("Upsert", telemetry_.get(), [&] { ...body... }).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "telemetry/telemetry_aggregator.h"

namespace velquin::internal {

class ErrorReportingScope {
 public:
  // `scope_name` must outlive the scope (a literal); `telemetry` may be null,
  // and then failures are printed but recorded nowhere.
  ErrorReportingScope(const char* scope_name, TelemetryAggregator* telemetry);
  ~ErrorReportingScope();

  ErrorReportingScope(const ErrorReportingScope&) = delete;
  ErrorReportingScope& operator=(const ErrorReportingScope&) = delete;

  // Called from the catch clause before rethrowing; never throw.
  void ReportException(const std::exception& e) noexcept;
  void ReportUnknownException() noexcept;

  // This thread's guarded calls now running, and whether the outermost one
  // has already reported a failure.
  static int32_t CallDepth();
  static bool ErrorReported();

 private:
  void Report(const std::string& text);

  const char* scope_name_;
  TelemetryAggregator* telemetry_;
  int32_t previous_depth_;
};

// Runs `body` inside a scope named `scope_name` and returns what it returns;
// a failure is reported and rethrown as the very same exception.
template <typename Body>
decltype(auto) RunGuarded(const char* scope_name, TelemetryAggregator* telemetry, Body&& body) {
  ErrorReportingScope scope(scope_name, telemetry);
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    scope.ReportException(e);
    throw;
  } catch (...) {
    scope.ReportUnknownException();
    throw;
  }
}

}  // namespace velquin::internal
