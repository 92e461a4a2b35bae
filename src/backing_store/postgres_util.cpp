/*
 * Checks and quotes table names for SQL, and makes connection strings and libpq's connection
 * errors fit to show. Both masking functions first let libpq parse the string and then hide values
 * by keyword. They differ when the parse fails: the error text falls back to blanking quoted
 * pieces, while the connection string is not shown at all.
 */
#include "backing_store/postgres_util.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backing_store/connection_text.h"

#include "foundation/logger.h"

namespace velquin_encrypted_index::internal::backing_store {

void CheckTableName(const std::string& table) {
  std::string problem;
  // std::string::size() counts bytes, so 63 ASCII letters pass, while 32 two-byte characters make
  // 64 and are refused.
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

struct ConnectionOption {
  std::string keyword;
  std::string value;
};

// libpq's own reading of a connection string (only what it sets), so that
// every form it accepts is masked as it will be used; nothing when it
// refuses the string.
std::optional<std::vector<ConnectionOption>> ParseConnectionOptions(const std::string& conninfo) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (options == nullptr) {
    if (parse_error != nullptr) PQfreemem(parse_error);
    return std::nullopt;
  }
  std::vector<ConnectionOption> set;
  // The array ends at an entry with a null keyword. Values are copied because PQconninfoFree
  // releases the strings.
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) set.push_back({option->keyword, option->val});
  }
  PQconninfoFree(options);
  return set;
}

// The login password and the one that unlocks the client's TLS key.
bool IsSecretKeyword(const std::string& keyword) {
  return keyword == "password" || keyword == "sslpassword";
}

// A value as libpq's key = value syntax reads it back.
std::string QuoteValue(const std::string& value) {
  // An empty value needs quotes too, or the reader would find nothing after the equals sign. The
  // value it's becomes 'it\'s'.
  if (!value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string::npos) return value;
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty search text matches at every position, so the loop would never end.
  if (what.empty()) return;
  // The search resumes after the inserted mask; otherwise a password of "*" would match inside its
  // own mask forever.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string RedactConnectionError(const std::string& message, const std::string& conninfo) {
  static const std::string kMask = "********";
  std::string redacted = message;
  if (const auto options = ParseConnectionOptions(conninfo)) {
    for (const ConnectionOption& option : *options) {
      if (IsSecretKeyword(option.keyword)) ReplaceAll(redacted, option.value, kMask);
    }
    return redacted;
  }
  const size_t scheme = conninfo.find("://");
  const size_t at = conninfo.find('@', scheme == std::string::npos ? 0 : scheme);
  const bool may_hold_password =
      conninfo.find("password") != std::string::npos ||
      (scheme != std::string::npos && at != std::string::npos &&
       conninfo.find(':', scheme + 3) < at);
  if (!may_hold_password) return redacted;
  std::string masked;
  bool quoted = false;
  // Quotes toggle the state and the text between them is dropped, so near "pw" becomes near
  // "********".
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

std::optional<std::string> MaskConnectionString(const std::string& conninfo) {
  const auto options = ParseConnectionOptions(conninfo);
  if (!options || options->empty()) return std::nullopt;
  std::string shown;
  for (const ConnectionOption& option : *options) {
    // Such a dbname may itself be a connection string, whose password the keyword test below would
    // miss.
    if (option.keyword == "dbname" &&
        (option.value.find('=') != std::string::npos ||
         option.value.find("://") != std::string::npos)) {
      return std::nullopt;
    }
    if (!shown.empty()) shown += ' ';
    shown += option.keyword + "=" + (IsSecretKeyword(option.keyword) ? "****" : QuoteValue(option.value));
  }
  return shown;
}

std::string QuoteIdentifier(PGconn* connection, const std::string& name) {
  char* quoted = PQescapeIdentifier(connection, name.data(), name.size());
  // Null means libpq could not escape the name, for instance because its bytes are invalid in the
  // connection's encoding.
  if (quoted == nullptr) {
    throw std::runtime_error(std::string("Failed to quote table name: ") +
                             PQerrorMessage(connection));
  }
  std::string result(quoted);
  PQfreemem(quoted);
  return result;
}

}  // namespace velquin_encrypted_index::internal::backing_store
