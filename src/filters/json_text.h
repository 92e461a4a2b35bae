// How the filter engine reads JSON: filter texts and item metadata alike are
// strict JSON (no comments, nothing after the value), nested at most
// kMaxNestingDepth levels of objects and arrays, so that no recursive step
// (normalising, compiling, evaluating, summarising) can run out of stack.
// Failures are described without quoting the text, for logs and telemetry.
//
// Includes the JSON library: for the filter engine and its direct callers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velquin_encrypted_index {

// Levels of nested objects and arrays a filter or a metadata value may have:
// {} is one level, {"a": {"$eq": [1]}} three.
inline constexpr size_t kMaxNestingDepth = 256;

// True when `text` opens more than `limit` objects and arrays at once. Exact
// for JSON; any answer for text that is not JSON, which the parser refuses.
bool TextNestsDeeperThan(std::string_view text, size_t limit);
// The same for a parsed value, walked without recursion.
bool NestsDeeperThan(const nlohmann::json& value, size_t limit);

// A refused text: what the parser said (it may quote the text), and the kind
// of failure and its position alone.
struct JsonReadError {
  std::string caller_text;
  std::string log_text;
  bool too_deep = false;
};

// Parses `text` strictly. Returns nothing and fills `error` when the parser
// refuses it (a number beyond a double such as 1e400 included) or it nests
// deeper than kMaxNestingDepth.
std::optional<nlohmann::json> ReadJsonText(const std::string& text, JsonReadError& error);

// One item's metadata as filters see it: an empty text is {}. Returns nothing
// and sets `why` (log-safe) when the text cannot be read.
std::optional<nlohmann::json> ReadMetadataText(const std::string& text, std::string& why);

// The refusal of the first metadata text of a batch that filters could not
// read ("Metadata of item <position> cannot be read: <why>"), or nothing.
std::optional<std::string> UnreadableMetadata(const std::vector<std::string>& texts);

}  // namespace velquin_encrypted_index
