/*
 * Reads the index_name column of the configured PostgreSQL table and returns the names that end in
 * ".vvs", without that ending. The settings are checked before a connection is opened, and
 * connection or query errors end in Fail.
 */
#include "backing_store/index_listing.h"

#include <stdexcept>

#include "backing_store/postgres_util.h"
#include "backing_store/store_checks.h"

namespace velquin_encrypted_index::internal::backing_store {

std::vector<std::string> ListPostgresIndexes(const velquin::DBConfig& config) {
  if (!config.table_name_) Refuse("table_name is not set in DBConfig.");
  if (!config.connection_string_) {
    Refuse("Database connection string is missing in the configuration.");
  }
  CheckTableName(*config.table_name_);

  // Closed on every path by the handle.
  ConnectionPtr connection(PQconnectdb(config.connection_string_->c_str()));
  if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
    // The message is copied before the reset because libpq's text belongs to the connection.
    const std::string text =
        "Failed to connect to PostgreSQL: " +
        RedactConnectionError(connection ? PQerrorMessage(connection.get()) : "out of memory",
                              *config.connection_string_);
    connection.reset();
    Fail(text);
  }
  // A table name cannot be sent as a query parameter, so it is quoted into the statement.
  const std::string statement =
      "SELECT \"index_name\" FROM " + QuoteIdentifier(connection.get(), *config.table_name_);
  ResultPtr result(PQexec(connection.get(), statement.c_str()));
  if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    const std::string text =
        std::string("Failed to execute query: ") + PQerrorMessage(connection.get());
    result.reset();
    connection.reset();
    Fail(text);
  }
  static constexpr std::string_view kSuffix = ".vvs";
  std::vector<std::string> names;
  const int rows = PQntuples(result.get());
  for (int row = 0; row < rows; ++row) {
    std::string name(PQgetvalue(result.get(), row, 0), PQgetlength(result.get(), row, 0));
    // At least one character must precede the suffix: "a.vvs" gives "a", while ".vvs" alone is
    // skipped, as is a NULL, which libpq returns as empty.
    if (name.size() >= kSuffix.size() + 1 &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      name.resize(name.size() - kSuffix.size());
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace velquin_encrypted_index::internal::backing_store
