// A query's filter text and candidates' metadata texts, as post-filtering reads
// them: parse, normalise, list the field paths, evaluate exactly.
// Input: the filter text, then up to 8 metadata texts (FuzzedDataProvider
// strings: a backslash followed by any other byte ends one).
#include <set>
#include <stdexcept>

#include "filters/filter_document.h"
#include "filters/metadata_filter.h"
#include "fuzz_support.h"

using velquin_encrypted_index::MetadataFilter;

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string filter_text = input.ConsumeRandomLengthString();
  const std::vector<std::string> metadata = velquin_fuzz::ConsumeTexts(input, 8);

  nlohmann::json filter;
  try {
    filter = velquin_encrypted_index::ParseFilters(filter_text);
  } catch (const std::invalid_argument&) {
    return 0;
  }

  // A parsed filter is already normal: normalising again changes nothing.
  nlohmann::json again = filter;
  velquin_encrypted_index::NormalizeFilters(again);
  FUZZ_CHECK(again == filter, filter.dump());

  const std::vector<std::string> fields = velquin_encrypted_index::GetFilterFields(filter);
  FUZZ_CHECK(std::set<std::string>(fields.begin(), fields.end()).size() == fields.size(), "");

  try {
    const MetadataFilter exact(metadata);
    const std::vector<uint32_t> kept = exact.FilterMetadataIndices(filter, true);
    for (size_t i = 0; i < kept.size(); ++i) {
      FUZZ_CHECK(kept[i] < metadata.size(), "");
      FUZZ_CHECK(i == 0 || kept[i - 1] < kept[i], "");
    }
  } catch (const std::exception&) {
    // Refused filters and metadata end the query with an error, never a crash.
  }
  return 0;
}
