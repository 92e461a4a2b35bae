// A stored summary buffer of one field path, as read back from the index
// store: verification and decoding, re-encoding, merging a new item into it,
// and the pre-filter's reading of whatever numbers and hashes it holds.
// Input: the buffer itself.
#include <stdexcept>

#include "filters/centroid_summary.h"
#include "filters/metadata_filter.h"
#include "fuzz_support.h"

using namespace velquin_encrypted_index;
using nlohmann::json;

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> buffer(data, data + size);
  CentroidMap map;
  try {
    map = DecodeCentroidList(buffer);
  } catch (const std::runtime_error&) {
    // A buffer that fails verification is refused everywhere alike.
    bool refused = false;
    try {
      ConvertBuffersToCentroidMaps({"f"}, {buffer});
    } catch (const std::runtime_error&) {
      refused = true;
    }
    FUZZ_CHECK(refused, "");
    return 0;
  }

  // Encoding is canonical: what was decoded encodes to bytes that decode and
  // encode to the same bytes.
  const std::vector<uint8_t> encoded = SerializeCentroidList(map);
  FUZZ_CHECK(SerializeCentroidList(DecodeCentroidList(encoded)) == encoded, "");

  const CentroidMetadataMap maps = ConvertBuffersToCentroidMaps({"f"}, {buffer});
  FUZZ_CHECK(buffer.empty() ? maps.empty() : maps.size() == 1, "");

  // Merging one more item widens the stored summary and never loses an entry.
  MetadataSummary summary;
  CentroidSummary item;
  item.centroid_id = map.empty() ? 0 : map.begin()->first;
  item.min = item.max = 1.5;
  summary["f"].push_back(item);
  const auto merged = MergeCentroidMetadataMaps({"f"}, {buffer}, summary);
  FUZZ_CHECK(merged.size() == 1, "");
  const CentroidMap widened = DecodeCentroidList(merged[0]);
  for (const auto& [id, entry] : map) FUZZ_CHECK(widened.count(id) == 1, std::to_string(id));

  static const json kFilters[] = {
      {{"f", {{"$eq", 1}}}},         {{"f", {{"$eq", "a"}}}},
      {{"f", {{"$eq", true}}}},      {{"f", {{"$gt", 0}}}},
      {{"f", {{"$lte", -1e300}}}},   {{"f", {{"$in", {1, "a", false, json::array({1})}}}}},
      {{"f", {{"$exists", true}}}},  {{"$or", {{{"f", {{"$eq", 2}}}}, {{"g", {{"$eq", 2}}}}}}},
  };
  std::vector<uint32_t> ids;
  for (const auto& [id, entry] : map) ids.push_back(id);
  ids.push_back(map.empty() ? 0 : map.rbegin()->first + 1);  // a list without a summary
  CentroidMetadataMap with_g = maps;
  with_g["g"];
  const MetadataFilter prefilter(with_g, ids);
  for (const json& filter : kFilters) {
    const std::vector<uint32_t> kept = prefilter.PreFilterCentroids(filter, true);
    FUZZ_CHECK(kept.size() <= ids.size(), "");
  }
  return 0;
}
