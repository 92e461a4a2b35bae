// Logger: every log line of the library goes through one of these. A minimum
// level, the line format "[%Y-%m-%d %H:%M:%S][LEVEL] message", and one
// destination: the console (INFO/WARNING to stdout, ERROR/CRITICAL to stderr)
// or an append-mode log file flushed per line.
//
// Thread safety: log() and configure() may be called from any thread; each
// logger serialises its writes with its own mutex, so lines never interleave.
// fork() waits for the lines being written, so that a child never inherits a
// logger locked by a thread it does not have.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace velquin {

enum LogLevel : int32_t {
  INFO = 0,
  WARNING = 1,
  ERROR = 2,
  CRITICAL = 3,
};

class Logger {
 public:
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // The logger Python sees as Logger.instance().
  static Logger& instance();

  // Writes one line when `level` is at least the logger's level. Never throws
  // for write errors.
  void log(int level, const std::string& message);
  void info(const std::string& message) { log(INFO, message); }
  void warning(const std::string& message) { log(WARNING, message); }
  void error(const std::string& message) { log(ERROR, message); }
  void critical(const std::string& message) { log(CRITICAL, message); }
  void debug(const std::string&) {}  // there is no debug level

  // Sets the level ("info", "warning", "error", "critical") and the destination.
  // An unknown level throws std::invalid_argument and changes nothing. A file
  // that cannot be opened is reported on stderr and output stays on the console.
  void configure(const std::string& level, bool to_file,
                 std::optional<std::string> file_path = std::nullopt);

  // The client's reset of the fallback logger: level and destination only.
  void Reset(int level, bool to_file);

  int level() const { return level_.load(std::memory_order_relaxed); }

 private:
  friend struct LoggerRegistry;

  std::atomic<int32_t> level_{ERROR};
  bool to_file_ = false;  // guarded by mutex_
  std::ofstream file_;    // guarded by mutex_
  std::mutex mutex_;
};

// The fallback whenever no logger has been named.
Logger& DefaultLogger();

// Which logger the library layers use; set when an index is created or opened,
// read without a lock from any thread.
extern std::atomic<Logger*> current_logger;  // filter engine, assignment, get's vector conversion
extern std::atomic<Logger*> core_logger;     // core, crypto, stores, listing

Logger* CurrentLogger();
Logger* CoreLogger();

// "[2025-03-04 09:05:07][WARNING] message\n" for the given time.
std::string FormatLogLine(int level, const std::string& message, std::time_t when);

}  // namespace velquin
