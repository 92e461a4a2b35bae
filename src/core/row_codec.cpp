/*
 * Converts between item fields and flat byte rows laid out as metadata length, id length, id,
 * token, payload, metadata, with the integers little-endian. PackRows writes that layout; the
 * readers first have ReadLayout turn the two lengths into a RowLayout, then test whether the
 * payload and metadata fit before copying them. The payload width is not stored in a row, so the
 * caller passes it, or RowUnpacker infers it from the first row with bytes left over. A row that
 * holds no item does not throw: RowsToItems skips it, while the unpacking path yields blank fields
 * in its place.
 */
#include "core/row_codec.h"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "foundation/logger.h"

namespace velquin_encrypted_index {

namespace {

using Rows = std::vector<std::vector<uint8_t>>;

constexpr uint64_t kFixedBytes = 12;  // M, L and the token
constexpr uint64_t kMaxFieldLength = std::numeric_limits<uint32_t>::max();

// Written byte by byte so the stored order does not depend on the host: 258 becomes 02 01 00 00.
void StoreU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit.
uint32_t LoadU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// The sizes go to the log, while the exception carries just the short fixed text.
[[noreturn]] void Refuse(const std::string& detail, const char* what) {
  velquin::CoreLogger()->error(detail);
  throw std::invalid_argument(what);
}

// Where the fields of one row lie. Every offset is checked against the row's
// size before anything is read; the lengths are 32-bit, so no sum overflows.
struct RowLayout {
  uint64_t size = 0;
  uint64_t metadata_length = 0;
  uint64_t id_length = 0;

