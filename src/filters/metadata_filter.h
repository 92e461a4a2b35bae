// MetadataFilter: evaluation of one query's filter, either exactly against the
// metadata of candidate items (post-filtering) or conservatively against
// per-centroid summaries (pre-filtering: a list is dropped only when no item
// of it can match). Filters come from ParseFilters (filter_document.h).
//
// Each call of FilterMetadataIndices or PreFilterCentroids prepares the filter
// once (paths split, "$regex" patterns compiled once per distinct pattern)
// and reuses it for every candidate or centroid. Objects are meant to live on
// one query's stack; distinct objects may be used from distinct threads.
//
// Includes the JSON library: for the filter engine and the index only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filters/centroid_summary.h"

namespace velquin_encrypted_index {

class MetadataFilter {
 public:
  // Post-filtering: reads each text as ReadMetadataText does (an empty text
  // is {}). A text that cannot be read (stored by an older build, or damaged)
  // matches no filter; UnreadableCount tells the caller how many there were.
  explicit MetadataFilter(const std::vector<std::string>& metadata_texts);

  // Texts given to the post-filtering constructor that could not be read, and
  // why the first could not (log-safe: kind and position, never a value).
  size_t UnreadableCount() const { return unreadable_count; }
  const std::string& FirstUnreadableReason() const { return first_unreadable_reason; }

  // Pre-filtering: `centroid_metadata` must hold the decoded maps of every
  // path GetFilterFields lists for the filter (a path without a map is taken
  // to be carried by no item). `centroid_ids` should be every list of the
  // codebook: a list without summaries may still hold matches (for
  // {"f": {"$exists": false}}, say).
  MetadataFilter(const CentroidMetadataMap& centroid_metadata,
                 const std::vector<uint32_t>& centroid_ids);

  // Positions of the metadata that match, ascending. With `validate`,
  // ValidateFilters runs first. Errors end the call without a result.
  std::vector<uint32_t> FilterMetadataIndices(const nlohmann::json& filter, bool validate) const;

  // The members of centroid_ids that may hold a match, in their order. Never
  // drops a list holding an item for which exact evaluation holds.
  std::vector<uint32_t> PreFilterCentroids(const nlohmann::json& filter, bool validate) const;

  // One centroid's may-match test.
  bool CentroidMayMatch(const nlohmann::json& filter, uint32_t centroid_id) const;

  // One filter against one metadata value. Unsupported operators, "$type"
  // names and regex patterns throw std::invalid_argument (logged at CRITICAL);
  // the JSON library's own type and iterator errors pass through unchanged.
  static bool EvaluateFilter(const nlohmann::json& filter, const nlohmann::json& metadata);

  // One field operator against a present (non-null) field value.
  static bool EvaluateOperator(const std::string& op, const nlohmann::json& field_value,
                               const nlohmann::json& operand);

 private:
  std::vector<nlohmann::json> metadata_list;
  std::vector<bool> readable;  // per entry of metadata_list
  size_t unreadable_count = 0;
  std::string first_unreadable_reason;
  CentroidMetadataMap centroid_metadata;
  std::vector<uint32_t> centroid_ids;
};

}  // namespace velquin_encrypted_index
