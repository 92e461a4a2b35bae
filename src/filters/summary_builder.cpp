/*
 * Turns one item's parsed metadata into field paths and per-path summaries tagged with the item's
 * centroid. The public function first checks nesting without recursion, then hands over to a
 * recursive walk. The walk records each object member before descending into its value, so a
 * container has a summary of its own besides those of the fields inside it. Results are appended
 * to the caller's set and map, so successive calls can build up one batch.
 */
#include "filters/summary_builder.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "filters/json_text.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {

using nlohmann::json;

namespace {

// Booleans are hashed as words, so true and the string "true" give the same hash and a summary
// cannot tell them apart by it. The statics compute each hash once.
uint32_t BooleanHash(bool value) {
  static const uint32_t kTrue = SummaryHash("true");
  static const uint32_t kFalse = SummaryHash("false");
  return value ? kTrue : kFalse;
}

CentroidSummary ItemSummary(const json& value, uint32_t centroid_id) {
  CentroidSummary s;
  s.centroid_id = centroid_id;
  switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      s.min = s.max = value.get<double>();
      break;
    case json::value_t::string:
      // A string has no numeric range, so it gets the reserved no-number pair, not the empty pair
      // that null and objects keep.
      s.min = kNoNumberPairMin;
      s.max = kNoNumberPairMax;
      s.value_hashes.push_back(SummaryHash(value.get_ref<const std::string&>()));
      break;
    case json::value_t::boolean:
      s.min = kNoNumberPairMin;
      s.max = kNoNumberPairMax;
      s.value_hashes.push_back(BooleanHash(value.get<bool>()));
      break;
    case json::value_t::array:
      // The compact text of the whole array is hashed besides its elements: ["a","b"] gives three
      // hashes, for the array, a and b.
      s.value_hashes.push_back(SummaryHash(value.dump()));
      // Looks one level deep. [3, "x", 7] gives the range 3 to 7; a nested array or object adds
      // nothing to the range and is hashed only as part of the whole text.
      for (const json& element : value) {
        if (element.is_number()) {
          const double v = element.get<double>();
          if (v < s.min) s.min = v;
          if (v > s.max) s.max = v;
        } else if (element.is_string()) {
          s.value_hashes.push_back(SummaryHash(element.get_ref<const std::string&>()));
        } else if (element.is_boolean()) {
          s.value_hashes.push_back(BooleanHash(element.get<bool>()));
        }
      }
      // Numbers spanning exactly the no-number pair would read as a string's
      // range and be left out of the merge; one step wider keeps them.
      if (s.HasNoNumberPair()) s.min = std::nextafter(s.min, -std::numeric_limits<double>::infinity());
      break;
    default:  // null, object: the empty pair, no hashes
      break;
  }
  return s;
}

// `has_prefix` tells the top level (no prefix) from the empty key as prefix:
// {"": {"x": 1}} gives "" and ".x", the paths a filter names them by.
void CollectSummaries(const json& metadata, std::set<std::string>& field_paths,
                      uint32_t centroid_id, MetadataSummary& summary, const std::string& prefix,
                      bool has_prefix) {
  try {
    if (metadata.is_array()) {
      // Elements share the array's path: {"a": [{"b": 1}, {"b": 2}]} gives one summary for a and
      // two for a.b.
      for (const json& element : metadata) {
        CollectSummaries(element, field_paths, centroid_id, summary, prefix, has_prefix);
      }
      return;
    }
    // A scalar ends the walk here; its summary was already added by the object or array above it.
    if (!metadata.is_object()) return;
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
      // Dots in keys are not escaped, so {"a.b": 1} and {"a": {"b": 1}} both produce the path a.b.
      const std::string path = has_prefix ? prefix + "." + it.key() : it.key();
      field_paths.insert(path);
      // Appends without merging, so a path may hold several summaries of the same centroid.
      summary[path].push_back(ItemSummary(it.value(), centroid_id));
      CollectSummaries(it.value(), field_paths, centroid_id, summary, path, true);
    }
  } catch (const std::exception& e) {
    const std::string message =
        std::string("Error while retrieving keys and metadata centroid map: ") + e.what();
    velquin::CurrentLogger()->critical(message);
    throw std::runtime_error(message);
  }
}

}  // namespace

void RetrieveKeysAndMetadataCentroidMap(const json& metadata, std::set<std::string>& field_paths,
                                        const uint32_t& centroid_id, MetadataSummary& summary,
                                        const std::string& prefix) {
  // Levels are counted from metadata itself, whatever the prefix: 256 levels pass and 257 are
  // refused, before anything is added to the outputs.
  if (NestsDeeperThan(metadata, kMaxNestingDepth)) {
    // Refused before the recursion, which would otherwise run out of stack.
    const std::string message =
        "Error while retrieving keys and metadata centroid map: metadata is nested deeper than " +
        std::to_string(kMaxNestingDepth) + " levels";
    velquin::CurrentLogger()->critical(message);
    throw std::runtime_error(message);
  }
  CollectSummaries(metadata, field_paths, centroid_id, summary, prefix, !prefix.empty());
}

}  // namespace velquin_encrypted_index
