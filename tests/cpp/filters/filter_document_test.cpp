/*
 * Checks how filter text becomes a usable JSON filter and which inputs are refused on the way.
 * ParseFilters is tested end to end; the rewriting, validating and field-listing steps are then
 * called directly, so they also meet shapes that the combined path would change or refuse earlier.
 * Most refusals are run with stderr captured, because the log line is checked as well as the
 * exception. Later tests build filters of a chosen depth and expect one and the same refusal from
 * every listed step that takes a filter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "filters/filter_document.h"
#include "filters/json_text.h"
#include "filters/metadata_filter.h"
#include "foundation/log_safe_error.h"

namespace {

using nlohmann::json;
using velquin_encrypted_index::GetFilterFields;
using velquin_encrypted_index::kFieldOperators;
using velquin_encrypted_index::NormalizeFilters;
using velquin_encrypted_index::ParseFilters;
using velquin_encrypted_index::ValidateFilters;

// Only the start of the message: the JSON library's own text follows it, so the tests compare it
// as a prefix.
const std::string kParseError = "Invalid JSON format for filters: ";
const std::string kNotObject = "The filters argument must be a JSON object.";
const std::string kNotOne = "The filters argument must contain exactly one top-level filter.";
const std::string kBadTop = "The top-level filter must be one of: $and, $or, $nor, $not.";
// Each use appends the field name, as in kMultiple + "size".
const std::string kMultiple =
    "A single field can only have one condition. Found multiple conditions for field: ";

// An empty `error` marks a row that must succeed. Such rows always have a non-empty `result`,
// since even the empty text parses to "{}".
struct ParseCase {
  std::string text;
  std::string result;  // the parsed filter as compact JSON, or empty
  std::string error;   // expected error text (a prefix for parse errors)
};

// The rows show that the single-condition rule holds for a top-level field only: {"$gt": 1, "$lt":
// 5} is refused directly under "size" but kept when the same field sits inside $and.
TEST(ParseFilters, NormalisesAndValidatesOrRefuses) {
  // An object without a dollar key is a plain value, so {"a": {"b": 1}} is wrapped whole in $eq.
  // With a dollar key present it is read as a condition: {"$gt": 1, "b": 2} keeps both members and
  // is refused as two conditions. {"tag": {}} is wrapped first, which is why its error names $eq.
  // Empty containers and null pass at the top level, while [1] does not.
  const ParseCase cases[] = {
      {"", "{}", ""},
      {"null", "null", ""},
      {"{}", "{}", ""},
      {"[]", "[]", ""},
      {"  ", "", kParseError + "[json.exception.parse_error"},
      {"{", "", kParseError + "[json.exception.parse_error"},
      {"{} {}", "", kParseError + "[json.exception.parse_error"},
      {"/* c */ {\"a\": 1}", "", kParseError + "[json.exception.parse_error"},
      // A number beyond a double is refused by the parser as well.
      {R"({"n": {"$lt": 1e400}})", "", kParseError + "[json.exception.out_of_range.406]"},
      {"5", "", kNotObject},
      {"true", "", kNotObject},
      {"[1]", "", kNotObject},
      {"\"red\"", "", kNotObject},
      {R"({"color": "red"})", R"({"color":{"$eq":"red"}})", ""},
      {R"({"color": "red", "size": 3})", "", kNotOne},
      {R"({"$and": [{"color": "red"}, {"size": 3}]})",
       R"({"$and":[{"color":{"$eq":"red"}},{"size":{"$eq":3}}]})", ""},
      {R"({"size": {"$gt": 1, "$lt": 5}})", "", kMultiple + "size"},
      {R"({"$and": [{"size": {"$gt": 1, "$lt": 5}}]})", R"({"$and":[{"size":{"$gt":1,"$lt":5}}]})",
       ""},
      {R"({"size": {"$between": [1, 5]}})", "", "Unsupported operator: $between for field: size"},
      {R"({"$xor": []})", "", kBadTop},
      {R"({"$and": 5})", R"({"$and":5})", ""},
      {R"({"$or": null})", R"({"$or":null})", ""},
      {R"({"tag": null})", "",
       "Invalid query: Operator `$eq` cannot have an empty object or null as a value."},
      {R"({"tag": {}})", "",
       "Invalid query: Operator `$eq` cannot have an empty object or null as a value."},
      {R"({"tag": {"$in": []}})", R"({"tag":{"$in":[]}})", ""},
      {R"({"tag": {"$eq": ""}})", R"({"tag":{"$eq":""}})", ""},
      {R"({"a": {"b": 1}})", R"({"a":{"$eq":{"b":1}}})", ""},
      {R"({"a": {"$gt": 1, "b": 2}})", "", kMultiple + "a"},
      {R"({"$and": [{"a": 1}, [{"b": 2}]]})", R"({"$and":[{"a":{"$eq":1}},[{"b":2}]]})", ""},
      {R"({"$not": {"color": "red"}})", R"({"$not":{"color":{"$eq":"red"}}})", ""},
      {R"({"$or": {"x": 1, "y": {"$gt": 2}}})", R"({"$or":{"x":{"$eq":1},"y":{"$gt":2}}})", ""},
      // Operands of field operators are values: never rewritten into filters.
      {R"({"meta": {"$eq": {"a": 1}}})", R"({"meta":{"$eq":{"a":1}}})", ""},
      {R"({"meta": {"$ne": {"a": {"b": 1}}}})", R"({"meta":{"$ne":{"a":{"b":1}}}})", ""},
      {R"({"meta": {"$in": [{"a": 1}, 2]}})", R"({"meta":{"$in":[{"a":1},2]}})", ""},
      {R"({"meta": {"$nin": [{"a": 1}]}})", R"({"meta":{"$nin":[{"a":1}]}})", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // GoogleTest allows one stderr capture at a time, so each path below has to collect the text
    // before the next row starts a new one.
    testing::internal::CaptureStderr();
    if (c.error.empty()) {
      // dump() writes no spaces and the library's default objects keep their keys sorted, so the
      // expected text does not depend on the spacing or key order of the input.
      EXPECT_EQ(ParseFilters(c.text).dump(), c.result);
      testing::internal::GetCapturedStderr();
      continue;
    }
    try {
      ParseFilters(c.text);
      testing::internal::GetCapturedStderr();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      const std::string logged = testing::internal::GetCapturedStderr();
      const std::string what = e.what();
      // rfind with position 0 can match only at the start, which makes it a prefix test. Parse
      // errors are compared this way and must leave stderr empty; the other errors must match in
      // full and also end a line of the log.
      if (c.error.rfind(kParseError, 0) == 0) {
        EXPECT_EQ(what.rfind(c.error, 0), 0u) << what;
        EXPECT_EQ(logged, "") << "parse errors are not logged";
      } else {
        EXPECT_EQ(what, c.error);
        EXPECT_NE(logged.find("[ERROR] " + c.error + "\n"), std::string::npos) << logged;
      }
    }
  }
}

