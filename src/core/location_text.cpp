// The location text of the core's first log line: a connection string may carry
// a password, which must never reach a log file.
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/encrypted_index_core.h"

namespace velquin_encrypted_index {
namespace {

constexpr const char* kMask = "****";
constexpr const char* kHidden = "(connection string not shown)";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// libpq keys whose values are secrets: the login password and the one that
// unlocks the client's TLS key.
bool IsSecretKey(const std::string& key) { return key == "password" || key == "sslpassword"; }

bool IsUri(const std::string& text) {
  return StartsWith(text, "postgresql://") || StartsWith(text, "postgres://");
}

// Replaces the given [begin, end) spans, which are ordered and disjoint.
std::string ReplaceSpans(const std::string& text,
                         const std::vector<std::pair<size_t, size_t>>& spans) {
  std::string out;
  size_t at = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text, at, begin - at);
    out += kMask;
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// postgresql://[user[:password]@]host[:port][/db][?k=v&password=...]
std::optional<std::string> MaskUri(const std::string& text) {
  const size_t authority = text.find("://") + 3;
  const size_t authority_end = text.find_first_of("/?", authority);
  const size_t limit = authority_end == std::string::npos ? text.size() : authority_end;
  std::vector<std::pair<size_t, size_t>> spans;
  const size_t at = text.rfind('@', limit == 0 ? 0 : limit - 1);
  if (at != std::string::npos && at >= authority) {
    const size_t colon = text.find(':', authority);
    if (colon != std::string::npos && colon < at) spans.emplace_back(colon + 1, at);
  }
  const size_t query = text.find('?', authority);
  if (query != std::string::npos) {
    size_t param = query + 1;
    while (param <= text.size()) {
      size_t param_end = text.find('&', param);
      if (param_end == std::string::npos) param_end = text.size();
      const size_t equals = text.find('=', param);
      if (equals != std::string::npos && equals < param_end &&
          IsSecretKey(text.substr(param, equals - param))) {
        spans.emplace_back(equals + 1, param_end);
      }
      param = param_end + 1;
    }
  }
  return ReplaceSpans(text, spans);
}

// keyword = value pairs; a value is unquoted (up to white space) or single-
// quoted, with backslash escapes in both forms.
std::optional<std::string> MaskKeyValue(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t i = 0;
  const size_t n = text.size();
  auto skip_space = [&] {
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skip_space();
  if (i == n) return std::nullopt;
  while (i < n) {
    const size_t key_begin = i;
    while (i < n && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::string key = text.substr(key_begin, i - key_begin);
    skip_space();
    if (key.empty() || i == n || text[i] != '=') return std::nullopt;
    ++i;
    skip_space();
    const size_t value_begin = i;
    std::string value;
    if (i < n && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '\\' && i + 1 < n) {
          value += text[i + 1];
          i += 2;
        } else if (text[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += text[i++];
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < n && !std::isspace(static_cast<unsigned char>(text[i]))) {
        if (text[i] == '\\' && i + 1 < n) ++i;
        value += text[i++];
      }
    }
    if (IsSecretKey(key)) spans.emplace_back(value_begin, i);
    // dbname may itself hold a whole connection string; do not try to show it.
    if (key == "dbname" && (IsUri(value) || value.find('=') != std::string::npos)) {
      return std::nullopt;
    }
    skip_space();
  }
  return ReplaceSpans(text, spans);
}

// key:value pairs separated by commas.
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
  return ReplaceSpans(text, spans);
}

}  // namespace

std::string LocationForLog(const velquin::DBConfig& config) {
  if (!config.connection_string_.has_value()) return "Memory";
  const std::string& text = *config.connection_string_;
  std::optional<std::string> shown;
  if (IsUri(text)) {
    shown = MaskUri(text);
  } else if (config.location_ == velquin::REDIS) {
    shown = MaskPairs(text);
  } else {
    shown = MaskKeyValue(text);
  }
  return shown.value_or(kHidden);
}

}  // namespace velquin_encrypted_index
