/*
 * Turns stored FlatBuffers bytes into ordered maps of per-centroid ranges and hashes, folds new
 * item summaries into them and encodes the result again. When writing, MergeCentroidMetadataMaps
 * decodes each field, tests whether the new entries could add anything and re-encodes if so; when
 * reading, ConvertBuffersToCentroidMaps decodes the fields of a query. Both go through
 * DecodeField, which verifies a buffer before its contents are read. Ascending hash lists tie the
 * steps together: decoding and merging establish the order, and the coverage test bisects on it.
 */
#include "filters/centroid_summary.h"

#include <zlib.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <stdexcept>

#include "filters/centroid_list_generated.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {

namespace {

constexpr size_t kBuilderInitialSize = 1024;
// Verifier bounds: a summary is two levels deep; one table per centroid.
constexpr flatbuffers::uoffset_t kMaxDepth = 8;
// Comes to 67,108,864 tables, the root included; a buffer with more fails verification.
constexpr flatbuffers::uoffset_t kMaxTables = 1u << 26;

// Being [[noreturn]], it lets ConvertBuffersToCentroidMaps end in its catch block without a
// return.
[[noreturn]] void FailCritical(const std::string& message) {
  velquin::CurrentLogger()->critical(message);
  throw std::runtime_error(message);
}

// Verifies before anything is read; null when the buffer is not a CentroidList.
const summary_fb::CentroidList* VerifiedRoot(const std::vector<uint8_t>& buffer) {
  // FlatBuffers accessors follow stored offsets unchecked, so damaged bytes must be caught here.
  // The returned root points into `buffer`, which must stay alive and unchanged while the root is
  // in use.
  flatbuffers::Verifier verifier(buffer.data(), buffer.size(), kMaxDepth, kMaxTables);
  if (!summary_fb::VerifyCentroidListBuffer(verifier)) return nullptr;
  return summary_fb::GetCentroidList(buffer.data());
}

// Throws without logging: both callers catch the exception and log it through FailCritical, so a
// failure is recorded once.
CentroidMap DecodeField(const std::vector<uint8_t>& buffer, const std::string& field) {
  if (buffer.empty()) return {};
  const summary_fb::CentroidList* root = VerifiedRoot(buffer);
  if (root == nullptr) {
    throw std::runtime_error("Metadata summary buffer for field '" + field +
                             "' failed verification");
  }
  return DeserializeCentroidList(*root);
}

// An unknown centroid or a single missing hash is enough for false. With a stored range of [2, 9],
// an entry of [3, 5] fits and one of [1, 5] does not. A needless false costs a re-encoding; a
// wrong true would lose the new entry.
bool Covered(const CentroidMap& stored, const std::vector<CentroidSummary>& entries) {
  for (const CentroidSummary& e : entries) {
    const auto it = stored.find(e.centroid_id);
    if (it == stored.end()) return false;
    const CentroidSummary& o = it->second;
    if (!e.HasEmptyPair() && !(o.min <= e.min && e.max <= o.max)) return false;
    if (!e.value_hashes.empty()) {
      if (o.value_hashes.empty()) return false;
      for (uint32_t h : e.value_hashes) {
        if (!std::binary_search(o.value_hashes.begin(), o.value_hashes.end(), h)) return false;
      }
    }
  }
  return true;
}

// Ranges only widen: stored [2, 9] and an item holding 12 give [2, 12]. A centroid not yet in the
// map starts from the inverted empty pair, so a first number such as 5 sets both ends.
CentroidMap Merge(CentroidMap map, const std::vector<CentroidSummary>& entries) {
  std::set<uint32_t> touched;
  for (const CentroidSummary& e : entries) {
    CentroidSummary& w = map[e.centroid_id];
    w.centroid_id = e.centroid_id;
    // Without this test a string or boolean item would stretch the range to its placeholder
    // bounds, and the range would no longer rule out ordinary numbers.
    if (!e.HasNoNumberPair()) {
      if (e.min < w.min) w.min = e.min;
      if (e.max > w.max) w.max = e.max;
    }
    if (!e.value_hashes.empty()) {
      w.value_hashes.insert(w.value_hashes.end(), e.value_hashes.begin(), e.value_hashes.end());
      touched.insert(e.centroid_id);
    }
  }
  // One sorted union per list for the whole batch.
  for (uint32_t id : touched) {
    // Stored {3, 9} plus batch hashes 9, 5, 3 sorts to 3, 3, 5, 9, 9 and ends as {3, 5, 9};
    // std::unique drops adjacent repeats only, so the sort must come first.
    std::vector<uint32_t>& hashes = map[id].value_hashes;
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  }
  return map;
}

}  // namespace

