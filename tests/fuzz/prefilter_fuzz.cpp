// Metadata summarising and the summary pre-filter, end to end: items' metadata
// summarised into per-list buffers (in two merges, as two upserts would), the
// buffers decoded as a query reads them, and the rule that holds for every
// filter: a list holding an item that the exact evaluation matches is never
// ruled out.
// Input: the filter text, then up to 12 metadata texts; item i is in list i % 4.
#include <map>
#include <set>
#include <stdexcept>

#include "filters/centroid_summary.h"
#include "filters/filter_document.h"
#include "filters/metadata_filter.h"
#include "filters/summary_builder.h"
#include "fuzz_support.h"

using namespace velquin_encrypted_index;
using nlohmann::json;

namespace {

constexpr uint32_t kLists = 4;

// Folds the items [begin, end) into the stored buffers, as an upsert does.
bool Summarise(const std::vector<json>& items, size_t begin, size_t end,
               std::map<std::string, std::vector<uint8_t>>& stored) {
  std::set<std::string> paths;
  MetadataSummary summary;
  try {
    for (size_t i = begin; i < end; ++i) {
      RetrieveKeysAndMetadataCentroidMap(items[i], paths, static_cast<uint32_t>(i % kLists),
                                         summary, "");
    }
    const std::vector<std::string> ordered(paths.begin(), paths.end());
    std::vector<std::vector<uint8_t>> buffers;
    for (const std::string& path : ordered) buffers.push_back(stored[path]);
    const auto merged = MergeCentroidMetadataMaps(ordered, buffers, summary);
    FUZZ_CHECK(merged.size() == ordered.size(), "");
    for (size_t j = 0; j < ordered.size(); ++j) stored[ordered[j]] = merged[j];
  } catch (const std::runtime_error&) {
    return false;  // the upsert would fail; nothing to check
  }
  return true;
}

}  // namespace

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string filter_text = input.ConsumeRandomLengthString();
  std::vector<std::string> texts;
  std::vector<json> items;
  for (const std::string& text : velquin_fuzz::ConsumeTexts(input, 12)) {
    // Metadata the JSON reader refuses is never summarised; such an item
    // takes no part here.
    try {
      items.push_back(text.empty() ? json::object() : json::parse(text, nullptr, true, false));
    } catch (const json::exception&) {
      continue;
    }
    texts.push_back(text);
  }

  json filter;
  try {
    filter = ParseFilters(filter_text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (filter.is_null() || filter.empty()) return 0;

  std::map<std::string, std::vector<uint8_t>> stored;
  const size_t half = items.size() / 2;
  if (!Summarise(items, 0, half, stored) || !Summarise(items, half, items.size(), stored)) {
    return 0;
  }

  std::vector<uint32_t> kept;
  std::vector<uint32_t> matched;
  try {
    const std::vector<std::string> paths = GetFilterFields(filter);
    std::vector<std::vector<uint8_t>> buffers;
    for (const std::string& path : paths) {
      auto it = stored.find(path);
      buffers.push_back(it == stored.end() ? std::vector<uint8_t>() : it->second);
    }
    const CentroidMetadataMap maps = ConvertBuffersToCentroidMaps(paths, buffers);
    const MetadataFilter prefilter(maps, {0, 1, 2, 3});
    kept = prefilter.PreFilterCentroids(filter, true);
    matched = MetadataFilter(texts).FilterMetadataIndices(filter, true);
  } catch (const std::exception&) {
    return 0;  // a refused filter fails the query as a whole
  }
  const std::set<uint32_t> lists(kept.begin(), kept.end());
  for (uint32_t i : matched) {
    FUZZ_CHECK(lists.count(i % kLists) == 1,
               "item " + texts[i] + " matches " + filter.dump() + " but its list was dropped");
  }
  return 0;
}
