// Shared by the fuzz targets: quiet logging, and one way to fail a property.
// Every target treats the documented refusals (the exceptions a decoder
// throws for bytes it will not read) as a normal end of the input; anything
// else — a sanitizer report, an escaping exception, a broken property — is a
// crash that libFuzzer keeps.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/common_interface_defs.h>

#include "foundation/logger.h"

namespace velquin_fuzz {

// Nearly every input is refused, and each refusal logs a line; writing them
// would cost more than decoding.
inline void QuietLogs() {
  velquin::DefaultLogger().configure("critical", true, "/dev/null");
}

// The runs close the targets' stderr; the sanitizers' report stream stays open.
[[noreturn]] inline void Fail(const char* property, const std::string& detail = "") {
  const std::string text = std::string("fuzz property broken: ") + property + " " + detail;
  __sanitizer_report_error_summary(text.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                 \
  do {                                           \
    if (!(cond)) ::velquin_fuzz::Fail(#cond, detail); \
  } while (0)

// Up to `max_texts` texts of random length, from the rest of the input.
inline std::vector<std::string> ConsumeTexts(FuzzedDataProvider& input, size_t max_texts) {
  std::vector<std::string> texts;
  while (input.remaining_bytes() > 0 && texts.size() < max_texts) {
    texts.push_back(input.ConsumeRandomLengthString());
  }
  return texts;
}

}  // namespace velquin_fuzz

// Each target sets up its process once.
#define VELQUIN_FUZZ_INIT()                                  \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {       \
    ::velquin_fuzz::QuietLogs();                             \
    return 0;                                                \
  }
