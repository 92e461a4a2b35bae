#include "backing_store/redis_keystore.h"

#include <stdexcept>

namespace velquin_encrypted_index::internal::backing_store {

RedisKeystore::RedisKeystore(const velquin::DBConfig&, const std::string&, const uint64_t&, int) { throw std::runtime_error("not yet"); }
RedisKeystore::~RedisKeystore() = default;
void RedisKeystore::ContextDeleter::operator()(Context*) const {}
std::map<std::string, std::string> RedisKeystore::ParseConnectionString(const std::string&) { return {}; }
void RedisKeystore::BatchPushItems(const std::vector<uint64_t>& keys, const DenseMatrix<uint8_t>& values) { throw std::runtime_error("not yet"); }
void RedisKeystore::BatchPushVariable(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& values) { throw std::runtime_error("not yet"); }
void RedisKeystore::PushItem(const uint64_t& key, const std::vector<uint8_t>& value) { throw std::runtime_error("not yet"); }
bool RedisKeystore::PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map, const uint64_t& version_key, const uint64_t& expected_version) { throw std::runtime_error("not yet"); }
void RedisKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) { throw std::runtime_error("not yet"); }
void RedisKeystore::DeleteItem(const uint64_t& key) { throw std::runtime_error("not yet"); }
std::vector<uint8_t> RedisKeystore::GetItem(const uint64_t& key) { throw std::runtime_error("not yet"); }
std::pair<std::vector<uint8_t>, uint64_t> RedisKeystore::GetMap(const uint64_t& map_key, const uint64_t& version_key) { throw std::runtime_error("not yet"); }
DenseMatrix<uint8_t> RedisKeystore::BatchGetItems(const std::vector<uint64_t>& keys) { throw std::runtime_error("not yet"); }
std::vector<std::vector<uint8_t>> RedisKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) { throw std::runtime_error("not yet"); }
void RedisKeystore::PushConfigItem(const std::string& name, const std::vector<uint8_t>& value) { throw std::runtime_error("not yet"); }
std::vector<uint8_t> RedisKeystore::LoadConfigItem(const std::string& name) { throw std::runtime_error("not yet"); }
bool RedisKeystore::ConfigItemExists(const std::string& name) { throw std::runtime_error("not yet"); }
void RedisKeystore::DeleteIndex() { throw std::runtime_error("not yet"); }
uint64_t RedisKeystore::GetNumItems() { throw std::runtime_error("not yet"); }
std::vector<uint64_t> RedisKeystore::GetAllKeys() { throw std::runtime_error("not yet"); }
void RedisKeystore::SetValueSize(const uint64_t& size) { value_size_ = size; }

}
