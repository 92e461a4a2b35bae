/*
 * Compiles a parsed filter into a tree of members and operators, then walks that tree in two ways:
 * an exact test against one item's metadata, and a coarser test against the summaries of one
 * centroid. Both walks join the members of a filter with a logical and, and stop at the first that
 * fails. The tree holds pointers into the caller's JSON, so the filter has to stay alive and
 * unmoved while the program is used. Refusals met while compiling are kept as exceptions inside
 * the tree and thrown again by the walk that needs the refused part. Exact evaluation also fills a
 * cache of compiled patterns, which is why operators are passed as mutable references.
 */
#include "filters/compiled_filter.h"

#include <stdexcept>

#include "filters/filter_document.h"
#include "foundation/log_safe_error.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index::filter_detail {

using nlohmann::json;

namespace {

// A name absent from this table compiles to kUnknown, which becomes an error only when
// EvaluateOperator reaches it.
const std::map<std::string, OpCode, std::less<>> kOpCodes = {
    {"$eq", OpCode::kEq},       {"$ne", OpCode::kNe},         {"$gt", OpCode::kGt},
    {"$gte", OpCode::kGte},     {"$lt", OpCode::kLt},         {"$lte", OpCode::kLte},
    {"$exists", OpCode::kExists}, {"$regex", OpCode::kRegex}, {"$in", OpCode::kIn},
    {"$nin", OpCode::kNin},     {"$type", OpCode::kType},
};

// Other names, such as "null", compile to kUnsupported and are reported when a "$type" operator is
// evaluated.
const std::map<std::string, TypeName, std::less<>> kTypeNames = {
    {"string", TypeName::kString}, {"number", TypeName::kNumber}, {"boolean", TypeName::kBoolean},
    {"array", TypeName::kArray},   {"object", TypeName::kObject},
};

// Log and exception share one text here, so callers use this overload for messages that quote no
// operand.
[[noreturn]] void FailCritical(const std::string& message) {
  velquin::CurrentLogger()->critical(message);
  throw std::invalid_argument(message);
}

// The caller's text may quote its filter; the log gets `log_text` alone.
[[noreturn]] void FailCritical(const std::string& caller_text, const std::string& log_text) {
  velquin::CurrentLogger()->critical(log_text);
  throw velquin::WithLogText<std::invalid_argument>(caller_text, log_text);
}

// The items of a logical or "$in"/"$nin" operand: array elements, object
// member values in key order, a scalar itself, nothing for null.
std::vector<const json*> Items(const json& value) {
  std::vector<const json*> items;
  if (value.is_null()) return items;
  if (value.is_array() || value.is_object()) {
    items.reserve(value.size());
    // These point at the elements inside `value`, not at copies, so the result is valid only while
    // `value` is.
    for (const json& item : value) items.push_back(&item);
  } else {
    items.push_back(&value);
  }
  return items;
}

// Empty segments are kept: "a..b" gives "a", "", "b", and the empty path gives one empty segment.
// The result therefore has at least one entry, and Resolve takes at least one step.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    if (dot == std::string::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Every segment but the last must name an object; null when the path does
// not reach a value, or reaches a JSON null.
const json* Resolve(const std::vector<std::string>& segments, const json& metadata) {
  // Walks down one key per segment. With segments "a", "b", the metadata {"a": {"b": 0}} leads to
  // the 0, while {"a": [{"b": 0}]} gives null because arrays are not searched. A literal key "a.b"
  // is not found either, since the path was split at its dot.
  const json* current = &metadata;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!current->is_object()) return nullptr;
    const auto it = current->find(segments[i]);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (i + 1 < segments.size() && !current->is_object()) return nullptr;
  }
  // A stored JSON null counts as a missing field, so no operator ever sees a null as the whole
  // field value.
  return current->is_null() ? nullptr : current;
}

// Booleans share the hash space of strings: true and the text "true" give the same hash. The
// pre-filter cannot tell them apart; JsonEqual does so later, by type. The statics are computed
// once, on first use.
uint32_t BooleanHash(bool value) {
  static const uint32_t kTrue = SummaryHash("true");
  static const uint32_t kFalse = SummaryHash("false");
  return value ? kTrue : kFalse;
}

// Null, arrays and objects keep the default kAny, since neither the range nor the hash list is
// consulted for them.
SummaryProbe ProbeOf(const json& value) {
  SummaryProbe probe;
  if (value.is_number()) {
    probe.kind = SummaryProbe::Kind::kNumber;
    probe.number = value.get<double>();
  } else if (value.is_string()) {
    probe.kind = SummaryProbe::Kind::kHash;
    probe.hash = SummaryHash(value.get_ref<const std::string&>());
  } else if (value.is_boolean()) {
    probe.kind = SummaryProbe::Kind::kHash;
    probe.hash = BooleanHash(value.get<bool>());
  }
  return probe;
}

