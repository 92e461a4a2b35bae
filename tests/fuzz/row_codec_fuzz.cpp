// Opened data rows, as retrieval and get read them: the row-at-a-time reader,
// the column reader, and the item reader under every field mask. They must
// agree with each other, and a row that holds exactly one whole item must be
// the row the writer makes of that item.
// Input: one byte of payload width (0..63), one byte of field mask, then up to
// 16 rows as FuzzedDataProvider strings.
#include <cstring>
#include <stdexcept>

#include "core/row_codec.h"
#include "fuzz_support.h"

using namespace velquin_encrypted_index;

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint64_t width = input.ConsumeIntegralInRange<uint64_t>(0, 63);
  const uint32_t mask_bits = input.ConsumeIntegral<uint8_t>();
  std::vector<std::vector<uint8_t>> rows;
  for (const std::string& text : velquin_fuzz::ConsumeTexts(input, 16)) {
    rows.emplace_back(text.begin(), text.end());
  }

  const CandidateSet columns = UnpackRows(rows, width);
  FUZZ_CHECK(columns.item_ids.size() == rows.size(), "");
  FUZZ_CHECK(columns.metadata.size() == rows.size(), "");
  FUZZ_CHECK(columns.token_indices.size() == rows.size(), "");
  if (width != 0) {
    FUZZ_CHECK(columns.payloads.rows == rows.size() && columns.payloads.cols == width, "");
  } else {
    // The width comes from the rows; still one payload row per row, or none.
    FUZZ_CHECK(columns.payloads.rows == (columns.payloads.cols == 0 ? 0 : rows.size()), "");
  }

  std::vector<std::vector<uint8_t>> contents(rows.size());
  for (size_t i = 0; i < contents.size(); ++i) contents[i].assign(i % 3, uint8_t(i));
  const std::vector<Item> items = RowsToItems(MaskFromBits(mask_bits), rows, contents, width);
  FUZZ_CHECK(items.size() <= rows.size(), "");

  size_t whole = 0;
  std::vector<uint8_t> payload(width + 1, 0xAB);
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<uint8_t>& row = rows[r];
    std::string id, metadata;
    uint32_t token = 1;
    const bool holds = UnpackRow(row.data(), row.size(), width, id, token, metadata,
                                 payload.data());
    FUZZ_CHECK(holds == IsItemRow(row), "");
    FUZZ_CHECK(payload[width] == 0xAB, "wrote past the payload");
    if (width != 0) {
      FUZZ_CHECK(id == columns.item_ids[r] && metadata == columns.metadata[r] &&
                     token == columns.token_indices[r],
                 "row " + std::to_string(r));
    }
    if (!holds) continue;

    // Every field of the row lies inside it.
    FUZZ_CHECK(12 + id.size() <= row.size(), "");
    uint32_t metadata_length;
    std::memcpy(&metadata_length, row.data(), 4);
    if (row.size() < 12 + id.size() + width + metadata_length) continue;
    ++whole;
    if (row.size() != 12 + id.size() + width + metadata_length || width == 0) continue;
    const std::vector<uint8_t> bytes(row.begin() + 12 + id.size(),
                                     row.begin() + 12 + id.size() + width);
    const auto packed = PackRows({id}, {token}, DenseMatrix<uint8_t>(bytes, width), 0, 1,
                                 {std::vector<uint8_t>(metadata.begin(), metadata.end())}, width);
    FUZZ_CHECK(packed.size() == 1 && packed[0] == row, "row " + std::to_string(r));
  }
  // get returns exactly the rows that hold a whole item.
  FUZZ_CHECK(items.size() == whole, std::to_string(items.size()) + " of " + std::to_string(whole));
  return 0;
}
