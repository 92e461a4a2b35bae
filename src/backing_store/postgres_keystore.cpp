#include "backing_store/postgres_keystore.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "backing_store/postgres_util.h"
#include "backing_store/store_checks.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index::internal::backing_store {

using velquin::CoreLogger;

namespace {

// Rows per upsert statement; a call of more rows runs several in its one
// transaction.
constexpr size_t kRowsPerStatement = 1000;
// Keys per read or delete statement, so no request sends one unbounded array.
constexpr size_t kKeysPerStatement = 10000;

// Attempts of a statement or transaction that the server aborted to break a
// deadlock or a serialization conflict; every attempt starts from nothing.
constexpr int kStatementAttempts = 5;

bool CommandOk(const PGresult* result) {
  return result != nullptr && PQresultStatus(result) == PGRES_COMMAND_OK;
}

bool TuplesOk(const PGresult* result) {
  return result != nullptr && PQresultStatus(result) == PGRES_TUPLES_OK;
}

// A failed statement: the operation's text with libpq's, and the SQLSTATE.
class StatementError : public std::runtime_error {
 public:
  StatementError(const std::string& text, std::string sqlstate)
      : std::runtime_error(text), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }
  // Deadlock and serialization failures: the server rolled the work back, and
  // the same work may succeed when run again.
  bool Retryable() const { return sqlstate_ == "40P01" || sqlstate_ == "40001"; }

 private:
  std::string sqlstate_;
};

// BEGIN itself failed: nothing to roll back, and the caller's own failure text
// does not apply.
class BeginError : public StatementError {
 public:
  using StatementError::StatementError;
};

std::string SqlState(const PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr ? state : "";
}

// libpq's text for the last failure, saying so when the connection dropped.
std::string ConnectionError(PGconn* connection) {
  std::string text = PQerrorMessage(connection);
  if (PQstatus(connection) == CONNECTION_BAD) {
    text += " (the connection to the server was lost; the store connects again at its next call)";
  }
  return text;
}

// Throws the failure of `result` as failure + libpq's text. Logged at ERROR
// unless the caller asks for no line, or the failure is one that Retrying()
// may still overcome (it logs what it gives up on).
template <typename Error = StatementError>
[[noreturn]] void FailStatement(PGconn* connection, const PGresult* result,
                                const std::string& failure, bool log = true) {
  Error error(failure + ConnectionError(connection), SqlState(result));
  if (log && !error.Retryable()) CoreLogger()->error(error.what());
  throw error;
}

// Runs body (statements, or a whole transaction that rolls back when it
// throws) again after a deadlock or serialization failure, a bounded number
// of times with a short random wait, so a retried write applies once.
template <typename Body>
auto Retrying(Body&& body) -> decltype(body()) {
  thread_local std::minstd_rand generator(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    try {
      return body();
    } catch (const StatementError& error) {
      if (!error.Retryable()) throw;
      if (attempt == kStatementAttempts) {
        CoreLogger()->error(error.what());
        throw;
      }
      CoreLogger()->warning("Postgres statement failed with SQLSTATE " + error.sqlstate() +
                            ", retrying (attempt " + std::to_string(attempt + 1) + " of " +
                            std::to_string(kStatementAttempts) + ")");
      std::this_thread::sleep_for(
          std::chrono::milliseconds(10 + generator() % (40 * static_cast<unsigned>(attempt))));
    }
  }
}

}  // namespace

// The statements prepared on the store's connection, by their text: the
// server parses each once, and plans it once its generic plan does as well as
// the plans made for each call's values (for reads of many keys it does).
struct PostgresKeystore::Statements {
  std::unordered_map<std::string, std::string> names;

  // The name of the statement, prepared first when new; null, with the
  // server's refusal in `failed`, when it cannot be prepared.
  const char* Name(PGconn* connection, const std::string& text, int params, PGresult*& failed) {
    auto it = names.find(text);
    if (it != names.end()) return it->second.c_str();
    const std::string name = "velquin_" + std::to_string(names.size() + 1);
    PGresult* prepared = PQprepare(connection, name.c_str(), text.c_str(), params, nullptr);
    if (prepared == nullptr || PQresultStatus(prepared) != PGRES_COMMAND_OK) {
      failed = prepared;
      return nullptr;
    }
    PQclear(prepared);
    return names.emplace(text, name).first->second.c_str();
  }
};

namespace {

using Statements = PostgresKeystore::Statements;

// Parameters of one statement: texts are kept alive here, binary values point
// at the caller's bytes. With `prepared`, the statement runs as a prepared one
// of that connection.
class Params {
 public:
  explicit Params(Statements* prepared = nullptr) : prepared_(prepared) {}

  void Text(std::string text) {
    texts_.push_back(std::move(text));
    slots_.push_back({texts_.size() - 1, nullptr, 0, 0});
  }
  void Binary(const uint8_t* data, size_t size) {
    // A zero-length value must not be sent as SQL NULL: point at a real empty string.
    slots_.push_back({0, data != nullptr ? reinterpret_cast<const char*>(data) : "", size, 1});
  }
  void Binary(const std::vector<uint8_t>& bytes) { Binary(bytes.data(), bytes.size()); }

  PGresult* Exec(PGconn* connection, const std::string& statement, int result_format) {
    std::vector<const char*> values(slots_.size());
    std::vector<int> lengths(slots_.size());
    std::vector<int> formats(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      const Slot& slot = slots_[i];
      values[i] = slot.format == 0 ? texts_[slot.text].c_str() : slot.data;
      lengths[i] = static_cast<int>(slot.size);
      formats[i] = slot.format;
    }
    const int count = static_cast<int>(slots_.size());
    if (prepared_ == nullptr) {
      return PQexecParams(connection, statement.c_str(), count, nullptr, values.data(),
                          lengths.data(), formats.data(), result_format);
    }
    PGresult* failed = nullptr;
    const char* name = prepared_->Name(connection, statement, count, failed);
    if (name == nullptr) return failed;
    return PQexecPrepared(connection, name, count, values.data(), lengths.data(), formats.data(),
                          result_format);
  }

