// Data rows as the core reads them back from a store: a small index in memory
// whose items' rows are replaced by rows from the input, sealed under the
// index's data key as a writer with the key would (an older build, a damaged
// store, another holder), then read by id (get, every field mask) and by list
// (retrieval, the query road) and all at once (training's read).
// Input: up to 3 rows, then up to 3 contents (FuzzedDataProvider strings); an
// empty row removes the item's row.
#include <stdexcept>

#include "core/encrypted_index_core.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"
#include "fuzz_support.h"

using namespace velquin_encrypted_index;

namespace {

const std::vector<std::string> kIds = {"a", "bb", "c"};
constexpr uint64_t kPayload = 8;

velquin::Logger& QuietLogger() {
  static velquin::Logger logger;
  static const bool configured = (logger.configure("critical", true, "/dev/null"), true);
  (void)configured;
  return logger;
}

EncryptedIndexCore& Core() {
  static std::unique_ptr<EncryptedIndexCore> core = [] {
    const uint8_t key[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                             2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
    const velquin::DBConfig memory(velquin::MEMORY);
    IndexParams params("fuzz", key, memory, memory, memory, velquin::DBConfig(), 1, false,
                       std::nullopt);
    params.vocab_size = 2;
    params.payload_size = kPayload;
    auto made = EncryptedIndexCore::CreateIndex(params, &QuietLogger());
    IngestBatch batch;
    batch.ids = kIds;
    batch.input_tokens = {0, 1, 0};
    batch.payloads = DenseMatrix<uint8_t>(std::vector<uint8_t>(3 * kPayload, 1), kPayload);
    batch.metadata = {"{}", "{\"k\": 1}", ""};
    batch.contents = {{'x'}, {}, {'y', 'z'}};
    made->AddItems(batch);
    return made;
  }();
  return *core;
}

}  // namespace

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  EncryptedIndexCore& core = Core();
  std::vector<std::vector<uint8_t>> rows, contents;
  for (size_t i = 0; i < kIds.size(); ++i) {
    const std::string row = input.ConsumeRandomLengthString();
    rows.emplace_back(row.begin(), row.end());
  }
  for (size_t i = 0; i < kIds.size(); ++i) {
    const std::string text = input.ConsumeRandomLengthString();
    contents.emplace_back(text.begin(), text.end());
  }

  const std::vector<uint64_t> row_keys = HashIdsToKeys(kIds, core.data_key);
  const std::vector<uint64_t> content_keys = HashIdsToKeys(kIds, core.content_key);
  for (size_t i = 0; i < kIds.size(); ++i) {
    if (rows[i].empty()) {
      core.data_store->DeleteItem(row_keys[i]);
    } else {
      core.data_store->BatchPushVariable({row_keys[i]}, BatchEncryptVariable({rows[i]}, core.data_key));
    }
    core.items_store->BatchPushVariable({content_keys[i]},
                                        BatchEncryptVariable({contents[i]}, core.content_key));
  }

  for (const std::vector<int32_t>& include :
       std::vector<std::vector<int32_t>>{{}, {0}, {1}, {0, 1}, {2}}) {
    try {
      const std::vector<Item> items = core.GetItems({"a", "bb", "c", "absent"}, include);
      FUZZ_CHECK(items.size() <= kIds.size(), "");
    } catch (const std::runtime_error&) {
      // a row refused after opening
    }
  }
  try {
    const CandidateSet set = core.RetrieveTokenItems({0, 1});
    FUZZ_CHECK(set.item_ids.size() == set.metadata.size(), "");
    FUZZ_CHECK(set.payloads.rows == 0 || set.payloads.rows == set.item_ids.size(), "");
    FUZZ_CHECK(set.token_indices.size() == 3 && set.token_indices[2] <= set.item_ids.size(), "");
  } catch (const std::runtime_error&) {
  }
  try {
    const IngestBatch& all = core.RetrieveAllEmbeddings();
    FUZZ_CHECK(all.ids.size() == all.input_tokens.size() && all.ids.size() == all.metadata.size(),
               "");
    FUZZ_CHECK(all.payloads.rows == 0 || all.payloads.rows == all.ids.size(), "");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
