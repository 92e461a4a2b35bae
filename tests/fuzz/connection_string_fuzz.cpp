// Connection strings a caller hands to DBConfig: the Redis store's reader of
// "key:value,..." pairs, and the masking of a location for the core's log line,
// which must never show a password that libpq would read from the string.
// Input: the connection string.
#include <libpq-fe.h>

#include <string>

#include "backing_store/redis_keystore.h"
#include "core/encrypted_index_core.h"
#include "fuzz_support.h"

using velquin_encrypted_index::internal::backing_store::RedisKeystore;

namespace {

bool IsSecret(const std::string& keyword) {
  return keyword == "password" || keyword == "sslpassword";
}

// The secrets libpq reads from the text that a log line could only show by
// leaking them: no blank, '=', quote or backslash (so no rebuilt pair and no
// quoting can form them) and found in no other keyword or value.
std::vector<std::string> TellableSecrets(const std::string& text) {
  std::vector<std::string> secrets;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return secrets;
  // The placeholder shown for a string that cannot be shown.
  std::string others = "(connection string not shown)\n";
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    others += std::string(o->keyword) + "\n";
    if (o->val != nullptr && !IsSecret(o->keyword)) others += std::string(o->val) + "\n";
  }
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || !IsSecret(o->keyword)) continue;
    const std::string value = o->val;
    if (value.size() >= 4 && value.find_first_of(" \t\n\r\f\v='\\") == std::string::npos &&
        value.find_first_not_of('*') != std::string::npos &&
        others.find(value) == std::string::npos) {
      secrets.push_back(value);
    }
  }
  PQconninfoFree(options);
  return secrets;
}

}  // namespace

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto params = RedisKeystore::ParseConnectionString(text);
  size_t bytes = 0;
  for (const auto& [key, value] : params) {
    // A key ends at its colon and a value at its comma.
    FUZZ_CHECK(key.find(':') == std::string::npos, key);
    FUZZ_CHECK(value.find(',') == std::string::npos, value);
    FUZZ_CHECK(text.find(key + ":" + value) != std::string::npos, key);
    bytes += key.size() + value.size() + 1;
  }
  FUZZ_CHECK(bytes <= text.size() + 1, "");

  velquin_encrypted_index::LocationForLog(velquin::DBConfig(velquin::REDIS, "t", text));
  const std::string shown =
      velquin_encrypted_index::LocationForLog(velquin::DBConfig(velquin::POSTGRES, "t", text));
  for (const std::string& secret : TellableSecrets(text)) {
    FUZZ_CHECK(shown.find(secret) == std::string::npos, "shown: " + shown);
  }
  return 0;
}
