/*
 * Builds the associated data that ties sealed contents and summary records to their place, and
 * checks opened rows against the keys they were read under. Each binding is a distinct label
 * followed by fixed-width fields, so the two kinds cannot be confused. Sealing and opening must
 * produce identical bytes, so changing a label or field order makes existing bound values
 * unopenable.
 */
#include "core/value_binding.h"

#include <string_view>

#include "core/row_codec.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace velquin_encrypted_index {
namespace {

// Shifting keeps the bytes independent of host order: 0x0102 becomes 02 01, then six zeros.
void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

std::vector<uint8_t> Label(std::string_view label, size_t extra) {
  std::vector<uint8_t> out;
  out.reserve(label.size() + extra);
  out.assign(label.begin(), label.end());
  return out;
}

}  // namespace

// Reads kSealIvSize bytes at row_iv; AddItems passes the start of the sealed row.
std::vector<uint8_t> ContentsBinding(uint64_t item_hash_id, const uint8_t* row_iv) {
  std::vector<uint8_t> aad = Label("velquin contents 1", 8 + kSealIvSize);
  AppendLittleEndian(aad, item_hash_id);
  aad.insert(aad.end(), row_iv, row_iv + kSealIvSize);
  return aad;
}

std::vector<uint8_t> SummaryBinding(uint64_t path_key) {
  std::vector<uint8_t> aad = Label("velquin summary 1", 8);
  AppendLittleEndian(aad, path_key);
  return aad;
}

bool RowsAreInTheirPlaces(const std::vector<std::vector<uint8_t>>& rows,
                          const std::vector<uint64_t>& hash_ids, const uint8_t (&data_key)[32]) {
  std::vector<std::string_view> ids;
  std::vector<uint64_t> expected;
  ids.reserve(rows.size());
  expected.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string_view id;
    // Skipping both pushes keeps ids and expected aligned.
    if (!RowItemId(rows[i], id)) continue;
    ids.push_back(id);
    expected.push_back(hash_ids[i]);
  }
  return HashIdViewsToKeys(ids, data_key) == expected;
}

// Matches exact text, so rewording either message at its source changes the result.
bool IsPlaceFailure(const std::string& step) {
  return step == "Decryption final step failed" || step == "Failed to decrypt";
}

}  // namespace velquin_encrypted_index
