/*
 * Applies one query's filter in two modes: exactly over parsed item metadata, or against centroid
 * summaries to decide which lists to keep. The constructor picks the mode by filling the members
 * its methods read, and the members of the other mode stay empty. Filter calls then build a local
 * FilterProgram and run it over those members, so no compiled state outlives a call.
 */
#include "filters/metadata_filter.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "filters/compiled_filter.h"
#include "filters/filter_document.h"
#include "filters/json_text.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {

using filter_detail::FilterProgram;
using nlohmann::json;

MetadataFilter::MetadataFilter(const std::vector<std::string>& metadata_texts) {
  metadata_list.reserve(metadata_texts.size());
  readable.reserve(metadata_texts.size());
  std::string why;
  for (const std::string& text : metadata_texts) {
    std::optional<json> value = ReadMetadataText(text, why);
    // Both vectors grow by one entry per text, readable or not, so a position stays the item's
    // position. If the second of three texts is broken, matches can still be 0 and 2.
    readable.push_back(value.has_value());
    // Moving the content out leaves the optional engaged, so the test of value below still tells
    // whether the text was read.
    metadata_list.push_back(value ? std::move(*value) : json());
    // The post-increment is 0 for the first failure only; later failures overwrite why but not the
    // kept reason.
    if (!value && unreadable_count++ == 0) first_unreadable_reason = why;
  }
}

MetadataFilter::MetadataFilter(const CentroidMetadataMap& centroid_metadata,
                               const std::vector<uint32_t>& centroid_ids)
    : centroid_metadata(centroid_metadata), centroid_ids(centroid_ids) {
  // The test bisects hash lists; decoded summaries are ascending already, but
  // a list built by hand out of order must not make it miss a hash.
  for (auto& [path, map] : this->centroid_metadata) {
    // These are the object's own copies, so sorting leaves the caller's map untouched.
    for (auto& [id, summary] : map) {
      std::vector<uint32_t>& hashes = summary.value_hashes;
      if (!std::is_sorted(hashes.begin(), hashes.end())) std::sort(hashes.begin(), hashes.end());
    }
  }
}

std::vector<uint32_t> MetadataFilter::FilterMetadataIndices(const json& filter,
                                                            bool validate) const {
  if (validate) ValidateFilters(filter);
  FilterProgram program(filter);
  std::vector<uint32_t> matches;
  for (size_t i = 0; i < metadata_list.size(); ++i) {
    // The readable flag is tested first because an unreadable text left a null placeholder, which
    // must not be evaluated as metadata.
    if (readable[i] && program.Evaluate(metadata_list[i])) {
      matches.push_back(static_cast<uint32_t>(i));
    }
  }
  return matches;
}

std::vector<uint32_t> MetadataFilter::PreFilterCentroids(const json& filter, bool validate) const {
  if (validate) ValidateFilters(filter);
  FilterProgram program(filter);
  std::vector<uint32_t> retained;
  for (uint32_t id : centroid_ids) {
    if (program.MayMatch(centroid_metadata, id)) retained.push_back(id);
  }
  return retained;
}

bool MetadataFilter::CentroidMayMatch(const json& filter, uint32_t centroid_id) const {
  // The filter is compiled again on every call; for many centroids PreFilterCentroids compiles it
  // once.
  FilterProgram program(filter);
  return program.MayMatch(centroid_metadata, centroid_id);
}

bool MetadataFilter::EvaluateFilter(const json& filter, const json& metadata) {
  FilterProgram program(filter);
  return program.Evaluate(metadata);
}

bool MetadataFilter::EvaluateOperator(const std::string& op, const json& field_value,
                                      const json& operand) {
  FilterProgram program;
  filter_detail::CompiledOperator compiled = FilterProgram::CompileOperator(op, operand);
  return program.EvaluateOperator(compiled, field_value, "");
}

}  // namespace velquin_encrypted_index
