#include "backing_store/postgres_keystore.h"

#include <stdexcept>

namespace velquin_encrypted_index::internal::backing_store {

PostgresKeystore::PostgresKeystore(const velquin::DBConfig&, const std::string&, const uint64_t&, int) { throw std::runtime_error("not yet"); }
PostgresKeystore::~PostgresKeystore() = default;
void PostgresKeystore::BatchPushItems(const std::vector<uint64_t>& keys, const DenseMatrix<uint8_t>& values) { throw std::runtime_error("not yet"); }
void PostgresKeystore::BatchPushVariable(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& values) { throw std::runtime_error("not yet"); }
void PostgresKeystore::PushItem(const uint64_t& key, const std::vector<uint8_t>& value) { throw std::runtime_error("not yet"); }
bool PostgresKeystore::PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map, const uint64_t& version_key, const uint64_t& expected_version) { throw std::runtime_error("not yet"); }
void PostgresKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) { throw std::runtime_error("not yet"); }
void PostgresKeystore::DeleteItem(const uint64_t& key) { throw std::runtime_error("not yet"); }
std::vector<uint8_t> PostgresKeystore::GetItem(const uint64_t& key) { throw std::runtime_error("not yet"); }
std::pair<std::vector<uint8_t>, uint64_t> PostgresKeystore::GetMap(const uint64_t& map_key, const uint64_t& version_key) { throw std::runtime_error("not yet"); }
DenseMatrix<uint8_t> PostgresKeystore::BatchGetItems(const std::vector<uint64_t>& keys) { throw std::runtime_error("not yet"); }
std::vector<std::vector<uint8_t>> PostgresKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) { throw std::runtime_error("not yet"); }
void PostgresKeystore::PushConfigItem(const std::string& name, const std::vector<uint8_t>& value) { throw std::runtime_error("not yet"); }
std::vector<uint8_t> PostgresKeystore::LoadConfigItem(const std::string& name) { throw std::runtime_error("not yet"); }
bool PostgresKeystore::ConfigItemExists(const std::string& name) { throw std::runtime_error("not yet"); }
void PostgresKeystore::DeleteIndex() { throw std::runtime_error("not yet"); }
uint64_t PostgresKeystore::GetNumItems() { throw std::runtime_error("not yet"); }
std::vector<uint64_t> PostgresKeystore::GetAllKeys() { throw std::runtime_error("not yet"); }
void PostgresKeystore::SetValueSize(const uint64_t& size) { value_size_ = size; }

}
