// Settings of the test servers, read from the environment that
// scripts/services.sh writes. A missing setting fails the test when CI=true and
// skips it otherwise.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velquin_test {

bool InCi();
std::optional<std::string> ServerEnv(const char* name);
// The value, or throws std::runtime_error naming the variable (for factories,
// which cannot skip).
std::string RequiredServerEnv(const char* name);
// A random suffix for table and index names, so parallel runs never meet.
std::string UniqueSuffix();

}  // namespace velquin_test

// Declares `std::string out` holding the variable, or fails (CI) / skips the test.
#define VELQUIN_SERVER_ENV(out, name)                                  \
  std::string out;                                                     \
  if (auto value_of_##out = ::velquin_test::ServerEnv(name)) {         \
    out = *value_of_##out;                                             \
  } else if (::velquin_test::InCi()) {                                 \
    FAIL() << name << " is not set; start scripts/services.sh (CI=true)"; \
  } else {                                                             \
    GTEST_SKIP() << name << " is not set; start scripts/services.sh";  \
  }
