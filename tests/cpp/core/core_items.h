// Batches of test items for the write- and read-path tests: each item's payload
// is made from its id and a version, so a test can tell an old row from a new.
#pragma once

#include <string>
#include <vector>

#include "core/ingest_batch.h"

namespace velquin_test {

using velquin_encrypted_index::IngestBatch;

inline std::vector<uint8_t> TestPayload(const std::string& id, int version, size_t size) {
  std::vector<uint8_t> bytes(size);
  uint8_t seed = static_cast<uint8_t>(version * 31);
  for (char c : id) seed = static_cast<uint8_t>(seed * 7 + static_cast<uint8_t>(c));
  for (size_t j = 0; j < size; ++j) bytes[j] = static_cast<uint8_t>(seed + 13 * j);
  return bytes;
}

struct TestItem {
  std::string id;
  uint32_t token = 0;
  int version = 0;
  std::string metadata;
  std::string contents;  // "" = none
};

// A batch of the items with payloads of `payload_size` bytes; contents are
// carried only when with_contents is set, metadata only when some item has any.
inline IngestBatch MakeBatch(const std::vector<TestItem>& items, size_t payload_size,
                             bool with_contents = false) {
  IngestBatch batch;
  std::vector<uint8_t> payload;
  bool any_metadata = false;
  for (const TestItem& item : items) {
    batch.ids.push_back(item.id);
    batch.input_tokens.push_back(item.token);
    const auto bytes = TestPayload(item.id, item.version, payload_size);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    any_metadata = any_metadata || !item.metadata.empty();
    if (with_contents) batch.contents.emplace_back(item.contents.begin(), item.contents.end());
  }
  if (any_metadata) {
    for (const TestItem& item : items) batch.metadata.push_back(item.metadata);
  }
  if (payload_size != 0 && !items.empty()) {
    batch.payloads = velquin_encrypted_index::DenseMatrix<uint8_t>(std::move(payload), payload_size);
  }
  return batch;
}

// n items "<prefix><i>" under one token.
inline IngestBatch ManyItems(const std::string& prefix, size_t n, uint32_t token,
                             size_t payload_size) {
  std::vector<TestItem> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = {prefix + std::to_string(i), token, 0, "", ""};
  return MakeBatch(items, payload_size);
}

}  // namespace velquin_test
