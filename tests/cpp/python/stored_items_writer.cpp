// Adds items to a stored index past the checks of today's upsert, as an older
// build (or a damaged store) could have left them, so that the Python suite
// can test what its results make of them.
//
//   stored_items_writer <redis connection string> <hash> <index name> <key hex> <item>...
//
// Each item is "<id>:<metadata as hex>:<value>[:<contents as hex>]": an
// untrained item of list 0 whose vector holds <value> in every place and whose
// metadata is the given bytes, stored as they are. Contents, when any item has
// them, are sealed as builds before contents named their row sealed them. The
// locations are the ones a Client gets when all three are
// DBConfig("redis", <hash>, <connection string>).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ingest_batch.h"
#include "index/encrypted_index.h"
#include "index/encrypted_index_test_peer.h"

namespace {

uint8_t HexByte(const std::string& text, size_t at) {
  if (at + 2 > text.size()) throw std::invalid_argument("odd number of hex digits");
  return static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16));
}

std::string FromHex(const std::string& text) {
  std::string bytes;
  for (size_t at = 0; at < text.size(); at += 2) bytes.push_back(static_cast<char>(HexByte(text, at)));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: stored_items_writer <connection string> <hash> <index name> <key hex> "
                 "<id:metadata-hex:value>...\n";
    return 2;
  }
  try {
    const velquin::DBConfig location(velquin::REDIS, std::string(argv[2]), std::string(argv[1]));
    const std::string name = argv[3];
    const std::string key_text = FromHex(argv[4]);
    if (key_text.size() != 32) throw std::invalid_argument("the key must be 32 bytes");
    uint8_t key[32];
    std::memcpy(key, key_text.data(), 32);

    velquin::Logger logger;
    logger.configure("error", false);
    const velquin_encrypted_index::IndexParams params(name, key, location, location, location,
                                                      location, 1, false, std::nullopt);
    velquin::EncryptedIndex index(name, key, params, &logger, nullptr);
    const uint64_t dimension = index.index_config()->dimension();
    if (dimension == 0) throw std::runtime_error("the index has no dimension yet");

    velquin_encrypted_index::IngestBatch batch;
    std::vector<float> values;
    bool with_contents = false;
    for (int i = 5; i < argc; ++i) {
      const std::string item = argv[i];
      const size_t first = item.find(':');
      const size_t second = item.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) {
        throw std::invalid_argument("an item is <id>:<metadata hex>:<value>[:<contents hex>]");
      }
      const size_t third = item.find(':', second + 1);
      batch.ids.push_back(item.substr(0, first));
      batch.metadata.push_back(FromHex(item.substr(first + 1, second - first - 1)));
      values.insert(values.end(), dimension,
                    std::stof(item.substr(second + 1, third - second - 1)));
      const std::string contents =
          third == std::string::npos ? std::string() : FromHex(item.substr(third + 1));
      batch.contents.emplace_back(contents.begin(), contents.end());
      with_contents = with_contents || third != std::string::npos;
    }
    if (!with_contents) batch.contents.clear();
    batch.input_tokens.assign(batch.ids.size(), 0);
    batch.payloads = velquin_encrypted_index::DenseMatrix<uint8_t>(batch.ids.size(),
                                                                   dimension * sizeof(float));
    std::memcpy(batch.payloads.data.data(), values.data(), values.size() * sizeof(float));
    velquin_encrypted_index::EncryptedIndexCore& core =
        velquin::EncryptedIndexTestPeer::Core(index);
    if (with_contents) core.binding_version = 0;
    core.AddItems(batch);
  } catch (const std::exception& e) {
    std::cerr << "stored_items_writer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