  enum class Expect { kCommand, kRows, kOneRow };
  // Runs the statement; unless it answered as expected (a command's success,
  // rows, exactly one row), fails with `failure` and libpq's text, logged at
  // ERROR when `log`, so a failed read never looks like an absent one.
  template <typename Error = StatementError>
  ResultPtr Run(PGconn* connection, const std::string& statement, int result_format,
                Expect expect, const char* failure, bool log = true) {
    ResultPtr result(Exec(connection, statement, result_format));
    const bool ok = expect == Expect::kCommand
                        ? CommandOk(result.get())
                        : TuplesOk(result.get()) &&
                              (expect == Expect::kRows || PQntuples(result.get()) == 1);
    if (!ok) FailStatement<Error>(connection, result.get(), failure, log);
    return result;
  }
  // Runs a statement for its effect.
  void Command(PGconn* connection, const std::string& statement, const char* failure) {
    Run(connection, statement, 0, Expect::kCommand, failure);
  }
  // Runs a query for its rows (exactly one when one_row).
  ResultPtr Query(PGconn* connection, const std::string& statement, int result_format,
                  const char* failure, bool one_row = false) {
    return Run(connection, statement, result_format, one_row ? Expect::kOneRow : Expect::kRows,
               failure);
  }

 private:
  struct Slot {
    size_t text;
    const char* data;
    size_t size;
    int format;
  };
  Statements* prepared_;
  std::deque<std::string> texts_;  // stable addresses
  std::vector<Slot> slots_;
};

std::vector<uint8_t> CellBytes(const PGresult* result, int row, int column) {
  const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result, row, column));
  return std::vector<uint8_t>(data, data + PQgetlength(result, row, column));
}

uint64_t ParseKey(const char* text, size_t length) {
  uint64_t key = 0;
  auto [end, error] = std::from_chars(text, text + length, key, 10);
  if (error != std::errc() || end != text + length) {
    throw std::runtime_error("Stored key is not an unsigned decimal number: " +
                             std::string(text, length));
  }
  return key;
}

// Element types of the arrays sent in binary (the server's type oids).
constexpr uint32_t kByteaOid = 17;
constexpr uint32_t kVarcharOid = 1043;

// A one-dimensional array without nulls in PostgreSQL's binary form: a header
// (dimensions, null flag, element type, length, lower bound), then each
// element as its length and bytes, every integer big-endian.
class BinaryArray {
 public:
  BinaryArray(uint32_t element_oid, size_t count) {
    for (uint32_t word : {1u, 0u, element_oid, static_cast<uint32_t>(count), 1u}) Word(word);
  }
  void Add(const uint8_t* data, size_t size) {
    Word(static_cast<uint32_t>(size));
    if (size != 0) bytes_.insert(bytes_.end(), data, data + size);
  }
  void Add(std::string_view text) { Add(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void Word(uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(word >> shift));
  }
  std::vector<uint8_t> bytes_;
};

// A key as the decimal text it is stored as.
struct KeyDigits {
  explicit KeyDigits(uint64_t key)
      : size(static_cast<uint8_t>(std::to_chars(text, text + sizeof(text), key).ptr - text)) {}
  std::string_view view() const { return {text, size}; }
  char text[20];
  uint8_t size;
};

// A varchar[] of decimal keys, in the order of their texts: the server sorts
// the keys of ANY before it looks them up, and finds a sorted list sorted at
// once.
BinaryArray KeyArray(const std::vector<uint64_t>& keys, size_t begin, size_t end) {
  std::vector<KeyDigits> texts;
  texts.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) texts.emplace_back(keys[i]);
  std::sort(texts.begin(), texts.end(),
            [](const KeyDigits& a, const KeyDigits& b) { return a.view() < b.view(); });
  BinaryArray array(kVarcharOid, texts.size());
  for (const KeyDigits& d : texts) array.Add(d.view());
  return array;
}

// Runs a statement without parameters for its effect.
void ExecCommand(PGconn* connection, const char* statement, const char* failure) {
  Params().Command(connection, statement, failure);
}

