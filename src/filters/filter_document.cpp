/*
 * Turns filter text into a checked JSON value and lists the field paths it names. Text is parsed
 * first, then bare values are rewritten as "$eq" conditions, and last the top level is validated;
 * validation relies on the rewriting, since it accepts only objects as field conditions. The
 * recursive helpers do not limit their own depth, so the public functions check nesting before
 * calling them.
 */
#include "filters/filter_document.h"

#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "filters/json_text.h"
#include "foundation/log_safe_error.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {

using nlohmann::json;

// Normalize uses this set to leave operands alone and ValidateFilters to accept a condition. A new
// operator needs an entry here as well as an opcode in compiled_filter.cpp; without one, an object
// operand would be rewritten as if it were a filter.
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

[[noreturn]] void FailTooDeep() {
  FailValidation("The filters argument is nested deeper than " +
                 std::to_string(kMaxNestingDepth) + " levels.");
}

// {"age": 30} becomes {"age": {"$eq": 30}}, while {"age": {"$gt": 5}} is entered and left as it
// is. An object without '$' keys is a value, so {"a": {"b": 1}} becomes {"a": {"$eq": {"b": 1}}}.
void Normalize(json& filter) {
  if (!filter.is_object()) return;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    json& value = it.value();
    if (StartsWithDollar(key)) {
      // A field operator's operand is a value to compare with: rewriting an
      // object operand as if it were a filter would make it never match.
      if (kFieldOperators.count(key) != 0) continue;
      if (value.is_object()) {
        Normalize(value);
      } else if (value.is_array()) {
        // Elements that are not objects stay in place; compiling them later stores an error that
        // evaluation raises.
        for (json& element : value) {
          if (element.is_object()) Normalize(element);
        }
      }
      continue;
    }
    if (value.is_discarded()) continue;
    if (value.is_object() && HasDollarKey(value)) {
      Normalize(value);
    } else {
      // The library reads a braced list of pairs that start with a string as an object, here with
      // one member. It is built completely before the assignment, so moving out of `value` is
      // fine.
      value = json{{"$eq", std::move(value)}};
    }
  }
}

// `has_prefix` tells the top level (no prefix) from the empty key as prefix,
// so that {"": {"x": 1}} names ".x", as summaries and evaluation read it.
void CollectFields(const json& node, std::set<std::string>& fields, const std::string& prefix,
                   bool has_prefix) {
  if (node.is_array()) {
    // Array elements add no index to the path: {"a": [{"b": 1}]} yields "a" and "a.b".
    for (const json& element : node) CollectFields(element, fields, prefix, has_prefix);
    return;
  }
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& key = it.key();
    if (key == "$and" || key == "$or") {
      ForEachItem(it.value(),
                  [&](const json& item) { CollectFields(item, fields, prefix, has_prefix); });
      continue;
    }
    // The pre-filter looks at no summary for "$nor" and "$not", so the fields beneath them need no
    // map; below a field operator there are only operands.
    if (StartsWithDollar(key)) continue;
    const std::string path = has_prefix ? prefix + "." + key : key;
    // Paths along the way are listed too: {"a": {"b": {"$gt": 1}}} gives both "a" and "a.b".
    fields.insert(path);
    CollectFields(it.value(), fields, path, true);
  }
}

}  // namespace

void RequireFilterDepth(const json& filter) {
  if (NestsDeeperThan(filter, kMaxNestingDepth)) FailTooDeep();
}

json ParseFilters(const std::string& text) {
  if (text.empty()) return json::object();
  JsonReadError error;
  std::optional<json> parsed = ReadJsonText(text, error);
  if (!parsed) {
    // Depth is reported with the same text and logging whether the reader or a later check notices
    // it.
    if (error.too_deep) FailTooDeep();
    // The caller may see what the parser quoted of its own filter; logs and
    // telemetry may not.
    throw velquin::WithLogText<std::invalid_argument>(
        "Invalid JSON format for filters: " + error.caller_text,
        "Invalid JSON format for filters: " + error.log_text);
  }
  json filter = std::move(*parsed);
  // These mean "no filter" and have to return early, because ValidateFilters refuses all three. A
  // scalar or a non-empty array goes on and is refused there.
  if (filter.is_null() || ((filter.is_object() || filter.is_array()) && filter.empty())) {
    return filter;
  }
  NormalizeFilters(filter);
  ValidateFilters(filter);
  return filter;
}

void NormalizeFilters(json& filter) {
  RequireFilterDepth(filter);
  Normalize(filter);
}

void ValidateFilters(const json& filter) {
  static const std::unordered_set<std::string> kTopLevelOperators = {"$and", "$or", "$nor",
                                                                     "$not"};
  if (!filter.is_object()) FailValidation("The filters argument must be a JSON object.");
  RequireFilterDepth(filter);
  if (filter.size() != 1) {
    FailValidation("The filters argument must contain exactly one top-level filter.");
  }
  const auto member = filter.begin();
  const std::string& key = member.key();
  if (StartsWithDollar(key)) {
    if (kTopLevelOperators.count(key) == 0) {
      FailValidation("The top-level filter must be one of: $and, $or, $nor, $not.");
    }
    // Nothing below a logical operator is inspected: {"$and": [{"a": {"$foo": 1}}]} passes, and
    // the unknown operator surfaces during evaluation.
    return;
  }
  const json& condition = member.value();
  if (!condition.is_object()) FailValidation("The field condition must be a JSON object.");
  // A top-level range such as {"age": {"$gte": 1, "$lt": 5}} is refused; it can be written as two
  // filters under "$and".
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
    // Other empty-looking operands are accepted: [], "", 0 and false pass.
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
  RequireFilterDepth(node);
  // An empty prefix is read as the top level, so a caller cannot start beneath an empty key;
  // CollectFields tells the two apart in its own recursion.
  CollectFields(node, fields, prefix, !prefix.empty());
}

std::vector<std::string> GetFilterFields(const json& filter) {
  std::set<std::string> fields;
  CollectFilterFields(filter, fields, "");
  return {fields.begin(), fields.end()};
}

}  // namespace velquin_encrypted_index
