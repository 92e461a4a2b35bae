// Where metadata filters meet an index: folding upserted metadata into the
// per-centroid summaries, pre-filtering lists by those summaries, and the
// exact post-filter of retrieved candidates.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/encrypted_index_core.h"
#include "filters/centroid_summary.h"
#include "filters/filter_document.h"
#include "filters/json_text.h"
#include "filters/metadata_filter.h"
#include "filters/summary_builder.h"
#include "foundation/log_safe_error.h"
#include "index/encrypted_index.h"

namespace velquin {

using velquin_encrypted_index::QuantizerMatrix;

namespace {

// Null, [] and {} all mean that no filter was given, and both filtering methods then let
// everything through.
bool IsAbsentFilter(const nlohmann::json& filter) {
  return filter.is_null() || (filter.is_array() && filter.empty()) ||
         (filter.is_object() && filter.empty());
}

// Tests for the four characters JSON allows as whitespace. Empty text counts as blank too, so rows
// without metadata are passed over without a warning.
bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

// The sign test guards the cast: a count of -1 would otherwise become over four billion centroids.
// Without a codebook the count is 0.
uint32_t CentroidCount(const Quantizers& quantizers) {
  if (quantizers.coarse.empty() || quantizers.coarse[0].num_centroids < 0) return 0;
  return static_cast<uint32_t>(quantizers.coarse[0].num_centroids);
}

// The identity mapping, where position i is centroid i, so RetrieveTrained can translate probe
// positions the same way with and without a filter.
std::vector<uint32_t> AllCentroids(uint32_t count) {
  std::vector<uint32_t> ids(count);
  for (uint32_t i = 0; i < count; ++i) ids[i] = i;
  return ids;
}

}  // namespace

// Gathers the fields of the new rows into one summary, then reads, merges and writes back the
// stored summaries of just the paths those rows touched. metadata[i] belongs to list_ids[i]; when
// the lengths differ, the surplus of the longer one is ignored.
void EncryptedIndex::UpdateMetadata(const std::vector<std::string>& metadata,
                                    const std::vector<uint32_t>& list_ids) {
  Log(INFO, "UpdateMetadata");
  // A set, so a path shared by many rows is read and written once.
  std::set<std::string> paths;
  velquin_encrypted_index::MetadataSummary summary;
  const size_t count = std::min(metadata.size(), list_ids.size());
  for (size_t i = 0; i < count; ++i) {
    const std::string& text = metadata[i];
    if (IsBlank(text)) continue;
    // Upserts refuse what filters cannot read; a text stored by an older
    // build (or damaged) is skipped here with a line that quotes none of it.
    std::string why;
    const std::optional<nlohmann::json> parsed =
        velquin_encrypted_index::ReadMetadataText(text, why);
    if (!parsed) {
      Log(WARNING, "Skipping invalid JSON metadata at index " + std::to_string(i) + ": " + why);
      continue;
    }
    velquin_encrypted_index::RetrieveKeysAndMetadataCentroidMap(*parsed, paths, list_ids[i],
                                                               summary, "");
  }
  // When every text was blank or unreadable, the store is neither read nor written.
  if (paths.empty()) {
    Log(INFO, "No valid metadata found to update, skipping metadata update");
    return;
  }
  // The same ordered list goes to the read, the merge and the push, because the buffers carry no
  // path of their own and are matched to paths by position.
  const std::vector<std::string> ordered(paths.begin(), paths.end());
  const std::vector<std::vector<uint8_t>> stored = core_->GetCentroidMetadata(ordered);
  const std::vector<std::vector<uint8_t>> merged =
      velquin_encrypted_index::MergeCentroidMetadataMaps(ordered, stored, summary);
  core_->PushCentroidMetadata(ordered, merged);
}

// Narrows the coarse codebook to the lists that may hold matches. The result either sets
// all_centroids or carries a cut codebook together with the original ids of its rows. A list that
// passes can still hold rows that do not match, so PostFiltering has to follow.
PreFilterResult EncryptedIndex::PreFiltering(const std::string& filters) {
  Log(INFO, "PreFiltering");
  // Parsed outside the try block, so an error in the filter text reaches the caller without the
  // pre-filtering prefix.
  const nlohmann::json filter = velquin_encrypted_index::ParseFilters(filters);
  const uint32_t n = CentroidCount(*quantizers_);
  // Leaves result.quantizers empty; all_centroids tells RetrieveTrained to probe the index's own
  // codebook, which spares a copy.
  const auto everything = [&] {
    PreFilterResult result;
    result.centroid_ids = AllCentroids(n);
    result.all_centroids = true;
    return result;
  };
  if (IsAbsentFilter(filter)) {
    Log(INFO, "No filters, returning all " + std::to_string(n) + " centroids");
    return everything();
  }
  try {
    const std::vector<std::string> paths = velquin_encrypted_index::GetFilterFields(filter);
    const std::vector<std::vector<uint8_t>> buffers = core_->GetCentroidMetadata(paths);
    // With no summary to judge by, no list can be ruled out.
    if (buffers.empty()) {
      Log(INFO, "Client metadata buffers are empty, returning all " + std::to_string(n) +
                    " centroids");
      return everything();
    }
    const velquin_encrypted_index::CentroidMetadataMap maps =
        velquin_encrypted_index::ConvertBuffersToCentroidMaps(paths, buffers);
    // Every list is a candidate: one without a summary of a field may still
    // hold matches (an $exists: false, say), and the filter engine decides.
    const velquin_encrypted_index::MetadataFilter prefilter(maps, AllCentroids(n));
    std::vector<uint32_t> matched = prefilter.PreFilterCentroids(filter, true);
    // Bounds the ids by the current codebook: with n = 100, id 99 stays and id 100 goes. The order
    // of the remaining ids is kept.
    matched.erase(std::remove_if(matched.begin(), matched.end(),
                                 [n](uint32_t id) { return id >= n; }),
                  matched.end());

    PreFilterResult result;
    for (const QuantizerMatrix& matrix : quantizers_->coarse) {
      QuantizerMatrix cut;
      const uint64_t cols = matrix.centroids.cols;
      std::vector<float> rows;
      rows.reserve(matched.size() * cols);
      // Rows are copied in the order of matched, which becomes centroid_ids below. With matched
      // {2, 5}, cut row 1 is the vector of centroid 5.
      for (uint32_t id : matched) {
        if (id >= matrix.centroids.rows) continue;
        const float* row = matrix.centroids.row(id);
        rows.insert(rows.end(), row, row + cols);
      }
      cut.centroids = DenseMatrix<float>(std::move(rows), cols);
      // Taken from the rows really copied; when nothing matched it is 0, and RetrieveTrained then
      // probes nothing.
      cut.num_centroids = static_cast<int32_t>(cut.centroids.rows);
      result.quantizers.coarse.push_back(std::move(cut));
    }
    result.quantizers.secondary = quantizers_->secondary;
    result.centroid_ids = std::move(matched);
    return result;
  } catch (const std::exception& e) {
    // Two texts are built: the one from LogTextOf goes to the log and travels with the new
    // exception, while the full e.what() goes only into the message for the caller.
    const std::string log_text = std::string("Error while pre-filtering: ") + LogTextOf(e);
    Log(CRITICAL, log_text);
    throw WithLogText<std::runtime_error>(std::string("Error while pre-filtering: ") + e.what(),
                                          log_text);
  }
}

// Tests the filter on each candidate's own metadata and rebuilds the set from the rows that match.
// Ids, metadata and payloads are parallel by row, so the same keep list cuts all three.
CandidateSet EncryptedIndex::PostFiltering(CandidateSet candidates, const std::string& filters) {
  const nlohmann::json filter = velquin_encrypted_index::ParseFilters(filters);
  if (IsAbsentFilter(filter)) return candidates;
  Log(INFO, "PostFiltering");
  const velquin_encrypted_index::MetadataFilter exact(candidates.metadata);
  if (exact.UnreadableCount() > 0) {
    // Texts stored by an older build (or damaged) cost their own match only;
    // one line per query, quoting none of them.
    Log(WARNING, "Metadata of " + std::to_string(exact.UnreadableCount()) + " of " +
                     std::to_string(candidates.metadata.size()) +
                     " candidates cannot be read and matches no filter (first: " +
                     exact.FirstUnreadableReason() + ")");
  }
  std::vector<uint32_t> keep = exact.FilterMetadataIndices(filter, true);
  // The empty set carries no group offsets either, unlike a set that kept at least one row.
  if (keep.empty()) return CandidateSet();
  // Ascending order keeps the rows of a group together, and the binary search for the group
  // offsets depends on it.
  std::sort(keep.begin(), keep.end());

  // The kept indices come from the metadata column, so a shorter id or payload column ends in an
  // exception instead of a read past its end.
  const auto out_of_bounds = [this](const char* text) {
    Log(CRITICAL, text);
    throw std::out_of_range(text);
  };
  CandidateSet result;
  result.item_ids.reserve(keep.size());
  for (uint32_t k : keep) {
    if (k >= candidates.item_ids.size()) out_of_bounds("Index out of bounds while filtering item_ids");
    result.item_ids.push_back(candidates.item_ids[k]);
  }
  result.metadata.reserve(keep.size());
  for (uint32_t k : keep) {
    if (k >= candidates.metadata.size()) out_of_bounds("Index out of bounds while filtering metadata");
    result.metadata.push_back(candidates.metadata[k]);
  }
  const DenseMatrix<uint8_t>& payloads = candidates.payloads;
  if (payloads.rows > 0 || payloads.cols > 0) {
    std::vector<uint8_t> bytes;
    bytes.reserve(keep.size() * payloads.cols);
    for (uint32_t k : keep) {
      if (k >= payloads.rows) out_of_bounds("Index out of bounds while filtering payloads");
      const uint8_t* row = payloads.row(k);
      bytes.insert(bytes.end(), row, row + payloads.cols);
    }
    result.payloads = DenseMatrix<uint8_t>(std::move(bytes), payloads.cols);
  }
  if (!candidates.token_indices.empty()) {
    // Group offsets over the kept rows: lb(x) = kept positions below x.
    const auto kept_below = [&keep](uint64_t x) -> uint64_t {
      return std::lower_bound(keep.begin(), keep.end(), x) - keep.begin();
    };
    // Offsets {0, 3, 5} with keep {1, 3, 4} become {0, 1, 3}: one kept row lies below 3 and three
    // lie below 5. A group that lost all its rows gets two equal neighbouring offsets. Subtracting
    // base makes the first offset 0 even if the input started higher.
    const uint64_t base = kept_below(candidates.token_indices[0]);
    result.token_indices.resize(candidates.token_indices.size());
    result.token_indices[0] = 0;
    for (size_t j = 1; j < candidates.token_indices.size(); ++j) {
      result.token_indices[j] = kept_below(candidates.token_indices[j]) - base;
    }
  }
  return result;
}

}  // namespace velquin