// The rewrite works in place and follows keys that begin with a dollar sign, even an unknown one
// such as $foo. In a list under such a key, objects are rewritten, while the number 3 and the
// nested array [{"b": 1}] stay as they are. A top-level array is left alone too.
TEST(NormalizeFilters, RewritesFieldValuesThroughDollarKeysOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": {"$gt": 1, "b": 2}})", R"({"a":{"$gt":1,"b":{"$eq":2}}})"},
      {R"({"": 1})", R"({"":{"$eq":1}})"},
      {R"({"a": [1, 2]})", R"({"a":{"$eq":[1,2]}})"},
      {R"({"a": {}})", R"({"a":{"$eq":{}}})"},
      {R"({"$foo": {"a": 1}})", R"({"$foo":{"a":{"$eq":1}}})"},
      {R"({"$nor": [{"a": null}, 3, [{"b": 1}]]})", R"({"$nor":[{"a":{"$eq":null}},3,[{"b":1}]]})"},
      {R"([{"a": 1}])", R"([{"a":1}])"},
  };
  for (const auto& [in, out] : cases) {
    json filter = json::parse(in);
    NormalizeFilters(filter);
    EXPECT_EQ(filter.dump(), out) << in;
  }
}

// Normalising would turn {"a": {}} into an $eq condition, so this shape is reached only by calling
// ValidateFilters directly. The operands false and 0 are accepted: they are values, not empty
// ones.
TEST(ValidateFilters, RefusesAnEmptyFieldCondition) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(ValidateFilters(json::parse(R"({"a": {}})")), std::invalid_argument);
  testing::internal::GetCapturedStderr();
  EXPECT_NO_THROW(ValidateFilters(json::parse(R"({"a": {"$exists": false}})")));
  EXPECT_NO_THROW(ValidateFilters(json::parse(R"({"a": {"$eq": 0}})")));
}

