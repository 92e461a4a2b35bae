#include "backing_store/postgres_util.h"

#include <stdexcept>

#include "foundation/logger.h"

namespace velquin_encrypted_index::internal::backing_store {

void CheckTableName(const std::string& table) {
  std::string problem;
  if (table.find('\0') != std::string::npos) {
    problem = "Table name must not contain a NUL byte";
  } else if (table.size() > 63) {
    problem = "Table name is longer than 63 bytes (" + std::to_string(table.size()) + ")";
  }
  if (!problem.empty()) {
    velquin::CoreLogger()->error(problem);
    throw std::invalid_argument(problem);
  }
}

std::string QuoteIdentifier(PGconn* connection, const std::string& name) {
  char* quoted = PQescapeIdentifier(connection, name.data(), name.size());
  if (quoted == nullptr) {
    throw std::runtime_error(std::string("Failed to quote table name: ") +
                             PQerrorMessage(connection));
  }
  std::string result(quoted);
  PQfreemem(quoted);
  return result;
}

}  // namespace velquin_encrypted_index::internal::backing_store
