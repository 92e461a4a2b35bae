// One diagnostic line on standard error, written with a single call so that
// lines from different threads do not interleave, and flushed at once.
#pragma once

#include <cstdio>
#include <string>

namespace velquin::internal {

inline void WriteStderrLine(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velquin::internal