// An open transaction, rolled back unless Commit() ran, so a failed statement
// never leaves the connection inside an aborted transaction.
class Transaction {
 public:
  explicit Transaction(PGconn* connection, const char* begin = "BEGIN")
      : connection_(connection) {
    Params().Run<BeginError>(connection, begin, 0, Params::Expect::kCommand,
                             "Postgres BEGIN transaction error: ");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { RollBack(); }
  void Commit(const char* failure = "Postgres COMMIT transaction error: ") {
    ExecCommand(connection_, "COMMIT", failure);
    open_ = false;
  }
  // Ends it at once rather than when it goes out of scope; what the server
  // answers changes nothing, as the session then holds no transaction.
  void RollBack() {
    if (open_) ResultPtr(Params().Exec(connection_, "ROLLBACK", 0));
    open_ = false;
  }

 private:
  PGconn* connection_;
  bool open_ = true;
};

// Hands `run` the parameters of each group of at most kKeysPerStatement keys:
// $1 the index number, $2 the group's keys. Several groups run in one
// transaction opened with `begin`, so a call applies whole or not at all and
// reads one snapshot; a single group is a statement, atomic by itself.
template <typename Run>
void ForEachKeyGroup(PGconn* connection, Statements* prepared, const char* begin,
                     const std::vector<uint64_t>& keys, uint64_t index_number, Run&& run) {
  std::optional<Transaction> transaction;
  if (keys.size() > kKeysPerStatement) transaction.emplace(connection, begin);
  for (size_t first = 0; first < keys.size(); first += kKeysPerStatement) {
    const size_t end = std::min(keys.size(), first + kKeysPerStatement);
    const BinaryArray group = KeyArray(keys, first, end);
    Params params(prepared);
    params.Text(std::to_string(index_number));
    params.Binary(group.bytes());
    run(params);
  }
  if (transaction) transaction->Commit();
}

// Closes the connection only in the process that opened it: a forked child
// must not end its parent's session, and with it the parent's locks.
std::shared_ptr<PGconn> OwnedConnection(PGconn* connection) {
  const pid_t owner = getpid();
  return std::shared_ptr<PGconn>(connection, [owner](PGconn* c) {
    if (getpid() == owner) PQfinish(c);
  });
}

// The two 32-bit keys of a session advisory lock: the two-key form never meets
// the one-key lock 42 of PushMap. Mixed from the table, the index number and
// the lock id, as rows are told apart by table and index number.
std::pair<int32_t, int32_t> AdvisoryKeys(const std::string& table, uint64_t index_number,
                                         uint32_t lock_id) {
  auto mix = [](uint64_t x) {  // splitmix64's finaliser
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the table name
  for (unsigned char c : table) h = (h ^ c) * 0x100000001b3ULL;
  h = mix(mix(h ^ index_number) ^ lock_id);
  return {static_cast<int32_t>(static_cast<uint32_t>(h >> 32)),
          static_cast<int32_t>(static_cast<uint32_t>(h))};
}

// Session locks last as long as their session: a round trip shows that it
// still lives; else fails with LockLostError naming `lost`.
void CheckSession(PGconn* connection, const std::string& lost) {
  if (PQstatus(connection) == CONNECTION_OK) {
    ResultPtr result(PQexec(connection, "SELECT 1"));
    if (TuplesOk(result.get())) return;
    if (PQstatus(connection) == CONNECTION_OK) {
      Fail(std::string("Failed to check a lock of the index: ") + PQerrorMessage(connection));
    }
  }
  FailLockLost(lost);
}

// A session advisory lock on the store's connection. The session keeps it
// until it is unlocked here or the connection closes, so a killed holder's
// lock goes with its connection.
class PostgresLock : public StoreLock {
 public:
  PostgresLock(std::shared_ptr<PGconn> connection, std::pair<int32_t, int32_t> keys,
               uint32_t lock_id, LockMode mode)
      : connection_(std::move(connection)), keys_(keys), lock_id_(lock_id), mode_(mode),
        owner_(getpid()) {}
  ~PostgresLock() override {
    // In a forked child the lock is the parent's, and so is the socket. A
    // session that ended took the lock with it.
    if (getpid() != owner_ || PQstatus(connection_.get()) == CONNECTION_BAD) return;
    const std::string unlock = std::string(mode_ == LockMode::kShared
                                               ? "SELECT pg_advisory_unlock_shared("
                                               : "SELECT pg_advisory_unlock(") +
                               std::to_string(keys_.first) + ", " + std::to_string(keys_.second) +
                               ")";
    ResultPtr result(PQexec(connection_.get(), unlock.c_str()));
    if (!TuplesOk(result.get())) {
      // The lock ends with the session at the latest.
      CoreLogger()->warning(std::string("Failed to release a Postgres lock: ") +
                            PQerrorMessage(connection_.get()));
    } else if (PQgetvalue(result.get(), 0, 0)[0] != 't') {
      CoreLogger()->warning("A Postgres lock was no longer held at its release");
    }
  }
  void CheckHeld() override {
    CheckSession(connection_.get(), "lock " + std::to_string(lock_id_) + ", " +
                                        (mode_ == LockMode::kShared ? "shared" : "exclusive") +
                                        ": the session it was held on ended");
  }

 private:
  std::shared_ptr<PGconn> connection_;
  std::pair<int32_t, int32_t> keys_;
  uint32_t lock_id_;
  LockMode mode_;
  pid_t owner_;
};

void RefuseNul(const std::string& name) {
  // libpq would cut the name at the NUL and address another record.
  if (name.find('\0') != std::string::npos) Refuse("Record name must not contain a NUL byte");
}

}  // namespace

PostgresKeystore::PostgresKeystore(const velquin::DBConfig& config, const std::string& name,
                                   const uint64_t& index_id, int role) {
  value_size_ = 8;
  connection_string_ = config.connection_string_.value();
  const std::string& connection_string = connection_string_;
  // The lower 63 bits, so that the number fits the signed column.
  hashed_index_name_ = StoreIndexNumber(index_id, role) & ~(uint64_t{1} << 63);
  index_name_ = name;
  table_name_ = config.table_name_.value();
  role_ = role;
  CheckTableName(table_name_);

  ConnectionPtr connection(PQconnectdb(connection_string.c_str()));
  if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
    const std::string text =
        "Postgres connection error: " +
        RedactConnectionError(connection ? PQerrorMessage(connection.get()) : "out of memory",
                              connection_string);
    connection.reset();
    CoreLogger()->critical(text);
    throw std::runtime_error(text);
  }
  PGconn* conn = connection.get();
  quoted_table_ = QuoteIdentifier(conn, table_name_);