// A true result is no proof of a match: with min 1 and max 5, the number 3 passes even if no item
// holds it, and two different texts may share a hash. The binary search needs `value_hashes` in
// ascending order.
bool ProbeMayMatch(const SummaryProbe& probe, const CentroidSummary& s) {
  switch (probe.kind) {
    case SummaryProbe::Kind::kNumber:
      return s.min <= probe.number && probe.number <= s.max;
    case SummaryProbe::Kind::kHash:
      return std::binary_search(s.value_hashes.begin(), s.value_hashes.end(), probe.hash);
    case SummaryProbe::Kind::kAny:
      return true;
  }
  return true;
}

// A NaN on either side makes all four comparisons false.
bool Compare(OpCode code, double a, double b) {
  switch (code) {
    case OpCode::kGt: return a > b;
    case OpCode::kGte: return a >= b;
    case OpCode::kLt: return a < b;
    case OpCode::kLte: return a <= b;
    default: return false;
  }
}

// JSON equality with numbers compared by value across kinds. The library's
// own operator== casts an unsigned number to a signed one, so that
// 18446744073709551615 would equal -1.
bool JsonEqual(const json& a, const json& b) {
  using T = json::value_t;
  const T ta = a.type(), tb = b.type();
  if (a.is_number() && b.is_number()) {
    // One float is enough to compare both sides as doubles, so 1 equals 1.0. Integers beyond 2^53
    // are rounded on the way: 9007199254740993 equals 9007199254740992.0.
    if (ta == T::number_float || tb == T::number_float) return a.get<double>() == b.get<double>();
    if (ta == tb) return a == b;
    const json& u = ta == T::number_unsigned ? a : b;
    const json& i = ta == T::number_unsigned ? b : a;
    // The sign has to be tested before the cast, which would wrap -1 to 18446744073709551615. A
    // signed 5 and an unsigned 5 come out equal.
    const auto signed_value = i.get<json::number_integer_t>();
    return signed_value >= 0 &&
           u.get<json::number_unsigned_t>() == static_cast<json::number_unsigned_t>(signed_value);
  }
  if (ta != tb) return false;
  // Containers are compared element by element here, because the library's operator== would apply
  // its own number rule to nested values and take [18446744073709551615] for [-1].
  if (ta == T::array) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
      if (!JsonEqual(a[k], b[k])) return false;
    }
    return true;
  }
  if (ta == T::object) {
    if (a.size() != b.size()) return false;
    // The library keeps object keys sorted, so both iterators meet equal keys at the same step
    // however the objects were written. The size check above keeps `y` from running past its end.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !JsonEqual(x.value(), y.value())) return false;
    }
    return true;
  }
  return a == b;
}

// An empty list gives false, so "$in": [] matches no value and "$nin": [] matches every value that
// is present.
bool EqualsAny(const json& value, const std::vector<const json*>& items) {
  for (const json* item : items) {
    if (JsonEqual(value, *item)) return true;
  }
  return false;
}

CompiledFilter CompileFilter(const json& filter);

// Sorts a key into one of three shapes: a list of child filters, the single child of "$not", or a
// field with its operators. A '$' key that is not one of the four logical names is taken as a
// field path.
CompiledMember CompileMember(const std::string& key, const json& value) {
  CompiledMember member;
  if (key == "$and" || key == "$or" || key == "$nor") {
    member.kind = key == "$and"  ? CompiledMember::Kind::kAnd
                  : key == "$or" ? CompiledMember::Kind::kOr
                                 : CompiledMember::Kind::kNor;
    for (const json* item : Items(value)) member.children.push_back(CompileFilter(*item));
    return member;
  }
  if (key == "$not") {
    member.kind = CompiledMember::Kind::kNot;
    // The operand is compiled as one filter, not as a list of items, so there is exactly one
    // child; Evaluate relies on this when it calls front().
    member.children.push_back(CompileFilter(value));
    return member;
  }
  member.kind = CompiledMember::Kind::kField;
  member.path = key;
  member.segments = SplitPath(key);
  member.condition = &value;
  member.condition_is_object = value.is_object();
  if (!member.condition_is_object) return member;
  // Operators are stored in the sorted order of their names, not as written: {"$lt": 5, "$gt": 1}
  // checks "$gt" first. With several faulty operators, that order decides which error is raised.
  for (auto it = value.begin(); it != value.end(); ++it) {
    member.operators.push_back(FilterProgram::CompileOperator(it.key(), it.value()));
  }

  // Decides the result for an absent field ahead of time, because no operator runs on one.
  // {"$exists": false} and {"$nin": [1]} hold for an item without the field, {"$ne": 1} does not.
  // The is_boolean() test keeps get<bool>() from throwing outside the handler in CompileOperator.
  if (!value.empty()) {
    const auto first = value.begin();
    const bool exists_false = value.size() == 1 && first.key() == "$exists" &&
                              first.value().is_boolean() && !first.value().get<bool>();
    member.holds_when_missing = exists_false || first.key() == "$nin";
  }
  return member;
}