// Some rows break two rules at once to fix which is reported. {"$foo": null, "$bar": 1} has
// unknown operators and too many conditions, and the count is reported. {"$foo": null} has one
// condition, so the unknown operator is reported rather than its null operand.
TEST(ValidateFilters, RulesInOrderOnUnnormalisedInput) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": 5})", "The field condition must be a JSON object."},
      {R"({"a": [{"$eq": 1}]})", "The field condition must be a JSON object."},
      {R"({"a": {"$foo": null, "$bar": 1}})", kMultiple + "a"},
      {R"({"a": {}})", "The field condition must name one operator for field: a"},
      {R"({"a": {"$in": null}})",
       "Invalid query: Operator `$in` cannot have an empty object or null as a value."},
      {R"({"a": {"$exists": {}}})",
       "Invalid query: Operator `$exists` cannot have an empty object or null as a value."},
      // The null-or-{} rule covers the eleven operators only.
      {R"({"a": {"$foo": null}})", "Unsupported operator: $foo for field: a"},
      {R"({"a": {"a": 1}})", "Unsupported operator: a for field: a"},
      {R"({"$nor": null})", ""},
      {R"({"$not": 5})", ""},
      {R"({"a": {"$eq": false}})", ""},
      {R"({"a": {"$eq": 0}})", ""},
      {R"({"a": {"$regex": ""}})", ""},
      {R"({"a": {"$nin": []}})", ""},
  };
  for (const auto& [filter, error] : cases) {
    SCOPED_TRACE(filter);
    testing::internal::CaptureStderr();
    try {
      ValidateFilters(json::parse(filter));
      // Reached only when nothing was thrown, so it fails for a row that expects an error. The
      // comparison in the handler covers the reverse: a row with empty text fails if anything is
      // thrown.
      EXPECT_EQ(error, "") << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), error);
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    if (!error.empty()) {
      EXPECT_NE(logged.find("[ERROR] " + error + "\n"), std::string::npos);
    }
  }
}

// The names come back sorted and without repeats: b, a, b gives a, b. Nothing is collected under
// $not, $nor or an unknown dollar key. When $or holds an object, its keys k and j are dropped and
// their values are read as filters, which gives x and y. A field nested in a condition is joined
// to its parent with a dot, as in a.b.
TEST(GetFilterFields, ListsFieldsReachedThroughAndOr) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"$and": [{"a": {"$eq": 1}}, {"$or": [{"b.c": {"$gt": 2}}]}]})", {"a", "b.c"}},
      {R"({"$not": {"a": {"$eq": 1}}})", {}},
      {R"({"$nor": [{"a": {"$eq": 1}}]})", {}},
      {R"({"z": {"$eq": 1}})", {"z"}},
      {R"({"$or": {"k": {"y": {"$eq": 1}}, "j": {"x": {"$eq": 2}}}})", {"x", "y"}},
      {R"({"$and": [{"b": {"$eq": 1}}, {"a": {"$eq": 1}}, {"b": {"$gt": 0}}]})", {"a", "b"}},
      {R"({"a": {"$gt": 1, "b": {"$eq": 2}}})", {"a", "a.b"}},
      {R"({"$and": null})", {}},
      {R"({"$foo": {"a": {"$eq": 1}}})", {}},
  };
  for (const auto& [filter, fields] : cases) {
    EXPECT_EQ(GetFilterFields(json::parse(filter)), fields) << filter;
  }
}

// The dot is added even when a name is empty, so an empty key below "a" gives "a.", which stays
// distinct from "a" itself.
TEST(GetFilterFields, EmptyKeysNameTheirLevel) {
  // As summaries file them: the top-level empty key is "", below it ".x".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"": {"$eq": 1}})", {""}},
      {R"({"$and": [{"": {"$gt": 1, "x": {"$eq": 2}}}]})", {"", ".x"}},
      {R"({"$or": [{"a": {"$gt": 1, "": {"$eq": 2}}}]})", {"a", "a."}},
  };
  for (const auto& [filter, fields] : cases) {
    EXPECT_EQ(GetFilterFields(json::parse(filter)), fields) << filter;
  }
}