  // With a 5-byte id the token lies at 13 and the payload at 17; a 16-byte payload then puts the
  // metadata at 33.
  uint64_t IdOffset() const { return 8; }
  uint64_t TokenOffset() const { return 8 + id_length; }
  uint64_t PayloadOffset() const { return kFixedBytes + id_length; }
  uint64_t MetadataOffset(uint64_t payload_width) const {
    return kFixedBytes + id_length + payload_width;
  }
  // Says nothing about the metadata, so a row cut short inside its metadata still passes.
  bool HoldsPayload(uint64_t width) const { return size >= PayloadOffset() + width; }
  // Passing implies the payload fits too, since the metadata lies behind it. Extra bytes at the
  // end are tolerated.
  bool HoldsMetadata(uint64_t width) const {
    return size >= MetadataOffset(width) + metadata_length;
  }
};

// False for a row that holds no item: empty, shorter than its two lengths, or
// too short for the id and token its id length promises.
bool ReadLayout(const uint8_t* row, size_t size, RowLayout& layout) {
  // Has to come before the two loads, which read bytes 0 to 7. On this return the layout keeps its
  // zeros.
  if (size < 8) return false;
  layout.size = size;
  layout.metadata_length = LoadU32(row);
  layout.id_length = LoadU32(row + 4);
  // The smallest item row is 12 bytes, with an empty id. Payload and metadata are not covered
  // here, so callers test those separately.
  return layout.size >= layout.PayloadOffset();
}

bool ReadLayout(const std::vector<uint8_t>& row, RowLayout& layout) {
  return ReadLayout(row.data(), row.size(), layout);
}

// One loop per mask, so the per-row work carries no per-field test.
template <uint32_t kMask>
std::vector<Item> RowsToItemsMasked(const Rows& data_rows, Rows& content_rows,
                                    uint64_t payload_size) {
  constexpr bool kId = (kMask & static_cast<uint32_t>(ItemIncludeMask::ID)) != 0;
  constexpr bool kMetadata = (kMask & static_cast<uint32_t>(ItemIncludeMask::METADATA)) != 0;
  constexpr bool kContents = (kMask & static_cast<uint32_t>(ItemIncludeMask::CONTENTS)) != 0;
  constexpr bool kVector = (kMask & static_cast<uint32_t>(ItemIncludeMask::VECTOR)) != 0;

  std::vector<Item> items;
  items.reserve(data_rows.size());
  for (size_t i = 0; i < data_rows.size(); ++i) {
    const std::vector<uint8_t>& row = data_rows[i];
    RowLayout layout;
    // A row without the whole layout is read like an absent one, whatever the
    // mask, so every mask returns the same items.
    if (!ReadLayout(row, layout) || !layout.HoldsMetadata(payload_size)) continue;
    // Added after the check, so a skipped row leaves no blank item and the result can be shorter
    // than data_rows.
    Item& item = items.emplace_back();
    const char* bytes = reinterpret_cast<const char*>(row.data());
    if constexpr (kId) item.id.assign(bytes + layout.IdOffset(), layout.id_length);
    if constexpr (kVector) {
      const uint8_t* payload = row.data() + layout.PayloadOffset();
      item.vector.assign(payload, payload + payload_size);
    }
    if constexpr (kMetadata) {
      item.metadata.assign(bytes + layout.MetadataOffset(payload_size), layout.metadata_length);
    }
    if constexpr (kContents) {
      // Pairs by data row index, not by position in the result, so skipped rows do not shift the
      // contents. The swap avoids a copy but takes the bytes out of the caller's content_rows.
      if (i < content_rows.size()) item.contents.swap(content_rows[i]);
    }
  }
  return items;
}

using RowsToItemsLoop = std::vector<Item> (*)(const Rows&, Rows&, uint64_t);

template <uint32_t... kMasks>
constexpr auto MakeLoops(std::integer_sequence<uint32_t, kMasks...>) {
  return std::array<RowsToItemsLoop, sizeof...(kMasks)>{&RowsToItemsMasked<kMasks>...};
}

// Entry m is the loop compiled for mask m, so an index has to lie in 0 to 15.
constexpr auto kRowsToItemsLoops = MakeLoops(std::make_integer_sequence<uint32_t, 16>{});

}  // namespace

// No codes means all fields. Otherwise the id is included whatever the codes say; repeated codes
// change nothing and unknown ones are ignored, so a list of unknown codes yields the id alone.
ItemIncludeMask IncludeCodesToMask(const std::vector<int32_t>& codes) {
  if (codes.empty()) return MaskFromBits(kAllItemFields);
  ItemIncludeMask mask = ItemIncludeMask::ID;
  for (int32_t code : codes) {
    switch (static_cast<ItemField>(code)) {
      case ItemField::VECTOR:
        mask = mask | ItemIncludeMask::VECTOR;
        break;
      case ItemField::METADATA:
        mask = mask | ItemIncludeMask::METADATA;
        break;
      case ItemField::CONTENTS:
        mask = mask | ItemIncludeMask::CONTENTS;
        break;
      default:
        break;
    }
  }
  return mask;
}

std::vector<std::vector<uint8_t>> MetadataToBytes(const std::vector<std::string>& metadata) {
  std::vector<std::vector<uint8_t>> bytes(metadata.size());
  for (size_t i = 0; i < metadata.size(); ++i) {
    bytes[i].assign(metadata[i].begin(), metadata[i].end());
  }
  return bytes;
}

// start_row shifts the payloads alone: with start_row 10 and num_rows 3, payload rows 10 to 12
// join ids, tokens and metadata 0 to 2. Every check runs before the first row is built.
std::vector<std::vector<uint8_t>> PackRows(const std::vector<std::string>& item_ids,
                                           const std::vector<uint32_t>& input_tokens,
                                           const DenseMatrix<uint8_t>& payloads,
                                           uint64_t start_row, uint64_t num_rows,
                                           const std::vector<std::vector<uint8_t>>& metadata,
                                           uint64_t payload_size) {
  // Written so that no sum can wrap; a matrix whose data is shorter than its
  // shape says counts as a bad range too.
  const bool range_fits = start_row <= payloads.rows && num_rows <= payloads.rows - start_row &&
                          (payloads.cols == 0 ||
                           payloads.data.size() / payloads.cols >= start_row + num_rows);
  if (item_ids.size() != num_rows || metadata.size() != num_rows ||
      input_tokens.size() != num_rows || !range_fits) {
    Refuse("Mismatched sizes for inputs or invalid row range.\nnum_rows: " +
               std::to_string(num_rows) + "\nitem_ids.size(): " + std::to_string(item_ids.size()) +
               "\nmetadata.size(): " + std::to_string(metadata.size()) +
               "\ninput_tokens.size(): " + std::to_string(input_tokens.size()) +
               "\nstart_row: " + std::to_string(start_row) +
               "\npayloads.rows(): " + std::to_string(payloads.rows),
           "Mismatched sizes for inputs or invalid row range");
  }
  // The copy below takes payload_size bytes from each matrix row, so a narrower matrix would be
  // read past the row's end.
  if (payloads.cols != payload_size) {
    Refuse("Payload column size does not match expected payload size.\nPayload columns: " +
               std::to_string(payloads.cols) +
               "\nExpected payload size: " + std::to_string(payload_size),
           "Payload column size does not match expected payload size");
  }
  // The row stores lengths in 32 bits; a longer field would be cut silently.
  for (uint64_t i = 0; i < num_rows; ++i) {
    if (item_ids[i].size() > kMaxFieldLength || metadata[i].size() > kMaxFieldLength) {
      Refuse("Row field too long for a data row.\nrow: " + std::to_string(i) +
                 "\nid length: " + std::to_string(item_ids[i].size()) +
                 "\nmetadata length: " + std::to_string(metadata[i].size()),
             "Item id or metadata of 2^32 bytes or more cannot be stored");
    }
  }

  std::vector<std::vector<uint8_t>> rows(num_rows);
  for (uint64_t i = 0; i < num_rows; ++i) {
    const std::string& id = item_ids[i];
    const std::vector<uint8_t>& meta = metadata[i];
    const uint64_t id_length = id.size();
    std::vector<uint8_t>& row = rows[i];
    // The pieces written below fill this size exactly: a 5-byte id, 16-byte payload and 3 bytes of
    // metadata give 12 + 5 + 16 + 3 = 36.
    row.resize(kFixedBytes + id_length + payload_size + meta.size());
    uint8_t* out = row.data();
    StoreU32(out, static_cast<uint32_t>(meta.size()));
    StoreU32(out + 4, static_cast<uint32_t>(id_length));
    if (id_length != 0) std::memcpy(out + 8, id.data(), id_length);
    StoreU32(out + 8 + id_length, input_tokens[i]);
    if (payload_size != 0) {
      std::memcpy(out + kFixedBytes + id_length, payloads.row(start_row + i), payload_size);
    }
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!meta.empty()) {
      std::memcpy(out + kFixedBytes + id_length + payload_size, meta.data(), meta.size());
    }
  }
  return rows;
}