CompiledFilter CompileFilter(const json& filter) {
  CompiledFilter compiled;
  // key() throws for an element of an array or for a scalar. In {"$or": [{"a": {"$eq": 1}}, 5]}
  // the child made from 5 keeps that exception, and an item with a = 1 matches before it is
  // raised. A null or an empty array has nothing to iterate and becomes a filter without members,
  // which holds for every item.
  try {
    for (auto it = filter.begin(); it != filter.end(); ++it) {
      compiled.members.push_back(CompileMember(it.key(), it.value()));
    }
  } catch (const json::invalid_iterator&) {
    // Raised again when an evaluation reaches this filter.
    compiled.iteration_error = std::current_exception();
    compiled.members.clear();
  }
  return compiled;
}

// Compiling, evaluating and the may-match test recurse once per level.
CompiledFilter CompileRoot(const json& filter) {
  // The depth has to be checked before the first recursive call, or a deeply nested filter could
  // exhaust the stack.
  RequireFilterDepth(filter);
  return CompileFilter(filter);
}

}  // namespace

FilterProgram::FilterProgram(const json& filter) : root_(CompileRoot(filter)) {}

// Does the work that depends on the operand alone, so that evaluation need not repeat it per item.
// It touches no program state, which lets callers compile a single operator and run it on a
// default-constructed program.
CompiledOperator FilterProgram::CompileOperator(const std::string& name, const json& operand) {
  CompiledOperator op;
  op.name = name;
  op.operand = &operand;
  const auto code = kOpCodes.find(name);
  op.code = code == kOpCodes.end() ? OpCode::kUnknown : code->second;
  try {
    switch (op.code) {
      case OpCode::kEq:
        // FieldMayMatch reads probes.front() for "$eq", so exactly one probe is stored, even for
        // operands that a summary says nothing about.
        op.probes.push_back(ProbeOf(operand));
        break;
      case OpCode::kGt:
      case OpCode::kGte:
      case OpCode::kLt:
      case OpCode::kLte:
        // A non-numeric operand is no error: the exact test then returns false, and the pre-filter
        // lets the list through.
        op.operand_is_number = operand.is_number();
        if (op.operand_is_number) op.number = operand.get<double>();
        break;
      case OpCode::kExists:
        op.exists = operand.get<bool>();
        break;
      case OpCode::kRegex:
        op.pattern = operand.get<std::string>();
        break;
      case OpCode::kIn:
        // The exact test reads an operand of any shape through `items`, whereas probes come from
        // an array alone; FieldMayMatch raises an error for any other shape.
        op.in_operand_is_array = operand.is_array();
        if (op.in_operand_is_array) {
          for (const json& member : operand) op.probes.push_back(ProbeOf(member));
        }
        op.items = Items(operand);
        break;
      case OpCode::kNin:
        op.items = Items(operand);
        break;
      case OpCode::kType: {
        const auto type = kTypeNames.find(operand.get<std::string>());
        op.type = type == kTypeNames.end() ? TypeName::kUnsupported : type->second;
        break;
      }
      default:
        break;
    }
  } catch (const json::exception&) {
    // Reached when get<>() refuses the operand's type, as with {"$exists": "yes"}.
    // EvaluateOperator throws the stored exception again for "$exists", "$regex" and "$type".
    op.operand_error = std::current_exception();
  }
  return op;
}

bool FilterProgram::Matches(CompiledOperator& op, const std::string& field,
                            const std::string& subject) {
  // The pointer borrows a matcher owned by `patterns_`, so an operator must not be used once the
  // program that first matched it is gone. Later insertions do not move the matcher, as it sits
  // behind a unique_ptr.
  if (op.matcher == nullptr) {
    // Keyed by field too, so that an error names the field that met it.
    auto& slot = patterns_[{field, op.pattern}];
    // If the constructor throws, the slot stays empty and `op.matcher` stays null, so the next
    // item that gets here meets the error again.
    if (!slot) slot = std::make_unique<PatternMatcher>(op.pattern, field);
    op.matcher = slot.get();
  }
  return op.matcher->Search(subject);
}

