// The text of the exception a call throws, for tests that pin refusal texts.
#pragma once

#include <exception>
#include <string>

namespace velquin_test {

// What `fn` throws, or "(no exception)" when it returns.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace velquin_test
