// The interpreter lock around calls that may wait: index operations (each
// takes the index's own mutex, which another thread may hold for a whole
// query or training) and the destruction of clients and indexes (the final
// telemetry flush over HTTP, the core's last counter-map push).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "python/process_guard.h"

namespace velquin::python {

// Takes the interpreter lock back. A thread other than the main one that
// gets here while the interpreter shuts down sleeps until the process ends:
// taking the lock then would end the thread by unwinding through frames that
// still hold Python objects.
inline void ReacquireGil(PyThreadState* state, bool main_thread) {
  if (!main_thread && _Py_IsFinalizing()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  PyEval_RestoreThread(state);
}

// Runs `call`, which must not touch Python, with the interpreter lock
// released; its result or exception is handed on once the lock is back.
template <typename Call>
auto WithoutGil(Call&& call) {
  using Result = decltype(std::forward<Call>(call)());
  const bool main_thread = _PyOS_IsMainThread();
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      std::forward<Call>(call)();
    } catch (...) {
      failure = std::current_exception();
    }
    ReacquireGil(state, main_thread);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(std::forward<Call>(call)());
    } catch (...) {
      failure = std::current_exception();
    }
    ReacquireGil(state, main_thread);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Deletes with the interpreter lock released while the interpreter runs;
// while it shuts down, or on a thread without the lock, deletes directly. A
// copy inherited through fork() is left alone (see process_guard.h).
template <typename T>
struct ReleasingDeleter {
  void operator()(T* object) const noexcept {
    if (object == nullptr) return;
    if (!ReleaseOwner(object)) return;
    if (Py_IsInitialized() && !_Py_IsFinalizing() && PyGILState_Check()) {
      const bool main_thread = _PyOS_IsMainThread();
      PyThreadState* state = PyEval_SaveThread();
      delete object;
      ReacquireGil(state, main_thread);
    } else {
      delete object;
    }
  }
};

// Hands an object to Python with the deleter above, recorded as this
// process's.
template <typename T>
std::shared_ptr<T> PythonOwned(std::unique_ptr<T> object) {
  RecordOwner(object.get());
  return std::shared_ptr<T>(object.release(), ReleasingDeleter<T>());
}

}  // namespace velquin::python
