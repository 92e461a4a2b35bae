// Centroid metadata summaries: for each metadata field path and each centroid
// (list), the range of the numbers and the CRC-32 hashes of the strings,
// booleans and arrays its items carry under that path. A query skips lists
// whose summaries cannot match its filter. Each field path is stored as one
// CentroidList buffer; this file is its only writer and reader.
//
// Stateless; safe to call from any thread on distinct arguments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velquin_encrypted_index {

namespace summary_fb {
struct CentroidList;
}

// No number accumulated yet: the start of every range.
inline constexpr double kEmptyPairMin = 9876543211.0;
inline constexpr double kEmptyPairMax = -9876543211.0;
// The range of a string or boolean item summary, kept out of merges; also the
// stored default of an absent min/max.
inline constexpr double kNoNumberPairMin = -9876543211.0;
inline constexpr double kNoNumberPairMax = 9876543211.0;

struct CentroidSummary {
  uint32_t centroid_id = 0;
  double min = kEmptyPairMin;
  double max = kEmptyPairMax;
  std::vector<uint32_t> value_hashes;  // stored summaries: ascending, each once

  bool HasEmptyPair() const { return min == kEmptyPairMin && max == kEmptyPairMax; }
  bool HasNoNumberPair() const { return min == kNoNumberPairMin && max == kNoNumberPairMax; }
  friend bool operator==(const CentroidSummary&, const CentroidSummary&) = default;
};

using CentroidMap = std::map<uint32_t, CentroidSummary>;
using CentroidMetadataMap = std::map<std::string, CentroidMap>;
// One item summary per occurrence of a path in one update batch, in order met.
using MetadataSummary = std::map<std::string, std::vector<CentroidSummary>>;

// CRC-32 (zlib) of the bytes: the hash of a string, of "true"/"false", and of
// an array's compact JSON text.
uint32_t SummaryHash(std::string_view bytes);

// Folds the batch's item summaries into the stored buffers: buffers[j] is the
// stored buffer of fields[j] (empty when none). Returns one buffer per field;
// a field whose new entries are all covered keeps its stored bytes. A stored
// buffer that fails verification throws std::runtime_error (logged at
// CRITICAL) and no buffer is returned, so damaged bytes are never replaced by
// a summary that lost their content.
std::vector<std::vector<uint8_t>> MergeCentroidMetadataMaps(
    const std::vector<std::string>& fields, const std::vector<std::vector<uint8_t>>& buffers,
    MetadataSummary& summary);

// Reads a verified root table; later entries replace earlier ones with the
// same centroid id.
CentroidMap DeserializeCentroidList(const summary_fb::CentroidList& root);

// Decodes the stored buffers of a query's field paths. An empty buffer gives
// the field no entry (with a warning on the log and on stderr). Any failure,
// a buffer that fails verification included, throws std::runtime_error
// "Error while converting buffer to map of centroid map: <why>".
CentroidMetadataMap ConvertBuffersToCentroidMaps(const std::vector<std::string>& fields,
                                                 const std::vector<std::vector<uint8_t>>& buffers);

// Encodes one field's map (ascending centroid order, defaults omitted), so that
// equal maps give equal bytes.
std::vector<uint8_t> SerializeCentroidList(const CentroidMap& map);

// Verifies a stored buffer and decodes it; an empty buffer is an empty map.
// Throws std::runtime_error when verification fails; nothing is decoded then.
CentroidMap DecodeCentroidList(const std::vector<uint8_t>& buffer);

}  // namespace velquin_encrypted_index
