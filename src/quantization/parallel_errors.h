// Carries the first exception thrown inside an OpenMP region out of it: an
// exception must not leave a parallel region, so each iteration runs through
// Run() and the caller rethrows after the region.
#pragma once

#include <exception>
#include <mutex>

namespace velquin_encrypted_index::quantization_internal {

class ParallelErrors {
 public:
  template <typename Body>
  void Run(Body&& body) noexcept {
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_) first_ = std::current_exception();
    }
  }

  void RethrowFirst() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace velquin_encrypted_index::quantization_internal
