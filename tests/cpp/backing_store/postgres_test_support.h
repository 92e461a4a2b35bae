// A plain libpq connection for the PostgreSQL tests: to look at, spoil or lock
// what the stores use, outside the store under test.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velquin_test {

class RawPostgres {
 public:
  explicit RawPostgres(const std::string& conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(connection_) != CONNECTION_OK) {
      std::string message = PQerrorMessage(connection_);
      PQfinish(connection_);
      throw std::runtime_error("raw connection failed: " + message);
    }
    // The tests' own DROP ... IF EXISTS notices are noise.
    PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
  }
  ~RawPostgres() { PQfinish(connection_); }
  RawPostgres(const RawPostgres&) = delete;
  RawPostgres& operator=(const RawPostgres&) = delete;

  // Runs sql; throws with the server's message when it fails.
  void Exec(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + PQerrorMessage(connection_));
    }
  }
  // Like Exec, but answers the SQLSTATE of a failure ("" on success).
  std::string TryExec(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string state;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      state = code != nullptr ? code : "?";
    }
    PQclear(result);
    return state;
  }
  // The first column of the first row as text, "" when there is none.
  std::string Value(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      std::string message = PQerrorMessage(connection_);
      PQclear(result);
      throw std::runtime_error(sql + ": " + message);
    }
    std::string value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return value;
  }
  // The first column of every row as text.
  std::vector<std::string> Column(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      std::string message = PQerrorMessage(connection_);
      PQclear(result);
      throw std::runtime_error(sql + ": " + message);
    }
    std::vector<std::string> values;
    for (int row = 0; row < PQntuples(result); ++row) values.push_back(PQgetvalue(result, row, 0));
    PQclear(result);
    return values;
  }
  std::string Quote(const std::string& identifier) {
    char* quoted = PQescapeIdentifier(connection_, identifier.data(), identifier.size());
    std::string text(quoted);
    PQfreemem(quoted);
    return text;
  }
  std::string Literal(const std::string& text) {
    char* quoted = PQescapeLiteral(connection_, text.data(), text.size());
    std::string literal(quoted);
    PQfreemem(quoted);
    return literal;
  }

 private:
  PGconn* connection_;
};

}  // namespace velquin_test