  // Resolved as every later statement resolves the unqualified name (the
  // connection's search path), so a table of that name in another schema, or a
  // catalog view such as information_schema's "columns", does not count.
  auto table_exists = [&] {
    ResultPtr exists(PQexecParams(
        conn, "SELECT to_regclass($1) IS NOT NULL", 1, nullptr,
        std::array<const char*, 1>{quoted_table_.c_str()}.data(), nullptr, nullptr, 0));
    if (!TuplesOk(exists.get()) || PQntuples(exists.get()) != 1) {
      const std::string message = PQerrorMessage(conn);
      CoreLogger()->error("Failed to check if table exists: " + message);
      throw std::runtime_error(message);
    }
    return PQgetvalue(exists.get(), 0, 0)[0] == 't';
  };
  if (!table_exists()) {
    // Keys are only ever matched whole: "C" compares their bytes instead of
    // calling the locale's collation at every step down a B-tree. Tables made
    // with the default collation are read and written the same way.
    const std::string create =
        role == CONFIG
            ? "CREATE TABLE " + quoted_table_ +
                  " (\"index_name\" VARCHAR(255) PRIMARY KEY, \"config\" BYTEA NOT NULL)"
            : "CREATE TABLE " + quoted_table_ +
                  " (\"key\" VARCHAR(255) COLLATE \"C\" NOT NULL, \"value\" BYTEA NOT NULL,"
                  " \"index_name\" BIGINT NOT NULL, PRIMARY KEY (\"key\", \"index_name\"))";
    ResultPtr created(PQexec(conn, create.c_str()));
    if (!CommandOk(created.get())) {
      const std::string message = PQerrorMessage(conn);
      const char* state =
          created ? PQresultErrorField(created.get(), PG_DIAG_SQLSTATE) : nullptr;
      // 42P07: another connection created it first. 23505 and 42710: the same
      // race caught on the catalog's unique index or on the table's row type;
      // those two count only when the table is really there now.
      const bool raced =
          state != nullptr &&
          (std::strcmp(state, "42P07") == 0 ||
           ((std::strcmp(state, "23505") == 0 || std::strcmp(state, "42710") == 0) &&
            table_exists()));
      if (raced) {
        const std::string text = "Table " + table_name_ + " already exists.";
        CoreLogger()->warning(text);
        std::cerr << text << std::endl;
      } else {
        Fail("Failed to create postgres table: " + message);
      }
    }
    VerifyTableSchema(conn, role == CONFIG);
  }

  if (role != CONFIG) EnsureIndexNumberIndex(conn);
  connection_ = OwnedConnection(connection.release());
  statements_ = std::make_unique<Statements>();
}

PostgresKeystore::~PostgresKeystore() = default;

PGconn* PostgresKeystore::Connection() {
  PGconn* current = connection_.get();
  // The locks taken through the store hold its connection: while one of them
  // lives its holder must not go on in a new session without it.
  const bool locks_alive = connection_.use_count() > 1;
  std::string lost = current != nullptr ? PQerrorMessage(current) : "no connection";
  if (current != nullptr && PQstatus(current) == CONNECTION_OK) {
    // A session the server ended while the store was idle is made again
    // before anything is sent on it; under a live lock it is not, and the
    // statement meets the end.
    if (locks_alive || !IdleSocketEnded(PQsocket(current))) return current;
    lost = "the server ended the idle session";
  } else if (locks_alive) {
    FailLockLost("the session its locks were held on ended");
  }
  CoreLogger()->warning("Reconnecting to Postgres after: " + lost);
  connection_.reset();
  statements_.reset();  // prepared on the session that ended
  ConnectionPtr connection(PQconnectdb(connection_string_.c_str()));
  if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
    Fail("Postgres connection error: " +
         RedactConnectionError(connection ? PQerrorMessage(connection.get()) : "out of memory",
                               connection_string_));
  }
  connection_ = OwnedConnection(connection.release());
  statements_ = std::make_unique<Statements>();
  return connection_.get();
}

void PostgresKeystore::EnsureIndexNumberIndex(PGconn* connection) {
  // Counts, key listings and index deletes select by index number alone; the
  // primary key leads with the key. The key follows the index number here, so
  // that a planner misled by stale statistics into this index for a read of
  // some keys still finds each key at once. Tables made before this index
  // existed gain it on their next open; checked first, since CREATE INDEX
  // takes a lock that waits for every writer of the table even when the index
  // is there.
  const std::string name = table_name_ + "_index_name_key_idx";
  const std::string quoted = QuoteIdentifier(connection, name);
  ResultPtr exists(PQexecParams(connection, "SELECT to_regclass($1) IS NOT NULL", 1, nullptr,
                                std::array<const char*, 1>{quoted.c_str()}.data(), nullptr,
                                nullptr, 0));
  if (!TuplesOk(exists.get()) || PQntuples(exists.get()) != 1) {
    Fail("Failed to check for the index_name index of table " + table_name_ + ": " +
         PQerrorMessage(connection));
  }
  if (PQgetvalue(exists.get(), 0, 0)[0] == 't') return;
  const std::string create = "CREATE INDEX IF NOT EXISTS " + quoted + " ON " + quoted_table_ +
                             " (\"index_name\", \"key\")";
  ResultPtr created(PQexec(connection, create.c_str()));
  if (CommandOk(created.get())) return;
  // 42P07 and 23505: another connection made it at the same moment.
  const char* state = created ? PQresultErrorField(created.get(), PG_DIAG_SQLSTATE) : nullptr;
  if (state != nullptr && (std::strcmp(state, "42P07") == 0 || std::strcmp(state, "23505") == 0)) {
    return;
  }
  Fail("Failed to create the index_name index of table " + table_name_ + ": " +
       PQerrorMessage(connection));
}

void PostgresKeystore::VerifyTableSchema(PGconn* connection, bool is_config) {
  const std::string& table = table_name_;
  // The columns of the table the statements address, not of namesakes in
  // other schemas.
  ResultPtr columns(PQexecParams(
      connection,
      "SELECT attname, format_type(atttypid, NULL) FROM pg_attribute WHERE attrelid ="
      " to_regclass($1) AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
      1, nullptr, std::array<const char*, 1>{quoted_table_.c_str()}.data(), nullptr, nullptr, 0));
  if (!TuplesOk(columns.get())) {
    Fail("Failed to verify schema for table " + table + ": " + PQerrorMessage(connection));
  }
  const std::vector<std::pair<std::string, std::string>> expected =
      is_config ? std::vector<std::pair<std::string, std::string>>{{"index_name",
                                                                    "character varying"},
                                                                   {"config", "bytea"}}
                : std::vector<std::pair<std::string, std::string>>{
                      {"key", "character varying"}, {"value", "bytea"}, {"index_name", "bigint"}};
  for (int row = 0; row < PQntuples(columns.get()); ++row) {
    const std::string column = PQgetvalue(columns.get(), row, 0);
    const std::string type = PQgetvalue(columns.get(), row, 1);
    for (const auto& [name, wanted] : expected) {
      if (column == name && type != wanted) {
        Fail("Table " + table + " exists but does not match the expected schema.");
      }
    }
  }
}

