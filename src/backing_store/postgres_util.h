// libpq helpers shared by the PostgreSQL store and the index-name listing:
// owning handles and the one way a table name enters SQL.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace velquin_encrypted_index::internal::backing_store {

struct ConnectionDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionDeleter>;
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Throws std::invalid_argument for a name PostgreSQL would not keep exactly: a
// NUL byte ends it early, and names past 63 bytes are silently cut, so two
// long names would share one table.
void CheckTableName(const std::string& table);

// libpq's text for a refused connection, safe to log: a password of the
// connection string never appears in it. libpq echoes pieces of a string it
// cannot parse, so then every quoted piece is masked when the string may hold
// a password.
std::string RedactConnectionError(const std::string& message, const std::string& conninfo);

// The name as a quoted identifier ("a""b"), escaped by libpq for this connection.
std::string QuoteIdentifier(PGconn* connection, const std::string& name);

}  // namespace velquin_encrypted_index::internal::backing_store
