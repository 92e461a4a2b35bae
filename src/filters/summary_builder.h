// Building the item summaries of one update batch from parsed item metadata.
// Includes the JSON library: for the filter engine and the index's metadata
// update only.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "filters/centroid_summary.h"

namespace velquin_encrypted_index {

// Adds every field path of `metadata` (members of objects, through nested
// objects and arrays, joined with '.') to `field_paths`, and one item summary
// per occurrence to summary[path]. Arrays pass their path on to their
// elements; scalars at the top give nothing. An empty `prefix` is the top
// level; the empty key below it is a path of its own ({"": {"x": 1}} gives ""
// and ".x"). Any failure, metadata nested deeper than kMaxNestingDepth
// included, is logged at CRITICAL and thrown as std::runtime_error "Error
// while retrieving keys and metadata centroid map: <why>"; what was added
// before stays.
void RetrieveKeysAndMetadataCentroidMap(const nlohmann::json& metadata,
                                        std::set<std::string>& field_paths,
                                        const uint32_t& centroid_id, MetadataSummary& summary,
                                        const std::string& prefix);

}  // namespace velquin_encrypted_index