void PostgresKeystore::UpsertInTransaction(
    const std::vector<std::pair<uint64_t, const uint8_t*>>& rows,
    const std::vector<size_t>& sizes) {
  PGconn* const conn = Connection();
  const std::string index_number = std::to_string(hashed_index_name_);
  // One prepared statement over two arrays: the server parses and plans it once
  // per connection, and reads the keys and values in binary, however many rows.
  const std::string insert = "INSERT INTO " + quoted_table_ +
                             " (\"key\", \"value\", \"index_name\") SELECT u.k, u.v, $3::bigint"
                             " FROM unnest($1::varchar[], $2::bytea[]) AS u(k, v)";
  const std::string upsert =
      insert + " ON CONFLICT (\"key\", \"index_name\") DO UPDATE SET \"value\" = EXCLUDED.\"value\"";
  struct KeyStored {};  // a plain insert met a key already stored
  auto write = [&](const std::string& statement, bool plain) {
    Transaction transaction(conn);
    for (size_t begin = 0; begin < rows.size(); begin += kRowsPerStatement) {
      const size_t end = std::min(rows.size(), begin + kRowsPerStatement);
      BinaryArray keys(kVarcharOid, end - begin);
      BinaryArray values(kByteaOid, end - begin);
      for (size_t i = begin; i < end; ++i) {
        keys.Add(KeyDigits(rows[i].first).view());
        values.Add(rows[i].second, sizes[i]);
      }
      Params params(statements_.get());
      params.Binary(keys.bytes());
      params.Binary(values.bytes());
      params.Text(index_number);
      ResultPtr result(params.Exec(conn, statement, 0));
      if (CommandOk(result.get())) continue;
      if (plain && SqlState(result.get()) == "23505") throw KeyStored{};
      FailStatement(conn, result.get(), "Postgres query execution failed: ");
    }
    transaction.Commit();
  };
  try {
    Retrying([&] {
      if (plain_inserts_) {
        try {
          write(insert, true);
          return;
        } catch (const KeyStored&) {
          // Rolled back whole: from now on every batch of this store upserts.
          plain_inserts_ = false;
        }
      }
      write(upsert, false);
    });
  } catch (const BeginError&) {
    throw;  // nothing was begun, so nothing is rolled back
  } catch (const std::exception&) {
    // The transaction rolled back; the line before this one names the cause.
    Fail("Error executing Batch Push. Rolling back transaction.");
  }
}

void PostgresKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                      const DenseMatrix<uint8_t>& values) {
  const size_t n = keys.size();
  CoreLogger()->info("Pushing " + std::to_string(n) + " items to Postgres");
  RefuseEmptyBatch(keys);
  RefuseCountMismatch(n, values.rows);
  RefuseRowWidth(values, value_size_);
  // The last row of a repeated key wins; no statement names a key twice.
  std::unordered_map<uint64_t, const uint8_t*> latest;
  latest.reserve(n);
  for (size_t i = 0; i < n; ++i) latest[keys[i]] = values.row(i);
  std::vector<std::pair<uint64_t, const uint8_t*>> rows(latest.begin(), latest.end());
  std::vector<size_t> sizes(rows.size(), values.cols);
  UpsertInTransaction(rows, sizes);
  CoreLogger()->info("Items successfully pushed to Postgres");
}

void PostgresKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                         const std::vector<std::vector<uint8_t>>& values) {
  const size_t n = keys.size();
  CoreLogger()->info("Pushing " + std::to_string(n) + " items to Postgres");
  RefuseEmptyBatch(keys);
  // A bad argument like every other refusal of the batch pushes.
  if (values.size() != n) Refuse("Mismatch between number of keys and values");
  std::unordered_map<uint64_t, const std::vector<uint8_t>*> latest;
  latest.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!values[i].empty()) latest[keys[i]] = &values[i];
  }
  std::vector<std::pair<uint64_t, const uint8_t*>> rows;
  std::vector<size_t> sizes;
  rows.reserve(latest.size());
  sizes.reserve(latest.size());
  for (const auto& [key, value] : latest) {
    rows.emplace_back(key, value->data());
    sizes.push_back(value->size());
  }
  UpsertInTransaction(rows, sizes);
  CoreLogger()->info("Items successfully pushed to Postgres");
}

void PostgresKeystore::PushItem(const uint64_t& key, const std::vector<uint8_t>& value) {
  PGconn* const conn = Connection();
  CoreLogger()->info("Postgres push_item key: " + std::to_string(key));
  Params params(statements_.get());
  params.Text(std::to_string(key));
  params.Binary(value);
  params.Text(std::to_string(hashed_index_name_));
  Retrying([&] {
    params.Command(
        conn,
        "INSERT INTO " + quoted_table_ +
            " (\"key\", \"value\", \"index_name\") VALUES ($1::varchar, $2::bytea, $3::bigint)"
            " ON CONFLICT (\"key\", \"index_name\") DO UPDATE SET \"value\" = EXCLUDED.\"value\"",
        "Postgres put_item error: ");
  });
  CoreLogger()->info("Item successfully pushed to Postgres");
}

