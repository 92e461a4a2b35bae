// The location text of the core's first log line: a connection string may carry
// a password, which must never reach a log file.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/connection_text.h"
#include "core/encrypted_index_core.h"

namespace velquin_encrypted_index {
namespace {

constexpr const char* kMask = "****";
constexpr const char* kHidden = "(connection string not shown)";

// Redis key:value pairs separated by commas.
std::string MaskPairs(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    const size_t colon = text.find(':', begin);
    if (colon != std::string::npos && colon < end &&
        text.compare(begin, colon - begin, "password") == 0) {
      spans.emplace_back(colon + 1, end);
    }
    begin = end + 1;
  }
  std::string out;
  size_t at = 0;
  for (const auto& [span_begin, span_end] : spans) {
    out.append(text, at, span_begin - at);
    out += kMask;
    at = span_end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string LocationForLog(const velquin::DBConfig& config) {
  if (!config.connection_string_.has_value()) return "Memory";
  const std::string& text = *config.connection_string_;
  if (config.location_ == velquin::REDIS) return MaskPairs(text);
  // Read as libpq reads it, so a password is found wherever libpq finds one
  // (a URI password may hold '?', '#' or '/', say).
  return internal::backing_store::MaskConnectionString(text).value_or(kHidden);
}

}  // namespace velquin_encrypted_index
