/*
 * Turns a missing server setting into an exception and draws decimal suffixes of at most twelve
 * digits from a freshly seeded generator.
 */
#include "backing_store/server_env.h"

#include <random>
#include <stdexcept>

namespace velquin_test {

std::string RequiredServerEnv(const char* name) {
  auto value = ServerEnv(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set");
  return *value;
}

std::string UniqueSuffix() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t{rd()} << 32) ^ rd());
  return std::to_string(gen() % 1000000000000ULL);
}

}  // namespace velquin_test
