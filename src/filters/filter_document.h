// Filter documents: reading a query's filter text into a JSON value,
// normalising bare values into {"$eq": value}, checking the top level, and
// listing the field paths a filter names (the summaries a pre-filter loads).
//
// Includes the JSON library: only the filter engine and its direct callers
// include this header. All functions are stateless and reentrant.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velquin_encrypted_index {

// The eleven field operators a field condition may use.
extern const std::set<std::string> kFieldOperators;

// Empty text gives {}; null, {} and [] come back unchanged (no filter); any
// other value is normalised and validated. Text that is not JSON throws
// std::invalid_argument "Invalid JSON format for filters: <parser text>"
// without logging (its log text leaves out what the parser quoted);
// validation failures throw as ValidateFilters does.
nlohmann::json ParseFilters(const std::string& text);

// Refuses a filter nested deeper than kMaxNestingDepth (json_text.h): logged
// at ERROR and thrown as std::invalid_argument, as validation failures are.
// Every recursive step of the filter engine checks this first.
void RequireFilterDepth(const nlohmann::json& filter);

// Rewrites bare values of field paths into {"$eq": value}, recursively through
// '$' keys. Operands of field operators are values and are left as written.
// A filter nested too deeply is refused as RequireFilterDepth does.
void NormalizeFilters(nlohmann::json& filter);

// Checks the top level (one member; a logical operator, or a field with one
// supported operator whose operand is neither null nor {}) and the depth of
// the whole filter. A failure is logged at ERROR and thrown as
// std::invalid_argument with the same text.
void ValidateFilters(const nlohmann::json& filter);

// Adds to `fields` the paths of the fields reached through "$and" and "$or";
// nothing beneath "$nor", "$not" or any other '$' key. An empty `prefix` is
// the top level. A filter nested too deeply is refused.
void CollectFilterFields(const nlohmann::json& node, std::set<std::string>& fields,
                         const std::string& prefix);

// The paths CollectFilterFields finds, ascending, each once.
std::vector<std::string> GetFilterFields(const nlohmann::json& filter);

}  // namespace velquin_encrypted_index
