// The test servers of scripts/services.sh, read from the environment it writes
// (source /tmp/velquin-services/env). A test whose server is not configured
// fails when CI=true, where the servers must be running, and is skipped
// otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/db_config.h"

namespace velquin_test {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The variable's value; nothing when it is unset or empty.
inline std::optional<std::string> ServerEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// "host:<VELQUIN_REDIS_HOST>,port:<VELQUIN_REDIS_PORT>,db:0", the plain server.
inline std::optional<std::string> RedisConnectionString() {
  auto host = ServerEnv("VELQUIN_REDIS_HOST");
  auto port = ServerEnv("VELQUIN_REDIS_PORT");
  if (!host || !port) return std::nullopt;
  return "host:" + *host + ",port:" + *port + ",db:0";
}

// A location on each server with the given table; nothing when the server is
// not configured.
inline std::optional<velquin::DBConfig> PostgresLocation(const std::string& table) {
  auto conninfo = ServerEnv("VELQUIN_PG_CONN");
  if (!conninfo) return std::nullopt;
  return velquin::DBConfig(velquin::POSTGRES, table, *conninfo);
}

inline std::optional<velquin::DBConfig> RedisLocation(const std::string& table) {
  auto connection = RedisConnectionString();
  if (!connection) return std::nullopt;
  return velquin::DBConfig(velquin::REDIS, table, *connection);
}

}  // namespace velquin_test

// Ends the current test: fails it with ci_message when CI=true, skips it with
// skip_message otherwise. Either message may be a chain of `<<` operands.
#define VELQUIN_FAIL_IN_CI_ELSE_SKIP(ci_message, skip_message) \
  do {                                                         \
    if (::velquin_test::InCi()) FAIL() << ci_message;          \
    GTEST_SKIP() << skip_message;                              \
  } while (0)

// Ends the current test unless `configured`, naming `what` as "not configured".
#define VELQUIN_REQUIRE_CONFIGURED(configured, what)                                  \
  do {                                                                                \
    if (!(configured)) {                                                              \
      VELQUIN_FAIL_IN_CI_ELSE_SKIP(what << " is not configured (CI=true)",            \
                                   what << " is not configured; source "              \
                                           "/tmp/velquin-services/env");              \
    }                                                                                 \
  } while (0)