bool PostgresKeystore::PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map,
                               const uint64_t& version_key, const uint64_t& expected_version) {
  try {
    CoreLogger()->info("Postgres push_map expected_version: " + std::to_string(expected_version));
    const uint64_t next = expected_version + 1;
    PGconn* const conn = Connection();
    std::optional<Transaction> transaction;
    try {
      transaction.emplace(conn);
      // Each step fails with its own text; the catch below logs the failure
      // once (the isolation step also logs its own line).
      using Expect = Params::Expect;
      Params().Run(conn, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED", 0, Expect::kCommand,
                   "Failed to set isolation level: ");
      Params().Run(conn, "SET LOCAL statement_timeout = '3000'", 0, Expect::kCommand,
                   "Failed to set timeout: ", false);
      Params().Run(conn, "SELECT pg_advisory_xact_lock(42)", 0, Expect::kRows,
                   "Failed to acquire lock: ", false);

      const std::string& t = quoted_table_;
      const std::string statement =
          "WITH version_check AS ("
          " SELECT COALESCE((SELECT \"value\" = $5::bytea FROM " + t +
          " WHERE \"key\" = $4::varchar AND \"index_name\" = $3::bigint),"
          " $5::bytea = '\\x0000000000000000'::bytea) AS version_matches),"
          " map_upsert AS ("
          " INSERT INTO " + t + " (\"key\", \"value\", \"index_name\")"
          " SELECT $1::varchar, $2::bytea, $3::bigint FROM version_check WHERE version_matches"
          " ON CONFLICT (\"key\", \"index_name\") DO UPDATE SET \"value\" = EXCLUDED.\"value\""
          " RETURNING 1),"
          " version_upsert AS ("
          " INSERT INTO " + t + " (\"key\", \"value\", \"index_name\")"
          " SELECT $4::varchar, $6::bytea, $3::bigint FROM version_check"
          " WHERE version_matches AND EXISTS (SELECT 1 FROM map_upsert)"
          " ON CONFLICT (\"key\", \"index_name\") DO UPDATE SET \"value\" = EXCLUDED.\"value\""
          " RETURNING 1)"
          " SELECT EXISTS (SELECT 1 FROM version_upsert) AS success,"
          " (SELECT version_matches FROM version_check) AS version_ok";
      const std::string expected_bytes = LittleEndian8(expected_version);
      const std::string next_bytes = LittleEndian8(next);
      Params params(statements_.get());
      params.Text(std::to_string(map_key));
      params.Binary(map);
      params.Text(std::to_string(hashed_index_name_));
      params.Text(std::to_string(version_key));
      params.Binary(reinterpret_cast<const uint8_t*>(expected_bytes.data()), 8);
      params.Binary(reinterpret_cast<const uint8_t*>(next_bytes.data()), 8);
      const ResultPtr result = params.Run(conn, statement, 0, Expect::kOneRow,
                                          "Failed to execute atomic update: ", false);
      const bool success = std::strcmp(PQgetvalue(result.get(), 0, 0), "t") == 0;
      const bool version_ok = std::strcmp(PQgetvalue(result.get(), 0, 1), "t") == 0;
      if (!version_ok) {
        CoreLogger()->warning("Version mismatch detected: expected " +
                              std::to_string(expected_version));
      }
      transaction->Commit("Commit failed: ");
      if (success) {
        CoreLogger()->info("Map and version successfully updated to version " +
                           std::to_string(next));
      } else {
        CoreLogger()->warning("Version check failed, no update performed. Expected: " +
                              std::to_string(expected_version));
      }
      return success;
    } catch (const std::exception& e) {
      // Roll back before the line.
      if (transaction) transaction->RollBack();
      CoreLogger()->error(std::string("Failed to update map: ") + e.what());
      return false;
    }
  } catch (const LockLostError&) {
    throw;  // no retry brings back the caller's locks
  } catch (...) {
    return false;
  }
}

void PostgresKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  PGconn* const conn = Connection();
  CoreLogger()->info("Deleting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) return;
  const std::string statement = "DELETE FROM " + quoted_table_ +
                                " WHERE \"index_name\" = $1::bigint AND \"key\" = ANY($2::varchar[])";
  Retrying([&] {
    ForEachKeyGroup(conn, statements_.get(), "BEGIN", keys, hashed_index_name_,
                    [&](Params& params) {
      params.Command(conn, statement, "Batch delete failed: ");
    });
  });
  CoreLogger()->info("Items successfully deleted from Postgres");
}

void PostgresKeystore::DeleteItem(const uint64_t& key) {
  PGconn* const conn = Connection();
  CoreLogger()->info("Deleting item from Postgres with key: " + std::to_string(key));
  Params params(statements_.get());
  params.Text(std::to_string(key));
  params.Text(std::to_string(hashed_index_name_));
  Retrying([&] {
    params.Command(conn,
                   "DELETE FROM " + quoted_table_ +
                       " WHERE \"key\" = $1::varchar AND \"index_name\" = $2::bigint",
                   "Delete Failed: ");
  });
  CoreLogger()->info("Item successfully deleted from Postgres");
}

std::vector<uint8_t> PostgresKeystore::GetItem(const uint64_t& key) {
  PGconn* const conn = Connection();
  CoreLogger()->info("Getting item from Postgres");
  Params params(statements_.get());
  params.Text(std::to_string(key));
  params.Text(std::to_string(hashed_index_name_));
  // A failed read is not an absent item.
  ResultPtr result = params.Query(
      conn,
      "SELECT \"value\" FROM " + quoted_table_ +
          " WHERE \"key\" = $1::varchar AND \"index_name\" = $2::bigint",
      1, "Postgres get_item error: ");
  std::vector<uint8_t> value;
  if (PQntuples(result.get()) > 0) value = CellBytes(result.get(), 0, 0);
  CoreLogger()->info("Item successfully retrieved from Postgres");
  return value;
}