// For an array value the comparing operators look at the elements: "$eq", "$in" and the ranges
// need one that fits, "$ne" and "$nin" need none. So the value [1, 2] does not equal the operand
// [1, 2], but [[1, 2]] does. "$exists", "$type" and "$regex" judge the value as a whole.
bool FilterProgram::EvaluateOperator(CompiledOperator& op, const json& value,
                                     const std::string& field) {
  const bool is_array = value.is_array();
  switch (op.code) {
    case OpCode::kEq:
      if (!is_array) return JsonEqual(value, *op.operand);
      for (const json& element : value) {
        if (JsonEqual(element, *op.operand)) return true;
      }
      return false;
    case OpCode::kNe:
      if (!is_array) return !JsonEqual(value, *op.operand);
      for (const json& element : value) {
        if (JsonEqual(element, *op.operand)) return false;
      }
      return true;
    case OpCode::kGt:
    case OpCode::kGte:
    case OpCode::kLt:
    case OpCode::kLte:
      if (!op.operand_is_number) return false;
      // The type test comes first because get<double>() throws on a string; the text "7" simply
      // fails {"$gt": 5}.
      if (!is_array) return value.is_number() && Compare(op.code, value.get<double>(), op.number);
      for (const json& element : value) {
        if (element.is_number() && Compare(op.code, element.get<double>(), op.number)) return true;
      }
      return false;
    case OpCode::kExists:
      if (op.operand_error) std::rethrow_exception(op.operand_error);
      // The value is known to be present here, so the operand itself is the answer; absent fields
      // were settled in EvaluateField.
      return op.exists;
    case OpCode::kRegex:
      // The value's type is tested before the stored error, so a non-string value gives false even
      // when the operand is faulty.
      if (!value.is_string()) return false;
      if (op.operand_error) std::rethrow_exception(op.operand_error);
      return Matches(op, field, value.get_ref<const std::string&>());
    case OpCode::kIn:
      if (!is_array) return EqualsAny(value, op.items);
      for (const json& element : value) {
        if (EqualsAny(element, op.items)) return true;
      }
      return false;
    case OpCode::kNin:
      if (!is_array) return !EqualsAny(value, op.items);
      for (const json& element : value) {
        if (EqualsAny(element, op.items)) return false;
      }
      return true;
    case OpCode::kType:
      // Has to precede the switch: after a refused operand `type` is still kUnsupported, and the
      // message built there would call get<std::string>() on a value that is not a string.
      if (op.operand_error) std::rethrow_exception(op.operand_error);
      switch (op.type) {
        case TypeName::kString: return value.is_string();
        case TypeName::kNumber: return value.is_number();
        case TypeName::kBoolean: return value.is_boolean();
        case TypeName::kArray: return is_array;
        case TypeName::kObject: return value.is_object();
        case TypeName::kUnsupported:
          FailCritical("Unsupported type in $type operator: " + op.operand->get<std::string>(),
                       "Unsupported type in $type operator for field: " + field);
      }
      return false;
    case OpCode::kUnknown:
      break;
  }
  FailCritical("Unsupported operator: " + op.name);
}

// A filter without members holds for every item. Because the walk stops early, errors in members
// or children behind the deciding one are not raised.
bool FilterProgram::Evaluate(CompiledFilter& filter, const json& metadata) {
  if (filter.iteration_error) std::rethrow_exception(filter.iteration_error);
  for (CompiledMember& member : filter.members) {
    bool holds = true;
    switch (member.kind) {
      case CompiledMember::Kind::kAnd:
        // Without children the starting values stand: an empty "$and" or "$nor" holds, an empty
        // "$or" does not.
        for (CompiledFilter& child : member.children) {
          if (!Evaluate(child, metadata)) {
            holds = false;
            break;
          }
        }
        break;
      case CompiledMember::Kind::kOr:
        holds = false;
        for (CompiledFilter& child : member.children) {
          if (Evaluate(child, metadata)) {
            holds = true;
            break;
          }
        }
        break;
      case CompiledMember::Kind::kNor:
        for (CompiledFilter& child : member.children) {
          if (Evaluate(child, metadata)) {
            holds = false;
            break;
          }
        }
        break;
      case CompiledMember::Kind::kNot:
        holds = !Evaluate(member.children.front(), metadata);
        break;
      case CompiledMember::Kind::kField:
        holds = EvaluateField(member, metadata);
        break;
    }
    if (!holds) return false;
  }
  return true;
}

