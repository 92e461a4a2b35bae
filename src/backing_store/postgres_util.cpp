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

namespace {

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string RedactConnectionError(const std::string& message, const std::string& conninfo) {
  static const std::string kMask = "********";
  std::string redacted = message;
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (options != nullptr) {
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (std::string(option->keyword) == "password" && option->val != nullptr) {
        ReplaceAll(redacted, option->val, kMask);
      }
    }
    PQconninfoFree(options);
    return redacted;
  }
  if (parse_error != nullptr) PQfreemem(parse_error);
  const size_t scheme = conninfo.find("://");
  const size_t at = conninfo.find('@', scheme == std::string::npos ? 0 : scheme);
  const bool may_hold_password =
      conninfo.find("password") != std::string::npos ||
      (scheme != std::string::npos && at != std::string::npos &&
       conninfo.find(':', scheme + 3) < at);
  if (!may_hold_password) return redacted;
  std::string masked;
  bool quoted = false;
  for (char c : redacted) {
    if (c == '"') {
      masked += c;
      if (!quoted) masked += kMask;
      quoted = !quoted;
    } else if (!quoted) {
      masked += c;
    }
  }
  return masked;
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
