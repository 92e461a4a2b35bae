#include "foundation/logger.h"

#include <pthread.h>

#include <ctime>
#include <iostream>
#include <stdexcept>
#include <unordered_set>

namespace velquin {

std::atomic<Logger*> current_logger{nullptr};
std::atomic<Logger*> core_logger{nullptr};

namespace {

const char* LevelName(int level) {
  switch (level) {
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Every live logger. fork() takes all their mutexes first and both processes
// release them after, so a line another thread was writing is finished in the
// parent and no child starts with a logger it could never lock.
struct LoggerRegistry {
  std::mutex mutex;
  std::unordered_set<Logger*> loggers;

  // Never destroyed: loggers with static storage outlive every other static.
  static LoggerRegistry& Get() {
    static LoggerRegistry* registry = new LoggerRegistry();
    return *registry;
  }
  static void LockAll() {
    LoggerRegistry& registry = Get();
    registry.mutex.lock();
    for (Logger* logger : registry.loggers) logger->mutex_.lock();
  }
  static void UnlockAll() {
    LoggerRegistry& registry = Get();
    for (Logger* logger : registry.loggers) logger->mutex_.unlock();
    registry.mutex.unlock();
  }
};

Logger::Logger() {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    pthread_atfork(LoggerRegistry::LockAll, LoggerRegistry::UnlockAll, LoggerRegistry::UnlockAll);
  });
  LoggerRegistry& registry = LoggerRegistry::Get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.loggers.insert(this);
}

Logger::~Logger() {
  LoggerRegistry& registry = LoggerRegistry::Get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.loggers.erase(this);
}

std::string FormatLogLine(int level, const std::string& message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);  // the shared localtime() buffer is not thread-safe
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 40);
  line += '[';
  line.append(stamp, n);
  line += "][";
  line += LevelName(level);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

Logger& DefaultLogger() {
  static Logger logger;
  return logger;
}

Logger* CurrentLogger() {
  Logger* logger = current_logger.load(std::memory_order_acquire);
  return logger ? logger : &DefaultLogger();
}

Logger* CoreLogger() {
  Logger* logger = core_logger.load(std::memory_order_acquire);
  return logger ? logger : &DefaultLogger();
}

void Logger::log(int level, const std::string& message) {
  if (level < level_.load(std::memory_order_relaxed)) return;
  try {
    const std::string line = FormatLogLine(level, message, std::time(nullptr));
    std::lock_guard<std::mutex> lock(mutex_);
    if (to_file_ && file_.is_open()) {
      file_ << line;
      file_.flush();
      file_.clear();  // a failed write must not silence later lines
    } else {
      std::ostream& out = level < ERROR ? std::cout : std::cerr;
      out << line;
      out.flush();
      out.clear();
    }
  } catch (...) {
    // Logging never fails the caller.
  }
}

void Logger::configure(const std::string& level, bool to_file,
                       std::optional<std::string> file_path) {
  int32_t new_level;
  if (level == "info") {
    new_level = INFO;
  } else if (level == "warning") {
    new_level = WARNING;
  } else if (level == "error") {
    new_level = ERROR;
  } else if (level == "critical") {
    new_level = CRITICAL;
  } else {
    throw std::invalid_argument("Invalid log level: " + level);
  }
  const std::string path = file_path ? *file_path : std::string("velquin_client.log");

  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(new_level, std::memory_order_relaxed);
  to_file_ = to_file;
  if (!to_file) return;  // an open file stays open but receives no lines
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(path, std::ios::out | std::ios::app);
  if (!file_.is_open()) {
    std::cerr << "[Logger] Failed to open log file: " << path << "\n";
    std::cerr.flush();
    to_file_ = false;
  }
}

void Logger::Reset(int level, bool to_file) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(level, std::memory_order_relaxed);
  to_file_ = to_file;
}

}  // namespace velquin
