#include "filters/filter_document.h"

#include <stdexcept>
#include <unordered_set>

#include "foundation/logger.h"

namespace velquin_encrypted_index {

using nlohmann::json;

const std::set<std::string> kFieldOperators = {
    "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin", "$type",
};

namespace {

bool StartsWithDollar(const std::string& key) { return !key.empty() && key.front() == '$'; }

bool HasDollarKey(const json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (StartsWithDollar(it.key())) return true;
  }
  return false;
}

[[noreturn]] void FailValidation(const std::string& message) {
  velquin::CurrentLogger()->error(message);
  throw std::invalid_argument(message);
}

// The items of "$and"/"$or" operands: array elements, object member values,
// a scalar itself, nothing for null.
template <typename Fn>
void ForEachItem(const json& value, Fn&& fn) {
  if (value.is_null()) return;
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) fn(item);
    return;
  }
  fn(value);
}

}  // namespace

json ParseFilters(const std::string& text) {
  if (text.empty()) return json::object();
  json filter;
  try {
    filter = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    // parse_error, and out_of_range for a number beyond a double (1e400):
    // both are the parser refusing the text.
    throw std::invalid_argument(std::string("Invalid JSON format for filters: ") + e.what());
  }
  if (filter.is_null() || ((filter.is_object() || filter.is_array()) && filter.empty())) {
    return filter;
  }
  NormalizeFilters(filter);
  ValidateFilters(filter);
  return filter;
}

void NormalizeFilters(json& filter) {
  if (!filter.is_object()) return;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    json& value = it.value();
    if (StartsWithDollar(key)) {
      // A field operator's operand is a value to compare with: rewriting an
      // object operand as if it were a filter would make it never match.
      if (kFieldOperators.count(key) != 0) continue;
      if (value.is_object()) {
        NormalizeFilters(value);
      } else if (value.is_array()) {
        for (json& element : value) {
          if (element.is_object()) NormalizeFilters(element);
        }
      }
      continue;
    }
    if (value.is_discarded()) continue;
    if (value.is_object() && HasDollarKey(value)) {
      NormalizeFilters(value);
    } else {
      value = json{{"$eq", std::move(value)}};
    }
  }
}

void ValidateFilters(const json& filter) {
  static const std::unordered_set<std::string> kTopLevelOperators = {"$and", "$or", "$nor",
                                                                     "$not"};
  if (!filter.is_object()) FailValidation("The filters argument must be a JSON object.");
  if (filter.size() != 1) {
    FailValidation("The filters argument must contain exactly one top-level filter.");
  }
  const auto member = filter.begin();
  const std::string& key = member.key();
  if (StartsWithDollar(key)) {
    if (kTopLevelOperators.count(key) == 0) {
      FailValidation("The top-level filter must be one of: $and, $or, $nor, $not.");
    }
    return;
  }
  const json& condition = member.value();
  if (!condition.is_object()) FailValidation("The field condition must be a JSON object.");
  if (condition.size() > 1) {
    FailValidation(
        "A single field can only have one condition. Found multiple conditions for field: " + key);
  }
  if (condition.empty()) {
    // Normalisation never leaves an empty condition; a direct caller gets a
    // clear refusal rather than a filter that silently matches everything.
    FailValidation("The field condition must name one operator for field: " + key);
  }
  const auto op = condition.begin();
  if (kFieldOperators.count(op.key()) != 0) {
    const json& operand = op.value();
    if (operand.is_null() || (operand.is_object() && operand.empty())) {
      FailValidation("Invalid query: Operator `" + op.key() +
                     "` cannot have an empty object or null as a value.");
    }
    return;
  }
  FailValidation("Unsupported operator: " + op.key() + " for field: " + key);
}

void CollectFilterFields(const json& node, std::set<std::string>& fields,
                         const std::string& prefix) {
  if (node.is_array()) {
    for (const json& element : node) CollectFilterFields(element, fields, prefix);
    return;
  }
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& key = it.key();
    if (key == "$and" || key == "$or") {
      ForEachItem(it.value(), [&](const json& item) { CollectFilterFields(item, fields, prefix); });
      continue;
    }
    if (StartsWithDollar(key)) continue;
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    fields.insert(path);
    CollectFilterFields(it.value(), fields, path);
  }
}

std::vector<std::string> GetFilterFields(const json& filter) {
  std::set<std::string> fields;
  CollectFilterFields(filter, fields, "");
  return {fields.begin(), fields.end()};
}

}  // namespace velquin_encrypted_index
