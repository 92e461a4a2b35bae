// Errors that quote the caller's own input (a filter operand, a regex
// pattern, a parser's view of a text) carry a second text for everything that
// leaves the process or lands in a log: it names the kind of failure and the
// field or position, never a value. what() stays the caller's text.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace velquin {

// The log-safe side of an error; see WithLogText.
class LogSafeText {
 public:
  virtual const char* log_text() const noexcept = 0;

 protected:
  ~LogSafeText() = default;
};

// `Base` (std::invalid_argument, std::runtime_error, ...) with a log-safe
// text beside its what(). Callers that catch `Base` see nothing new.
template <typename Base>
class WithLogText final : public Base, public LogSafeText {
 public:
  WithLogText(const std::string& caller_text, const std::string& log_text)
      : Base(caller_text), log_text_(log_text) {}
  const char* log_text() const noexcept override { return log_text_.what(); }

 private:
  std::runtime_error log_text_;  // copies without throwing, as exceptions must
};

// The text of `e` fit for logs, standard error and telemetry.
inline const char* LogTextOf(const std::exception& e) noexcept {
  if (const auto* safe = dynamic_cast<const LogSafeText*>(&e)) return safe->log_text();
  return e.what();
}

}  // namespace velquin