std::pair<std::vector<uint8_t>, uint64_t> PostgresKeystore::GetMap(const uint64_t& map_key,
                                                                   const uint64_t& version_key) {
  PGconn* const conn = Connection();
  CoreLogger()->info("Getting map from Postgres");
  const std::string index_number = std::to_string(hashed_index_name_);
  Params params(statements_.get());
  params.Text(std::to_string(map_key));
  params.Text(index_number);
  params.Text(std::to_string(version_key));
  params.Text(index_number);
  // Reading "no map yet" on a failure would let the caller overwrite the stored counters.
  ResultPtr result = params.Query(
      conn,
      "SELECT (SELECT \"value\" FROM " + quoted_table_ +
          " WHERE \"key\" = $1::varchar AND \"index_name\" = $2::bigint) AS map_data,"
          " (SELECT \"value\" FROM " + quoted_table_ +
          " WHERE \"key\" = $3::varchar AND \"index_name\" = $4::bigint) AS version_data",
      1, "Failed to get map from Postgres: ", true);
  std::vector<uint8_t> map;
  uint64_t version = 0;
  if (!PQgetisnull(result.get(), 0, 0)) {
    map = CellBytes(result.get(), 0, 0);
    CoreLogger()->info("Retrieved map data of size " + std::to_string(map.size()));
  }
  if (!PQgetisnull(result.get(), 0, 1) && PQgetlength(result.get(), 0, 1) >= 8) {
    version = FromLittleEndian8(PQgetvalue(result.get(), 0, 1));
    CoreLogger()->info("Retrieved version: " + std::to_string(version));
  }
  CoreLogger()->info("Map and version successfully retrieved from Postgres");
  return {std::move(map), version};
}

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> PostgresKeystore::QueryBatchRows(
    const std::vector<uint64_t>& keys) {
  PGconn* const conn = Connection();
  const std::string statement = "SELECT \"key\", \"value\" FROM " + quoted_table_ +
                                " WHERE \"index_name\" = $1::bigint AND \"key\" = ANY($2::varchar[])";
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> rows;
  // Groups read one snapshot; reads take no row locks, so nothing to retry.
  ForEachKeyGroup(conn, statements_.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                  keys, hashed_index_name_, [&](Params& params) {
    ResultPtr result = params.Query(conn, statement, 1, "Batch get failed: ");
    const int count = PQntuples(result.get());
    for (int row = 0; row < count; ++row) {
      rows.emplace_back(ParseKey(PQgetvalue(result.get(), row, 0), PQgetlength(result.get(), row, 0)),
                        CellBytes(result.get(), row, 1));
    }
  });
  return rows;
}

DenseMatrix<uint8_t> PostgresKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  if (NothingToGet(keys, "Postgres")) return {};
  std::unordered_map<uint64_t, std::vector<uint8_t>> found;
  for (auto& [key, value] : QueryBatchRows(keys)) found[key] = std::move(value);
  std::vector<uint8_t> data(keys.size() * value_size_, 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = found.find(keys[i]);
    if (it == found.end()) continue;
    const size_t width = std::min<size_t>(value_size_, it->second.size());
    if (width != 0) std::memcpy(data.data() + i * value_size_, it->second.data(), width);
  }
  DenseMatrix<uint8_t> matrix(std::move(data), value_size_);
  CoreLogger()->info("Items successfully retrieved from Postgres");
  return matrix;
}

std::vector<std::vector<uint8_t>> PostgresKeystore::BatchGetVariable(
    const std::vector<uint64_t>& keys) {
  if (NothingToGet(keys, "Postgres")) return {};
  std::unordered_map<uint64_t, std::vector<uint8_t>> found;
  for (auto& [key, value] : QueryBatchRows(keys)) found[key] = std::move(value);
  std::vector<std::vector<uint8_t>> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = found.find(keys[i]);
    if (it != found.end()) values[i] = it->second;
  }
  CoreLogger()->info("Items successfully retrieved from Postgres");
  return values;
}

void PostgresKeystore::PushConfigItem(const std::string& name, const std::vector<uint8_t>& value) {
  InsertRecord(name, value, "DO UPDATE SET \"config\" = EXCLUDED.\"config\"");
}

bool PostgresKeystore::InsertRecord(const std::string& name, const std::vector<uint8_t>& value,
                                    const char* on_conflict) {
  PGconn* const conn = Connection();
  if (role_ != CONFIG) Refuse("Cannot store config items in a non-config keystore");
  RefuseNul(name);
  Params params(statements_.get());
  params.Text(name);
  params.Binary(value);
  const std::string statement = "INSERT INTO " + quoted_table_ +
                                " (\"index_name\", \"config\") VALUES ($1::varchar, $2::bytea)"
                                " ON CONFLICT (\"index_name\") " + on_conflict;
  return Retrying([&] {
    ResultPtr result(params.Exec(conn, statement, 0));
    // Thrown without a line of its own.
    if (!CommandOk(result.get())) FailStatement(conn, result.get(), "Postgres put_item error: ", false);
    return std::strcmp(PQcmdTuples(result.get()), "1") == 0;
  });
}

std::vector<uint8_t> PostgresKeystore::LoadConfigItem(const std::string& name) {
  PGconn* const conn = Connection();
  RefuseNul(name);
  Params params(statements_.get());
  params.Text(name);
  ResultPtr result = params.Query(
      conn,
      "SELECT \"config\" FROM " + quoted_table_ + " WHERE \"index_name\" = $1::varchar", 1,
      "Postgres get_item error: ");
  if (PQntuples(result.get()) != 1) FailMissingRecord(name, "Postgres");
  return CellBytes(result.get(), 0, 0);
}

bool PostgresKeystore::PushConfigItemIfAbsent(const std::string& name,
                                              const std::vector<uint8_t>& value) {
  return InsertRecord(name, value, "DO NOTHING");
}

