#include "filters/json_text.h"

#include <utility>

namespace velquin_encrypted_index {

using nlohmann::json;

namespace {

// The parser quotes what it last read ("...; last read: '<text>'") and the
// digits of a number it cannot hold ("number overflow parsing '<digits>'").
std::string WithoutQuotedText(const std::string& what) {
  std::string text = what;
  for (const char* quote : {"; last read:", " parsing '"}) {
    const size_t at = text.find(quote);
    if (at != std::string::npos) text.erase(at);
  }
  return text;
}

}  // namespace

bool TextNestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

bool NestsDeeperThan(const json& value, size_t limit) {
  if (!value.is_structured()) return false;
  std::vector<std::pair<const json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    for (const json& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

std::optional<json> ReadJsonText(const std::string& text, JsonReadError& error) {
  if (TextNestsDeeperThan(text, kMaxNestingDepth)) {
    error.too_deep = true;
    error.caller_text = error.log_text =
        "nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    return std::nullopt;
  }
  try {
    return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    // parse_error, and out_of_range for a number beyond a double (1e400):
    // both are the parser refusing the text.
    error.caller_text = e.what();
    error.log_text = WithoutQuotedText(e.what());
    return std::nullopt;
  }
}

std::optional<json> ReadMetadataText(const std::string& text, std::string& why) {
  if (text.empty()) return json::object();
  JsonReadError error;
  std::optional<json> value = ReadJsonText(text, error);
  if (!value) why = std::move(error.log_text);
  return value;
}

std::optional<std::string> UnreadableMetadata(const std::vector<std::string>& texts) {
  std::string why;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    // Checked without building the value; the refused text is read once more
    // for the parser's reason.
    if (text.empty() || (!TextNestsDeeperThan(text, kMaxNestingDepth) &&
                         json::accept(text, /*ignore_comments=*/false))) {
      continue;
    }
    if (!ReadMetadataText(text, why)) {
      return "Metadata of item " + std::to_string(i) + " cannot be read: " + why;
    }
  }
  return std::nullopt;
}

}  // namespace velquin_encrypted_index
