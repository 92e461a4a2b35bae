// The lines the stores log while `fn` runs, at every level: the fallback logger
// is opened to INFO for the call and put back to ERROR afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/logger.h"

namespace velquin_test {

template <typename Fn>
std::string LoggedLines(Fn&& fn) {
  struct Restore {
    ~Restore() { velquin::DefaultLogger().Reset(velquin::ERROR, false); }
  } restore;
  velquin::DefaultLogger().configure("info", false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    throw;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  return testing::internal::GetCapturedStdout() + err;
}

}  // namespace velquin_test
