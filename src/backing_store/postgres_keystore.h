// PostgresKeystore: the Keystore for the POSTGRES location. One store keeps its
// rows in one table (item layout for INDEX, ITEMS and DATA, configuration layout
// for CONFIG), shared with other stores and indexes and told apart by the index
// number. Each store owns its own libpq connection from construction to
// destruction; batch writes, and batch reads and deletes of several key groups,
// are one transaction each (reads at REPEATABLE READ, one snapshot); a statement
// or transaction that the server aborts for a deadlock or a serialization
// failure is run again a few times. PushMap is a compare-and-set under the
// transaction-scoped advisory lock 42; AcquireLock takes session advisory locks
// of the two-key form on the store's connection.
//
// A connection that dropped (a server restart, an ended session) fails the
// statement in flight and is made again at the next call, its statements
// prepared again, unless a lock taken on it is still alive: the session took
// the lock with it, so until every such lock is destroyed each call fails with
// LockLostError instead.
//
// Thread safety: one thread at a time (REQUIRES: external synchronization).
#pragma once

#include <memory>
#include <string>

#include "backing_store/keystore.h"
#include "foundation/db_config.h"

typedef struct pg_conn PGconn;

namespace velquin_encrypted_index::internal::backing_store {

class PostgresKeystore : public Keystore {
 public:
  // Connects with config.connection_string_ and creates the table config.table_name_
  // when it does not exist. Throws std::bad_optional_access when either is
  // missing, std::invalid_argument for a table name PostgreSQL cannot hold
  // exactly (NUL byte, more than 63 bytes), std::runtime_error when the server
  // refuses or the table does not fit; no connection stays open on failure.
  PostgresKeystore(const velquin::DBConfig& config, const std::string& name,
                   const uint64_t& index_id, int role);
  ~PostgresKeystore() override;

  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const DenseMatrix<uint8_t>& values) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(const uint64_t& key, const std::vector<uint8_t>& value) override;
  // A refused compare-and-set and a failed step both answer false; only
  // LockLostError is thrown.
  bool PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map,
               const uint64_t& version_key, const uint64_t& expected_version) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& key) override;
  std::vector<uint8_t> GetItem(const uint64_t& key) override;
  std::pair<std::vector<uint8_t>, uint64_t> GetMap(const uint64_t& map_key,
                                                   const uint64_t& version_key) override;
  DenseMatrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  void PushConfigItem(const std::string& name, const std::vector<uint8_t>& value) override;
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  bool PushConfigItemIfAbsent(const std::string& name, const std::vector<uint8_t>& value) override;
  std::unique_ptr<StoreLock> AcquireLock(uint32_t lock_id, LockMode mode,
                                         std::chrono::milliseconds wait) override;
  void CheckLocksHeld() override;
  void DeleteIndex() override;
  uint64_t GetNumItems() override;
  std::vector<uint64_t> GetAllKeys() override;
  void SetValueSize(const uint64_t& size) override;

  // The statements prepared on the store's connection (defined with the store).
  struct Statements;

 private:
  // The connection, made again first when the last one dropped (see above).
  PGconn* Connection();
  // Upserts (key, value) pairs in groups of at most 1000 rows, inside one transaction.
  void UpsertInTransaction(const std::vector<std::pair<uint64_t, const uint8_t*>>& rows,
                           const std::vector<size_t>& sizes);
  // (key, value) of the stored rows among keys, read in bounded groups.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> QueryBatchRows(
      const std::vector<uint64_t>& keys);
  // Creates the index on the index number and key of an item table unless it
  // exists.
  void EnsureIndexNumberIndex(PGconn* connection);
  void VerifyTableSchema(PGconn* connection, bool is_config);
  // Inserts a configuration record, `on_conflict` saying what a namesake gets;
  // true when a row was written.
  bool InsertRecord(const std::string& name, const std::vector<uint8_t>& value,
                    const char* on_conflict);

  uint64_t value_size_ = 8;
  // Batches go in as plain inserts, which skip the server's conflict check
  // (about a quarter of its work per row), until one meets a stored key: that
  // batch runs again as an upsert, and so does every later one.
  bool plain_inserts_ = true;
  std::string connection_string_;
  // Shared with the locks taken through the store, which may outlive it.
  std::shared_ptr<PGconn> connection_;
  std::unique_ptr<Statements> statements_;
  std::string index_name_;
  uint64_t hashed_index_name_ = 0;
  std::string table_name_;
  int32_t role_ = 0;
  std::string quoted_table_;  // table_name_ as a quoted SQL identifier
};

}  // namespace velquin_encrypted_index::internal::backing_store
