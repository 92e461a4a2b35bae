// "$regex" operands and the stored strings they search: compiling any pattern
// and searching any subject ends in an answer or the invalid-pattern error,
// within the engine's limits.
// Input: the pattern, then the subjects (FuzzedDataProvider strings).
#include <stdexcept>

#include "filters/pattern_matcher.h"
#include "fuzz_support.h"

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string pattern = input.ConsumeRandomLengthString(256);
  std::unique_ptr<velquin_encrypted_index::PatternMatcher> matcher;
  try {
    matcher = std::make_unique<velquin_encrypted_index::PatternMatcher>(pattern);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  for (const std::string& subject : velquin_fuzz::ConsumeTexts(input, 4)) {
    try {
      matcher->Search(subject);
    } catch (const std::invalid_argument&) {
      // a search that ran into a limit: refused, never a guess
    }
  }
  return 0;
}