// True once the id and token fit, even if the payload or metadata is cut short.
bool IsItemRow(const std::vector<uint8_t>& row) {
  RowLayout layout;
  return ReadLayout(row, layout);
}

// The view points into the row's own bytes, so it must not outlive the row or any change to its
// buffer.
bool RowItemId(const std::vector<uint8_t>& row, std::string_view& id) {
  RowLayout layout;
  if (!ReadLayout(row, layout)) {
    id = {};
    return false;
  }
  id = std::string_view(reinterpret_cast<const char*>(row.data()) + layout.IdOffset(),
                        layout.id_length);
  return true;
}

// True means the id and token were read, not that the row is complete. The payload buffer needs
// room for width bytes and stays untouched when the row is too short, so the caller must fill it
// beforehand; null skips the payload.
bool UnpackRow(const uint8_t* row, size_t size, uint64_t width, std::string& id, uint32_t& token,
               std::string& metadata, uint8_t* payload) {
  RowLayout layout;
  if (!ReadLayout(row, size, layout)) {
    id.clear();
    metadata.clear();
    token = 0;
    return false;
  }
  const char* bytes = reinterpret_cast<const char*>(row);
  id.assign(bytes + layout.IdOffset(), layout.id_length);
  token = LoadU32(row + layout.TokenOffset());
  if (payload != nullptr && width != 0 && layout.HoldsPayload(width)) {
    std::memcpy(payload, row + layout.PayloadOffset(), width);
  }
  // Tested apart from the payload: with a 5-byte id, width 16 and metadata length 3, a 34-byte row
  // yields its payload but empty metadata, as 36 bytes are needed.
  if (layout.HoldsMetadata(width)) {
    metadata.assign(bytes + layout.MetadataOffset(width), layout.metadata_length);
  } else {
    metadata.clear();
  }
  return true;
}

