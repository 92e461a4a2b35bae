// RedisKeystore: the Keystore for the REDIS location. One index number's values
// live in two hashes on one server (a byte-named hash of items, a decimal-named
// hash of the counter map); configuration records live in the hash named by the
// table name. One blocking connection, opened by the constructor, optionally TLS
// with the server's certificate and host name verified. Every command has a
// timeout (the connection string's `timeout` in seconds, 5 by default); a
// connection that timed out or broke is made again at the next call, never
// read from again. Locks are leases with a lifetime, renewed while held; while
// locks taken through a store are alive, its batch writes and deletes and its PushMap
// are made on the server only as long as every one of those leases is there,
// in the same step, and fail with LockLostError otherwise.
//
// Thread safety: one thread at a time (REQUIRES: external synchronization).
// PushMap is one server-side script, atomic against every other client.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backing_store/keystore.h"
#include "foundation/db_config.h"

namespace velquin_encrypted_index::internal::backing_store {

class RedisKeystore : public Keystore {
 public:
  // Parses config.connection_string_ ("host:H,port:P,db:D[,timeout:S,ssl:true,
  // ca_cert:F,ca_path:D,cert:F,key:F]"), connects, optionally starts TLS, selects the
  // database and pings. Throws std::runtime_error on any failure (no connection
  // stays open), std::bad_optional_access when config has no table name.
  RedisKeystore(const velquin::DBConfig& config, const std::string& index_name,
                const uint64_t& index_id, int role);
  ~RedisKeystore() override;

  void BatchPushItems(const std::vector<uint64_t>& keys,
                      const DenseMatrix<uint8_t>& values) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(const uint64_t& key, const std::vector<uint8_t>& value) override;
  bool PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map,
               const uint64_t& version_key, const uint64_t& expected_version) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& key) override;
  std::vector<uint8_t> GetItem(const uint64_t& key) override;
  std::pair<std::vector<uint8_t>, uint64_t> GetMap(const uint64_t& map_key,
                                                   const uint64_t& version_key) override;
  DenseMatrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Lends the values inside the server's replies, which the views keep.
  ValueViews BatchViewVariable(const std::vector<uint64_t>& keys) override;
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

  // The pairs of a connection string, later keys replacing earlier ones. Exposed
  // for tests; needs no server.
  static std::map<std::string, std::string> ParseConnectionString(const std::string& text);

  // The lifetime of the leases taken from now on in this process (15 s unless
  // a test shortened it); every holder of an index should use one lifetime.
  // For tests only.
  static void SetLeaseLifetimeForTesting(std::chrono::milliseconds lifetime);

  struct Lease;  // a held lock

 private:
  struct Context;  // the hiredis connection, kept out of this header

  // The leases of the locks taken through this store that are alive; throws
  // LockLostError when one of them is known to be lost.
  std::vector<std::shared_ptr<Lease>> LiveLeases();
  // Runs `verb hash args...` on the server only while every one of `leases`
  // is there (in commands of at most 1000 arguments), else fails with
  // LockLostError. REQUIRES: leases not empty.
  void FencedWrite(const std::vector<std::shared_ptr<Lease>>& leases, std::string_view verb,
                   const std::vector<std::string_view>& args);

  // The byte-named hash of the index number's items.
  std::string Hash() const;
  void PipelinedWrites(const std::vector<uint64_t>& keys,
                       const std::vector<const uint8_t*>& data,
                       const std::vector<size_t>& sizes);

  uint64_t value_size_ = 8;
  // Shared with the locks taken through the store, which may outlive it.
  std::shared_ptr<Context> context_;
  // This store's owner token in lock leases, and the leases it holds by (lock
  // id, exclusive).
  std::string lock_owner_;
  std::map<std::pair<uint32_t, bool>, std::weak_ptr<Lease>> leases_;
  std::string index_name_;
  uint64_t hashed_index_name_;
  std::string table_name_;
  int32_t role_;
};

}  // namespace velquin_encrypted_index::internal::backing_store
