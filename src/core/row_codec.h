// Row codec: the plaintext of an item's data row and the free functions that
// build rows from a batch and read them back, as columns for retrieval and
// ranking (UnpackRows) or as whole items for get (RowsToItems).
//
// Data row, all integers unsigned 32-bit little-endian (L id length, P payload
// width, M metadata length; P is not stored):
//
//   0        4  M
//   4        4  L
//   8        L  id bytes
//   8+L      4  token (the list the item was added under)
//   12+L     P  payload (the float32 vector, little-endian)
//   12+L+P   M  metadata JSON text
//
// Rows arrive here only after authenticated opening, but the decoders still
// check every length against the row's size and never read past its end.
// Stateless; safe to call from any thread on distinct inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/candidate_set.h"
#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index {

// One item as get decodes it; the fields its mask does not select stay empty.
struct Item {
  std::string id;
  std::string metadata;          // JSON text
  std::vector<uint8_t> vector;   // payload_size bytes
  std::vector<uint8_t> contents;
};

// Bit set of the Item fields to fill. Values above 15 count as 15.
enum class ItemIncludeMask : uint32_t {
  ID = 1,
  METADATA = 2,
  CONTENTS = 4,
  VECTOR = 8,
};

constexpr uint32_t kAllItemFields = 15;

constexpr ItemIncludeMask operator|(ItemIncludeMask a, ItemIncludeMask b) {
  return static_cast<ItemIncludeMask>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// The mask for raw bits; anything above 15 is all fields.
constexpr ItemIncludeMask MaskFromBits(uint32_t bits) {
  return static_cast<ItemIncludeMask>(bits > kAllItemFields ? kAllItemFields : bits);
}

constexpr bool HasField(ItemIncludeMask mask, ItemIncludeMask field) {
  return (static_cast<uint32_t>(mask) & static_cast<uint32_t>(field)) != 0;
}

// The include codes that get accepts.
enum class ItemField : int32_t {
  VECTOR = 0,
  METADATA = 1,
  CONTENTS = 2,
};

// ID plus the field of each known code (other codes add nothing); no codes at
// all select every field.
ItemIncludeMask IncludeCodesToMask(const std::vector<int32_t>& codes);

// The bytes of each text, in order.
std::vector<std::vector<uint8_t>> MetadataToBytes(const std::vector<std::string>& metadata);

// Data rows of items [start_row, start_row + num_rows) of a batch: item_ids,
// input_tokens and metadata hold the num_rows entries of these items, payloads
// is the whole batch's matrix. Logs at ERROR through the core logger and throws
// std::invalid_argument when the list sizes or the row range do not fit, when
// payloads.cols != payload_size, or when an id or metadata text is 2^32 bytes
// or longer (its length would not fit the row).
std::vector<std::vector<uint8_t>> PackRows(const std::vector<std::string>& item_ids,
                                           const std::vector<uint32_t>& input_tokens,
                                           const DenseMatrix<uint8_t>& payloads,
                                           uint64_t start_row, uint64_t num_rows,
                                           const std::vector<std::vector<uint8_t>>& metadata,
                                           uint64_t payload_size);

// True when the row holds an item: at least 8 bytes and long enough for its id
// and token. UnpackRows reads every other row (empty, or with an id length
// pointing past its end) as an empty row.
bool IsItemRow(const std::vector<uint8_t>& row);

// The id of an opened row, viewed in place; false (and `id` empty) for a row
// that holds no item.
bool RowItemId(const std::vector<uint8_t>& row, std::string_view& id);

// One opened row of `size` bytes read as UnpackRows reads it with `width`
// payload bytes: its id, token and metadata text, and its payload copied to
// `payload` when that is not null and the row holds one (else `payload` is left
// as it is). A row that holds no item gives false, an empty id and metadata
// and token 0.
bool UnpackRow(const uint8_t* row, size_t size, uint64_t width, std::string& id, uint32_t& token,
               std::string& metadata, uint8_t* payload);

// Opened rows as columns: one id, token, payload row and metadata text per row.
// payload_size 0 derives the width from the first row longer than its id,
// token and metadata. A row without an item gives an empty id, token 0, a zero
// payload and no metadata; a row too short for its payload or metadata gives a
// zero payload or no metadata. payloads is 0 x 0 when the width is 0.
// token_indices holds each row's token.
CandidateSet UnpackRows(const std::vector<std::vector<uint8_t>>& rows, uint64_t payload_size);

// UnpackRows a row at a time, for rows opened in parts: the columns are the
// same as UnpackRows gives for all the rows at once, while only one part's
// rows need be held. Rows that come before the width is known (only rows
// without a payload) wait, copied, until it is.
class RowUnpacker {
 public:
  // `expected`: how many rows will come, at most (room is made for them once).
  RowUnpacker(uint64_t payload_size, size_t expected);
  void Add(const std::vector<uint8_t>& row);
  // The columns of every row added; the unpacker is empty after.
  CandidateSet Finish();

 private:
  void Unpack(const std::vector<uint8_t>& row);

  uint64_t width_;
  size_t expected_;
  std::vector<std::vector<uint8_t>> waiting_;
  CandidateSet set_;
  std::vector<uint8_t> payload_bytes_;
};

// One Item per data row that holds a whole item (id, token, payload_size bytes
// of payload and its metadata), in row order, with the fields of `mask`; rows
// without one (empty: the id is not stored) give no item. Contents i moves out
// of content_rows[i] when selected and not empty, leaving it empty.
std::vector<Item> RowsToItems(ItemIncludeMask mask,
                              const std::vector<std::vector<uint8_t>>& data_rows,
                              std::vector<std::vector<uint8_t>>& content_rows,
                              uint64_t payload_size);

}  // namespace velquin_encrypted_index
