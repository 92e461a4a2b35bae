// Fixtures shared by the core tests: index parameters for each location and a
// logger whose lines a test can read back. The test servers: test_servers.h.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "core/index_params.h"
#include "foundation/db_config.h"
#include "foundation/logger.h"

namespace velquin_test {

using velquin::DBConfig;

struct Key32 {
  uint8_t bytes[32];
};

// A key whose byte i is seed + i.
inline Key32 TestKey(uint8_t seed = 0) {
  Key32 key{};
  for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(seed + i);
  return key;
}

// A name no other test run uses, so shared servers never mix runs.
inline std::string UniqueName(const std::string& prefix) {
  static std::mt19937_64 generator(std::random_device{}());
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(generator() % 1000000000);
}

// cpu_threads 0 leaves the OpenMP thread count alone, so the parallel paths run
// on every thread the suite has.
inline velquin_encrypted_index::IndexParams ParamsFor(const std::string& name, const Key32& key,
                                                      const DBConfig& index_location,
                                                      const DBConfig& config_location,
                                                      const DBConfig& items_location,
                                                      uint64_t payload_size = 16,
                                                      int32_t vocab_size = 1,
                                                      std::optional<uint64_t> cache = {}) {
  velquin_encrypted_index::IndexParams params(name, key.bytes, index_location, config_location,
                                              items_location, DBConfig(), 0, false, cache);
  params.tree_depth = 32;
  params.vocab_size = vocab_size;
  params.payload_size = payload_size;
  return params;
}

inline DBConfig Memory() { return DBConfig(velquin::MEMORY); }

inline velquin_encrypted_index::IndexParams MemoryParams(const std::string& name,
                                                         const Key32& key = TestKey(),
                                                         uint64_t payload_size = 16,
                                                         int32_t vocab_size = 1,
                                                         std::optional<uint64_t> cache = {}) {
  return ParamsFor(name, key, Memory(), Memory(), Memory(), payload_size, vocab_size, cache);
}

// Captures standard output (the cache's "Token not found" lines) for its
// lifetime, so a test that ends early still gives it back; the failures that
// gtest wrote there meanwhile are shown again.
class QuietStdout {
 public:
  QuietStdout() { testing::internal::CaptureStdout(); }
  ~QuietStdout() {
    const std::string captured = testing::internal::GetCapturedStdout();
    if (testing::Test::HasFailure()) std::cout << captured << std::flush;
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

// A logger writing to its own file at level INFO; Text() reads it back.
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/velquin-core-log-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
    logger_.configure("info", true, path_);
  }
  // The core keeps the last logger it was given in a global; a later test must
  // not log through this one once it is gone.
  ~LogCapture() {
    for (std::atomic<velquin::Logger*>* global : {&velquin::core_logger, &velquin::current_logger}) {
      velquin::Logger* mine = &logger_;
      global->compare_exchange_strong(mine, nullptr);
    }
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  velquin::Logger* logger() { return &logger_; }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
  size_t CountOf(const std::string& needle) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  velquin::Logger logger_;
};

}  // namespace velquin_test