bool FilterProgram::EvaluateField(CompiledMember& member, const json& metadata) {
  const json* value = Resolve(member.segments, metadata);
  if (!member.condition_is_object) {
    // A bare value here (only reachable through an object operand of a
    // logical operator) means equality; a missing field reads as null.
    return value == nullptr ? member.condition->is_null() : JsonEqual(*value, *member.condition);
  }
  // Operators are skipped for an absent field, so their stored errors stay silent too.
  if (value == nullptr) return member.holds_when_missing;
  for (CompiledOperator& op : member.operators) {
    if (!EvaluateOperator(op, *value, member.path)) return false;
  }
  return true;
}

// Follows the shape of Evaluate but answers for a whole list. Children are tested one by one, so
// an "$and" can pass because different items satisfy different children; Evaluate gives the exact
// answer per item.
bool FilterProgram::MayMatch(CompiledFilter& filter, const CentroidMetadataMap& centroid_metadata,
                             uint32_t centroid_id) {
  if (filter.iteration_error) std::rethrow_exception(filter.iteration_error);
  for (CompiledMember& member : filter.members) {
    bool passes = true;
    switch (member.kind) {
      case CompiledMember::Kind::kAnd:
        for (CompiledFilter& child : member.children) {
          if (!MayMatch(child, centroid_metadata, centroid_id)) {
            passes = false;
            break;
          }
        }
        break;
      case CompiledMember::Kind::kOr:
        passes = false;
        for (CompiledFilter& child : member.children) {
          if (MayMatch(child, centroid_metadata, centroid_id)) {
            passes = true;
            break;
          }
        }
        break;
      case CompiledMember::Kind::kNor:
      case CompiledMember::Kind::kNot:
        // A summary cannot show that every item of a list satisfies the
        // operand, so a negation never rules a list out.
        break;
      case CompiledMember::Kind::kField:
        passes = FieldMayMatch(member, centroid_metadata, centroid_id);
        break;
    }
    if (!passes) return false;
  }
  return true;
}

bool FilterProgram::FieldMayMatch(CompiledMember& member,
                                  const CentroidMetadataMap& centroid_metadata,
                                  uint32_t centroid_id) {
  // A bare value has no compiled operators, hence no probe to test, and null could match items
  // that lack the field.
  if (!member.condition_is_object) return true;
  // Summaries are looked up by the whole dotted path, not by its segments.
  const auto field = centroid_metadata.find(member.path);
  if (field == centroid_metadata.end()) {
    // Paths starting with '$' are not among the filter's listed fields, so no
    // map was loaded for them: nothing is known.
    if (!member.path.empty() && member.path.front() == '$') return true;
    return member.holds_when_missing;
  }
  const auto entry = field->second.find(centroid_id);
  // No item of the list carries the path: exactly the exact test's missing field.
  if (entry == field->second.end()) return member.holds_when_missing;
  const CentroidSummary& s = entry->second;
  for (const CompiledOperator& op : member.operators) {
    bool passes = true;
    switch (op.code) {
      case OpCode::kEq:
        passes = ProbeMayMatch(op.probes.front(), s);
        break;
      case OpCode::kGt:
        // Some value above the operand requires a maximum above it. With a maximum of 10, "$gt" 10
        // rules the list out while "$gte" 10 keeps it; the minimum serves "$lt" and "$lte" the
        // same way.
        passes = !op.operand_is_number || op.number < s.max;
        break;
      case OpCode::kGte:
        passes = !op.operand_is_number || op.number <= s.max;
        break;
      case OpCode::kLt:
        passes = !op.operand_is_number || s.min < op.number;
        break;
      case OpCode::kLte:
        passes = !op.operand_is_number || s.min <= op.number;
        break;
      case OpCode::kIn:
        if (!op.in_operand_is_array) FailCritical("$in/$nin requires an array");
        // Starts from false, so an empty array rules the list out, in line with the exact test.
        passes = false;
        for (const SummaryProbe& probe : op.probes) {
          if (ProbeMayMatch(probe, s)) {
            passes = true;
            break;
          }
        }
        break;
      // These pass unexamined. Even {"$exists": false} must, since a summary entry does not show
      // that every item of the list carries the path. An unknown operator raises nothing here,
      // only in EvaluateOperator.
      default:  // $ne, $nin, $exists, $regex, $type and unknown operators
        break;
    }
    if (!passes) return false;
  }
  return true;
}

}  // namespace velquin_encrypted_index::filter_detail
