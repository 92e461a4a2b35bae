// DBConfig: one backing-store location (memory, PostgreSQL or Redis) with its
// optional table name and connection string. A plain value; each store checks
// what it needs when it is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velquin {

enum Location : int32_t {
  REDIS = 0,
  MEMORY = 1,
  POSTGRES = 2,
  NONE = 4,
};

struct DBConfig {
  int32_t location_ = NONE;
  std::optional<std::string> table_name_;
  std::optional<std::string> connection_string_;

  DBConfig() = default;
  DBConfig(Location location, std::optional<std::string> table_name = std::nullopt,
           std::optional<std::string> connection_string = std::nullopt)
      : location_(location),
        table_name_(std::move(table_name)),
        connection_string_(std::move(connection_string)) {}
};

}  // namespace velquin
