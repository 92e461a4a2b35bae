// FilterProgram: a parsed filter turned once per query into a tree that
// evaluation walks for every candidate (or centroid): operators resolved to
// codes, paths split, operands checked, "$regex" patterns compiled once each.
//
// Errors keep the lazy order of a direct evaluation: an operand that the JSON
// library would refuse, an unsupported operator or "$type", a bad pattern,
// raise only when an item reaches them, with the same exception types and
// texts. Texts that quote an operand carry a log text that names the field
// instead (foundation/log_safe_error.h). Internal to the filter engine; not
// thread-safe (one per query).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "filters/centroid_summary.h"
#include "filters/pattern_matcher.h"

namespace velquin_encrypted_index::filter_detail {

enum class OpCode { kEq, kNe, kGt, kGte, kLt, kLte, kExists, kRegex, kIn, kNin, kType, kUnknown };
enum class TypeName { kString, kNumber, kBoolean, kArray, kObject, kUnsupported };

// What a summary can tell about one operand value: a number to find in the
// range, a hash to find in the list, or nothing (always may match).
struct SummaryProbe {
  enum class Kind { kNumber, kHash, kAny } kind = Kind::kAny;
  double number = 0;
  uint32_t hash = 0;
};

struct CompiledOperator {
  OpCode code = OpCode::kUnknown;
  std::string name;
  const nlohmann::json* operand = nullptr;
  std::vector<const nlohmann::json*> items;  // $in/$nin: the operand's items
  bool operand_is_number = false;            // $gt/$gte/$lt/$lte
  double number = 0;
  bool exists = false;                       // $exists
  std::string pattern;                       // $regex
  PatternMatcher* matcher = nullptr;         // compiled on first use
  TypeName type = TypeName::kUnsupported;    // $type
  std::exception_ptr operand_error;          // the library's refusal of the operand
  // Pre-filter: $eq's operand, or $in's array members.
  std::vector<SummaryProbe> probes;
  bool in_operand_is_array = false;
};

struct CompiledFilter;

struct CompiledMember {
  enum class Kind { kAnd, kOr, kNor, kNot, kField } kind = Kind::kField;
  std::vector<CompiledFilter> children;  // the items of a logical operand
  // Field members.
  std::string path;
  std::vector<std::string> segments;
  const nlohmann::json* condition = nullptr;
  bool condition_is_object = false;
  std::vector<CompiledOperator> operators;
  bool holds_when_missing = false;
};

struct CompiledFilter {
  std::exception_ptr iteration_error;  // an array or scalar read as a filter
  std::vector<CompiledMember> members;
};

class FilterProgram {
 public:
  // `filter` must outlive the program. A filter nested deeper than
  // kMaxNestingDepth is refused (std::invalid_argument, logged at ERROR).
  explicit FilterProgram(const nlohmann::json& filter);
  FilterProgram() = default;  // for single operators
  FilterProgram(const FilterProgram&) = delete;
  FilterProgram& operator=(const FilterProgram&) = delete;

  // Exact evaluation against one item's metadata.
  bool Evaluate(const nlohmann::json& metadata) { return Evaluate(root_, metadata); }

  // True unless the summaries prove that no item of the centroid matches.
  // `centroid_metadata` must hold the maps of every path the filter names.
  bool MayMatch(const CentroidMetadataMap& centroid_metadata, uint32_t centroid_id) {
    return MayMatch(root_, centroid_metadata, centroid_id);
  }

  // One operator on a field value that is present; `field` names the field in
  // error texts for logs.
  bool EvaluateOperator(CompiledOperator& op, const nlohmann::json& field_value,
                        const std::string& field);

  static CompiledOperator CompileOperator(const std::string& name, const nlohmann::json& operand);

 private:
  bool Evaluate(CompiledFilter& filter, const nlohmann::json& metadata);
  bool EvaluateField(CompiledMember& member, const nlohmann::json& metadata);
  bool MayMatch(CompiledFilter& filter, const CentroidMetadataMap& centroid_metadata,
                uint32_t centroid_id);
  bool FieldMayMatch(CompiledMember& member, const CentroidMetadataMap& centroid_metadata,
                     uint32_t centroid_id);
  bool Matches(CompiledOperator& op, const std::string& field, const std::string& subject);

  CompiledFilter root_;
  // By (field, pattern).
  std::map<std::pair<std::string, std::string>, std::unique_ptr<PatternMatcher>> patterns_;
};

}  // namespace velquin_encrypted_index::filter_detail
