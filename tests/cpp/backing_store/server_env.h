// Settings of the test servers for the store tests, on top of test_servers.h:
// a missing setting fails the test when CI=true and skips it otherwise.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_servers.h"

namespace velquin_test {

// The value, or throws std::runtime_error naming the variable (for factories,
// which cannot skip).
std::string RequiredServerEnv(const char* name);
// A random suffix for table and index names, so parallel runs never meet.
std::string UniqueSuffix();

}  // namespace velquin_test

// Declares `std::string out` holding the variable, or fails (CI) / skips the test.
#define VELQUIN_SERVER_ENV(out, name)                               \
  std::string out;                                                  \
  if (auto value_of_##out = ::velquin_test::ServerEnv(name)) {      \
    out = *value_of_##out;                                          \
  } else {                                                          \
    VELQUIN_FAIL_IN_CI_ELSE_SKIP(                                   \
        name << " is not set; start scripts/services.sh (CI=true)", \
        name << " is not set; start scripts/services.sh");          \
  }