// Three ways to fail while the parser holds the marker: an unterminated string, a lone surrogate,
// and a number too large for a double. The last marker has no hyphens because it must be part of
// the number's digits.
TEST(ParseFilters, ParserErrorsKeepTheFilterTextFromTheLogText) {
  // The parser quotes what it read; the caller may see it, logs may not.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ssn": "078-05-1120)", "078-05-1120"},
      {R"({"ssn": "078-05-1120\ud800"})", "078-05-1120"},
      {R"({"n": {"$lt": 1)" + std::string(400, '0') + "780511201}}", "780511201"},
  };
  for (const auto& [text, marker] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    try {
      ParseFilters(text);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      const std::string log_text = velquin::LogTextOf(e);
      EXPECT_EQ(what.rfind(kParseError, 0), 0u) << what;
      EXPECT_NE(what.find(marker), std::string::npos) << what;
      // The log text still carries the library's exception tag, so the kind of failure can be told
      // without the quoted input.
      EXPECT_EQ(log_text.rfind(kParseError + "[json.exception.", 0), 0u) << log_text;
      EXPECT_EQ(log_text.find(marker), std::string::npos) << log_text;
    }
  }
}

// A filter of `levels` levels: "$not" around {"a": {"$eq": 1}}, as a value
// built without recursion.
json DeepFilter(size_t levels) {
  json filter = json::object();
  json* at = &filter;
  // Counting starts at 2 because the field object and its condition are already two levels: 256
  // levels need 254 $not wrappers. Indexing a null value turns it into an object, so each step
  // creates the next level.
  for (size_t i = 2; i < levels; ++i) at = &(*at)["$not"];
  (*at)["a"] = json{{"$eq", 1}};
  return filter;
}

// The textual twin of DeepFilter, used where the parser itself is under test. `levels` must be at
// least 2, since the closing braces are counted with an unsigned subtraction.
std::string DeepFilterText(size_t levels) {
  std::string text;
  for (size_t i = 2; i < levels; ++i) text += R"({"$not":)";
  text += R"({"a":{"$eq":1}})";
  text += std::string(levels - 2, '}');
  return text;
}

// 256 levels must pass and 257 must fail, which fixes the limit exactly; 20000 goes far beyond it.
// Steps after parsing get a filter built in memory, so they cannot lean on the check in
// ParseFilters.
TEST(FilterDepth, FiltersNestedBeyondTheLimitAreRefusedAtEveryStep) {
  const std::string too_deep = "The filters argument is nested deeper than 256 levels.";
  EXPECT_EQ(velquin_encrypted_index::kMaxNestingDepth, 256u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ParseFilters(DeepFilterText(256)), DeepFilter(256));
  for (size_t levels : {257, 20000}) {
    SCOPED_TRACE(levels);
    const json deep = DeepFilter(levels);
    velquin_encrypted_index::MetadataFilter exact({"{}"});
    velquin_encrypted_index::MetadataFilter summaries({}, {0});
    // The lambdas capture by reference and run within the same iteration, while the locals they
    // use still exist. The normalising step builds its own filter because it changes its argument
    // and `deep` is const.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"parse", [&] { ParseFilters(DeepFilterText(levels)); }},
        {"normalise", [&] { json copy = DeepFilter(levels); NormalizeFilters(copy); }},
        {"validate", [&] { ValidateFilters(deep); }},
        {"fields", [&] { GetFilterFields(deep); }},
        {"evaluate", [&] { velquin_encrypted_index::MetadataFilter::EvaluateFilter(deep, {}); }},
        {"post-filter", [&] { exact.FilterMetadataIndices(deep, false); }},
        {"pre-filter", [&] { summaries.PreFilterCentroids(deep, false); }},
        {"may-match", [&] { summaries.CentroidMayMatch(deep, 0); }},
        // Operands count too: they are compared recursively.
        {"operand", [&] {
           // The brackets come on top of the field object and its condition, so 257 of them make a
           // text 259 levels deep.
           ParseFilters(R"({"a": {"$eq": )" + std::string(levels, '[') + std::string(levels, ']') +
                        "}}");
         }},
    };
    for (const auto& [step, run] : steps) {
      try {
        run();
        ADD_FAILURE() << step << ": accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), too_deep) << step;
      }
    }
  }
  // One capture spans all the steps, so this shows that the refusal was logged at least once, not
  // that each step logged it.
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[ERROR] " + too_deep), std::string::npos);
}

// Comparing whole sets makes an added operator fail as well as a missing one.
TEST(FilterOperators, VocabularyIsTheElevenFieldOperators) {
  EXPECT_EQ(kFieldOperators,
            (std::set<std::string>{"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex",
                                   "$in", "$nin", "$type"}));
}

}  // namespace
