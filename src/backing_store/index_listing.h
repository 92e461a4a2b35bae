// ListPostgresIndexes: the names of the indexes whose stored state ("<name>.vvs")
// is in a PostgreSQL configuration table. Opens its own connection for the call
// and closes it on every path; needs no index key.
#pragma once

#include <string>
#include <vector>

#include "foundation/db_config.h"

namespace velquin_encrypted_index::internal::backing_store {

// The names in the order the database returns the rows. Throws
// std::invalid_argument when config lacks the table name or connection string
// (or the table name cannot be a PostgreSQL name), std::runtime_error when the
// server refuses the connection or the select.
std::vector<std::string> ListPostgresIndexes(const velquin::DBConfig& config);

}  // namespace velquin_encrypted_index::internal::backing_store