std::unique_ptr<StoreLock> PostgresKeystore::AcquireLock(uint32_t lock_id, LockMode mode,
                                                         std::chrono::milliseconds wait) {
  PGconn* const conn = Connection();
  const auto keys = AdvisoryKeys(table_name_, hashed_index_name_, lock_id);
  const std::string arguments = std::to_string(keys.first) + ", " + std::to_string(keys.second);
  auto held = [&] { return std::make_unique<PostgresLock>(connection_, keys, lock_id, mode); };
  // Not retried: a deadlock while waiting means holders take locks out of order.
  auto fail = [&] {
    Fail("Failed to acquire lock " + std::to_string(lock_id) + " of the index: " +
         ConnectionError(conn));
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (mode == LockMode::kExclusive && wait.count() > 0) {
    // The blocking form queues the request: while it waits, the server lets no
    // new shared holder in, so shared holders cannot starve it. One round trip;
    // lock_timeout lasts for the implicit transaction of the two statements.
    const std::string statement = "SET LOCAL lock_timeout = '" + std::to_string(wait.count()) +
                                  "ms'; SELECT pg_advisory_lock(" + arguments + ")";
    ResultPtr result(PQexec(conn, statement.c_str()));
    if (TuplesOk(result.get())) return held();
    if (SqlState(result.get()) == "55P03") FailLockTimeout(wait, lock_id, mode);
    fail();
  }
  // Shared requests (and an exclusive one that may not wait) try and poll: a
  // try fails while an exclusive request waits, so they stand back for it.
  const std::string statement =
      std::string(mode == LockMode::kShared ? "SELECT pg_try_advisory_lock_shared("
                                            : "SELECT pg_try_advisory_lock(") +
      arguments + ")";
  for (;;) {
    ResultPtr result(PQexec(conn, statement.c_str()));
    if (!TuplesOk(result.get()) || PQntuples(result.get()) != 1) fail();
    if (PQgetvalue(result.get(), 0, 0)[0] == 't') return held();
    if (std::chrono::steady_clock::now() >= deadline) FailLockTimeout(wait, lock_id, mode);
    PauseBeforeRetry(deadline);
  }
}

void PostgresKeystore::CheckLocksHeld() {
  // The locks hold the connection (see Connection()).
  if (connection_.use_count() > 1) {
    CheckSession(connection_.get(), "the session its locks were held on ended");
  }
}

bool PostgresKeystore::ConfigItemExists(const std::string& name) {
  PGconn* const conn = Connection();
  RefuseNul(name);
  Params params(statements_.get());
  params.Text(name);
  ResultPtr result = params.Query(conn,
                                  "SELECT EXISTS (SELECT 1 FROM " + quoted_table_ +
                                      " WHERE \"index_name\" = $1::varchar)",
                                  0, "PostgreSQL query error: ", true);
  return std::strcmp(PQgetvalue(result.get(), 0, 0), "t") == 0;
}

void PostgresKeystore::DeleteIndex() {
  PGconn* const conn = Connection();
  CoreLogger()->info("Deleting index from Postgres");
  if (role_ == CONFIG) {
    Params params;
    params.Text(index_name_ + ".vei");
    params.Text(index_name_ + ".vvs");
    Retrying([&] {
      params.Command(conn,
                     "DELETE FROM " + quoted_table_ +
                         " WHERE \"index_name\" = $1::varchar OR \"index_name\" = $2::varchar",
                     "Failed to delete index: ");
    });
  } else {
    const std::string index_number = std::to_string(hashed_index_name_);
    {
      Params params;
      params.Text(index_number);
      Retrying([&] {
        params.Command(conn,
                       "DELETE FROM " + quoted_table_ + " WHERE \"index_name\" = $1::bigint",
                       "Failed to delete index (string representation): ");
      });
    }
    Params params;
    params.Text(index_number);
    ResultPtr result(params.Exec(
        conn,
        "DELETE FROM " + quoted_table_ + " WHERE CAST(\"index_name\" AS bigint) = $1::bigint", 0));
    if (!CommandOk(result.get())) {
      CoreLogger()->warning(std::string("Note: Failed to delete index numeric representation: ") +
                            PQerrorMessage(conn));
    }
  }
  CoreLogger()->info("Index successfully deleted from Postgres");
}

uint64_t PostgresKeystore::GetNumItems() {
  PGconn* const conn = Connection();
  Params params(statements_.get());
  params.Text(std::to_string(hashed_index_name_));
  // Answering 0 on a failure would make a broken connection look like an empty index.
  ResultPtr result = params.Query(
      conn, "SELECT COUNT(*) FROM " + quoted_table_ + " WHERE \"index_name\" = $1::bigint",
      0, "Failed to count items: ", true);
  return ParseKey(PQgetvalue(result.get(), 0, 0), PQgetlength(result.get(), 0, 0));
}

std::vector<uint64_t> PostgresKeystore::GetAllKeys() {
  PGconn* const conn = Connection();
  CoreLogger()->info("Getting all keys from Postgres");
  Params params(statements_.get());
  params.Text(std::to_string(hashed_index_name_));
  ResultPtr result = params.Query(
      conn, "SELECT \"key\" FROM " + quoted_table_ + " WHERE \"index_name\" = $1::bigint",
      0, "Failed to get all keys: ");
  const int count = PQntuples(result.get());
  std::vector<uint64_t> keys;
  keys.reserve(count);
  for (int row = 0; row < count; ++row) {
    keys.push_back(ParseKey(PQgetvalue(result.get(), row, 0), PQgetlength(result.get(), row, 0)));
  }
  CoreLogger()->info("Retrieved " + std::to_string(keys.size()) + " keys from Postgres");
  return keys;
}

void PostgresKeystore::SetValueSize(const uint64_t& size) { value_size_ = size; }

}  // namespace velquin_encrypted_index::internal::backing_store