uint32_t SummaryHash(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes uInt lengths; feed long strings in pieces.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    // Passing the running value back in makes the pieces hash exactly as one pass over the whole
    // string would.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

std::vector<std::vector<uint8_t>> MergeCentroidMetadataMaps(
    const std::vector<std::string>& fields, const std::vector<std::vector<uint8_t>>& buffers,
    MetadataSummary& summary) {
  if (fields.size() != buffers.size()) {
    const std::string message = "Expected one metadata buffer per field, got " +
                                std::to_string(buffers.size()) + " buffers for " +
                                std::to_string(fields.size()) + " fields";
    velquin::CurrentLogger()->critical(message);
    throw std::invalid_argument(message);
  }
  std::vector<std::vector<uint8_t>> result;
  result.reserve(fields.size());
  for (size_t j = 0; j < fields.size(); ++j) {
    CentroidMap stored;
    try {
      // Decoding comes before the check for new entries, so a damaged buffer stops the call even
      // if this batch has nothing for its field.
      stored = DecodeField(buffers[j], fields[j]);
    } catch (const std::runtime_error& e) {
      FailCritical(e.what());
    }
    const auto found = summary.find(fields[j]);
    if (found == summary.end() || found->second.empty()) {
      result.push_back(buffers[j]);
      continue;
    }
    if (!stored.empty() && Covered(stored, found->second)) {
      result.push_back(buffers[j]);
      continue;
    }
    result.push_back(SerializeCentroidList(Merge(std::move(stored), found->second)));
  }
  return result;
}

// Does no checking of its own, so the caller must have verified the buffer behind `root`.
CentroidMap DeserializeCentroidList(const summary_fb::CentroidList& root) {
  CentroidMap map;
  const auto* entries = root.entries();
  if (entries == nullptr) return map;
  for (const summary_fb::CentroidSummary* entry : *entries) {
    CentroidSummary s;
    s.centroid_id = entry->centroid_id();
    // A min or max missing from the buffer reads as the schema's default, not as the empty pair
    // the struct starts with.
    s.min = entry->min();
    s.max = entry->max();
    if (const auto* hashes = entry->value_hashes()) {
      s.value_hashes.assign(hashes->begin(), hashes->end());
      // Lookups bisect; keep that sound even for a list written out of order.
      if (!std::is_sorted(s.value_hashes.begin(), s.value_hashes.end())) {
        std::sort(s.value_hashes.begin(), s.value_hashes.end());
      }
    }
    map[s.centroid_id] = std::move(s);
  }
  return map;
}

// Unlike the field-wise functions, this one throws without logging.
CentroidMap DecodeCentroidList(const std::vector<uint8_t>& buffer) {
  if (buffer.empty()) return {};
  const summary_fb::CentroidList* root = VerifiedRoot(buffer);
  if (root == nullptr) throw std::runtime_error("Metadata summary buffer failed verification");
  return DeserializeCentroidList(*root);
}

CentroidMetadataMap ConvertBuffersToCentroidMaps(const std::vector<std::string>& fields,
                                                 const std::vector<std::vector<uint8_t>>& buffers) {
  // The try also covers the count check, so a mismatch reaches the caller as std::runtime_error,
  // whereas MergeCentroidMetadataMaps throws std::invalid_argument for it.
  try {
    if (fields.size() != buffers.size()) {
      throw std::invalid_argument("Expected one metadata buffer per field, got " +
                                  std::to_string(buffers.size()) + " buffers for " +
                                  std::to_string(fields.size()) + " fields");
    }
    CentroidMetadataMap result;
    for (size_t j = 0; j < fields.size(); ++j) {
      if (buffers[j].empty()) {
        const std::string warning = "Warning: Empty metadata buffer for field '" + fields[j] + "'.";
        velquin::CurrentLogger()->warning(warning);
        std::cerr << warning << std::endl;
        continue;
      }
      result[fields[j]] = DecodeField(buffers[j], fields[j]);
    }
    return result;
  } catch (const std::exception& e) {
    FailCritical(std::string("Error while converting buffer to map of centroid map: ") + e.what());
  }
}

std::vector<uint8_t> SerializeCentroidList(const CentroidMap& map) {
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  std::vector<flatbuffers::Offset<summary_fb::CentroidSummary>> offsets;
  offsets.reserve(map.size());
  for (const auto& [id, s] : map) {
    // The hash vector must be finished before its table is started, because FlatBuffers does not
    // allow building one object inside another.
    const auto hashes = builder.CreateVector(s.value_hashes);
    offsets.push_back(summary_fb::CreateCentroidSummary(builder, id, s.min, s.max, hashes));
  }
  const auto entries = builder.CreateVector(offsets);
  builder.Finish(summary_fb::CreateCentroidList(builder, entries));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace velquin_encrypted_index
