// DBConfig: one backing-store location (memory, PostgreSQL or Redis) with its
// optional table name and connection string. A plain value; each store checks
// what it needs when it is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

  // PostgreSQL and Redis stores need both fields; names the first one missing
  // (with `role`, the caller's name for this location) as
  // std::invalid_argument, before a store is opened without it.
  void RequireStoreFields(const std::string& role) const {
    if (location_ != POSTGRES && location_ != REDIS) return;
    const char* kind = location_ == POSTGRES ? "postgres" : "redis";
    for (const auto& [field, value] : {std::pair{"table_name", &table_name_},
                                       std::pair{"connection_string", &connection_string_}}) {
      if (!value->has_value()) {
        throw std::invalid_argument(role + " is a " + kind + " DBConfig without " + field +
                                    ": " + kind + " locations need a table_name and a "
                                    "connection_string.");
      }
    }
  }
};

}  // namespace velquin