// A payload_size of 0 means the width is not known yet. The expected count just sizes the
// reservations; more or fewer rows may follow.
RowUnpacker::RowUnpacker(uint64_t payload_size, size_t expected)
    : width_(payload_size), expected_(expected) {
  set_.item_ids.reserve(expected);
  set_.token_indices.reserve(expected);
  set_.metadata.reserve(expected);
  if (width_ != 0) {
    // Dividing keeps the test itself from wrapping, as expected * width_ could.
    if (expected > std::numeric_limits<size_t>::max() / width_) {
      throw std::length_error("Matrix dimensions overflow");
    }
    payload_bytes_.reserve(expected * width_);
  }
}

void RowUnpacker::Add(const std::vector<uint8_t>& row) {
  if (width_ == 0) {
    // The first row longer than its id, token and metadata tells the width.
    RowLayout layout;
    // Such a row cannot tell the width, so a copy waits until a later row does or Finish is
    // called.
    if (!ReadLayout(row, layout) || layout.size <= layout.MetadataOffset(0) + layout.metadata_length) {
      waiting_.push_back(row);
      return;
    }
    // A 36-byte row with a 5-byte id and 3 bytes of metadata gives 36 - (12 + 5 + 3) = 16, which
    // then applies to all rows.
    width_ = layout.size - (layout.MetadataOffset(0) + layout.metadata_length);
    if (expected_ > std::numeric_limits<size_t>::max() / width_) {
      throw std::length_error("Matrix dimensions overflow");
    }
    payload_bytes_.reserve(expected_ * width_);
    // The held rows go first to keep the output in input order, and after width_ is set so that
    // each gets its payload slot.
    for (const std::vector<uint8_t>& earlier : waiting_) Unpack(earlier);
    waiting_ = {};
  }
  Unpack(row);
}

// Appends one entry to every list, even for a row without an item, so index i means the same row
// in ids, tokens, metadata and payloads.
void RowUnpacker::Unpack(const std::vector<uint8_t>& row) {
  uint32_t token = 0;
  uint8_t* payload = nullptr;
  if (width_ != 0) {
    // Zero-filled: a row without a payload keeps its zeros.
    payload_bytes_.resize(payload_bytes_.size() + width_);
    // Taken after the resize, which may move the buffer.
    payload = payload_bytes_.data() + payload_bytes_.size() - width_;
  }
  UnpackRow(row.data(), row.size(), width_, set_.item_ids.emplace_back(), token,
            set_.metadata.emplace_back(), payload);
  set_.token_indices.push_back(token);
}

// Call once, after the last Add: the collected set is moved out.
CandidateSet RowUnpacker::Finish() {
  for (const std::vector<uint8_t>& row : waiting_) Unpack(row);  // no row told a width
  waiting_ = {};
  if (width_ != 0) set_.payloads = DenseMatrix<uint8_t>(std::move(payload_bytes_), width_);
  payload_bytes_ = {};
  return std::move(set_);
}

// Returns one entry per input row, unlike RowsToItems, so positions still match the caller's list.
CandidateSet UnpackRows(const std::vector<std::vector<uint8_t>>& rows, uint64_t payload_size) {
  RowUnpacker unpacker(payload_size, rows.size());
  for (const std::vector<uint8_t>& row : rows) unpacker.Add(row);
  return unpacker.Finish();
}

std::vector<Item> RowsToItems(ItemIncludeMask mask,
                              const std::vector<std::vector<uint8_t>>& data_rows,
                              std::vector<std::vector<uint8_t>>& content_rows,
                              uint64_t payload_size) {
  // The bits index the loop table directly, so they must stay below its 16 entries.
  const uint32_t bits = static_cast<uint32_t>(MaskFromBits(static_cast<uint32_t>(mask)));
  return kRowsToItemsLoops[bits](data_rows, content_rows, payload_size);
}

}  // namespace velquin_encrypted_index
