/*
 * Checks how a filter is evaluated against metadata, first for one item and then for a list of
 * stored texts. Tables of filter, metadata and expected answer go through ExpectCases, which hands
 * raw parsed JSON to EvaluateFilter, so shapes that validation would refuse are covered too.
 * ExpectError handles evaluations that throw and compares the caller's message with the text meant
 * for logs. The closing tests deal with metadata that cannot be read: such items drop out of the
 * results, and the reason given must not quote their content.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "filters/filter_document.h"
#include "filters/json_text.h"
#include "filters/metadata_filter.h"
#include "foundation/log_safe_error.h"
#include "foundation/logger.h"

namespace {

using nlohmann::json;
using velquin_encrypted_index::MetadataFilter;
using velquin_encrypted_index::ParseFilters;
using velquin_encrypted_index::ReadMetadataText;
using velquin_encrypted_index::UnreadableMetadata;

// Both texts are parsed as they stand, so a filter has to be written in its normalised form, with
// $eq spelled out.
struct EvalCase {
  const char* filter;
  const char* metadata;
  bool expected;
};

// Neither normalises nor validates. A failing row prints its filter and metadata, which identifies
// it within the table.
void ExpectCases(const std::vector<EvalCase>& cases) {
  for (const EvalCase& c : cases) {
    EXPECT_EQ(MetadataFilter::EvaluateFilter(json::parse(c.filter), json::parse(c.metadata)),
              c.expected)
        << c.filter << " on " << c.metadata;
  }
}

// An array field matches when one of its elements equals the operand; the array as a whole is not
// compared. So ["red", "blue"] does not equal itself here, while [["red"], 1] matches ["red"]. $ne
// is the opposite: it needs every element to differ, which an empty array satisfies.
TEST(EvaluateFilter, Equality) {
  // Numbers compare by value across integer and floating types, but never with strings or
  // booleans. The row with -1 and 18446744073709551615 guards against a cast to unsigned 64 bits,
  // which would make the two equal.
  ExpectCases({
      {R"({"a": {"$eq": 5}})", R"({"a": 5.0})", true},
      {R"({"a": {"$eq": 5}})", R"({"a": "5"})", false},
      {R"({"a": {"$eq": 1}})", R"({"a": true})", false},
      {R"({"a": {"$eq": 18446744073709551615}})", R"({"a": 18446744073709551615})", true},
      {R"({"a": {"$eq": -1}})", R"({"a": 18446744073709551615})", false},
      {R"({"tags": {"$eq": "red"}})", R"({"tags": ["red", "blue"]})", true},
      {R"({"tags": {"$eq": ["red", "blue"]}})", R"({"tags": ["red", "blue"]})", false},
      {R"({"tags": {"$eq": ["red"]}})", R"({"tags": [["red"], 1]})", true},
      {R"({"tags": {"$eq": "red"}})", R"({"tags": []})", false},
      {R"({"o": {"$eq": {"x": 1, "y": [2]}}})", R"({"o": {"y": [2], "x": 1}})", true},
      {R"({"o": {"$eq": {"x": 1}}})", R"({"o": {"x": 1, "y": 2}})", false},
      {R"({"a": {"$ne": 1}})", R"({"a": 2})", true},
      {R"({"a": {"$ne": 1}})", R"({"a": 1.0})", false},
      {R"({"tags": {"$ne": "red"}})", R"({"tags": ["red", "blue"]})", false},
      {R"({"tags": {"$ne": "red"}})", R"({"tags": []})", true},
      {R"({"tags": {"$ne": "red"}})", R"({"tags": ["blue"]})", true},
  });
}

// Ordering applies to numbers only: "b" is not greater than "a" here, and strings inside arrays
// are passed over, so [1, "9"] fails $gt 5. One fitting element is enough for an array to match.
TEST(EvaluateFilter, Ordering) {
  // In the last row 4 satisfies $gt 1 and 0 satisfies $lt 3, so [0, 4] matches although no element
  // lies between the bounds. The row with $lt 0 and 18446744073709551615 would wrongly match if
  // the value were cast to a signed integer, where it becomes -1.
  ExpectCases({
      {R"({"n": {"$gt": 5}})", R"({"n": "7"})", false},
      {R"({"n": {"$gt": 5}})", R"({"n": [1, 9]})", true},
      {R"({"n": {"$gt": 5}})", R"({"n": [1, "9"]})", false},
      {R"({"n": {"$gt": 5}})", R"({"n": 5.5})", true},
      {R"({"n": {"$gt": 5}})", R"({"n": 5})", false},
      {R"({"n": {"$gte": 5}})", R"({"n": 5.0})", true},
      {R"({"n": {"$lt": 0}})", R"({"n": -1})", true},
      {R"({"n": {"$lt": 0}})", R"({"n": 18446744073709551615})", false},
      {R"({"n": {"$lte": 2.5}})", R"({"n": [3, 2.5]})", true},
      {R"({"n": {"$gt": "a"}})", R"({"n": "b"})", false},
      {R"({"n": {"$gt": true}})", R"({"n": true})", false},
      {R"({"n": {"$gt": 1, "$lt": 3}})", R"({"n": 2})", true},
      {R"({"n": {"$gt": 1, "$lt": 3}})", R"({"n": 4})", false},
      // Array elements satisfy each bound separately.
      {R"({"n": {"$gt": 1, "$lt": 3}})", R"({"n": [0, 4]})", true},
  });
}

// An $in operand need not be a list: 5 acts as a list of one, an object offers its member values,
// and null offers nothing. For an array field each element is looked up separately, so [1, 3] is
// found in [2, 3] through its 3 but not in [[1, 3]]. $nin gives the opposite answer in these rows,
// including true for an empty array.
TEST(EvaluateFilter, MembershipAndTypes) {
  // $type looks at the field's value itself and not into its elements: [{}] is an array, so it
  // fails "object". All numeric forms, signed, unsigned or floating, count as "number".
  ExpectCases({
      {R"({"n": {"$in": [1, "x"]}})", R"({"n": "x"})", true},
      {R"({"n": {"$in": [1, "x"]}})", R"({"n": 2})", false},
      {R"({"n": {"$in": 5}})", R"({"n": 5})", true},
      {R"({"n": {"$in": {"k": 5}}})", R"({"n": 5})", true},
      {R"({"n": {"$in": null}})", R"({"n": 5})", false},
      {R"({"n": {"$in": []}})", R"({"n": 5})", false},
      {R"({"n": {"$in": [2, 3]}})", R"({"n": [1, 3]})", true},
      {R"({"n": {"$in": [[1, 3]]}})", R"({"n": [1, 3]})", false},
      {R"({"n": {"$in": [1]}})", R"({"n": []})", false},
      {R"({"n": {"$nin": [1, 2]}})", R"({"n": 3})", true},
      {R"({"n": {"$nin": [1, 2]}})", R"({"n": 2.0})", false},
      {R"({"n": {"$nin": [1]}})", R"({"n": []})", true},
      {R"({"n": {"$nin": [1]}})", R"({"n": [0, 1]})", false},
      {R"({"n": {"$nin": null}})", R"({"n": 1})", true},
      {R"({"v": {"$type": "string"}})", R"({"v": "1"})", true},
      {R"({"v": {"$type": "number"}})", R"({"v": 1})", true},
      {R"({"v": {"$type": "number"}})", R"({"v": 18446744073709551615})", true},
      {R"({"v": {"$type": "number"}})", R"({"v": -1.5})", true},
      {R"({"v": {"$type": "number"}})", R"({"v": "1"})", false},
      {R"({"v": {"$type": "boolean"}})", R"({"v": false})", true},
      {R"({"v": {"$type": "array"}})", R"({"v": []})", true},
      {R"({"v": {"$type": "object"}})", R"({"v": {}})", true},
      {R"({"v": {"$type": "object"}})", R"({"v": [{}]})", false},
      {R"({"v": {"$exists": true}})", R"({"v": 0})", true},
      {R"({"v": {"$exists": false}})", R"({"v": 0})", false},
  });
}

// A null value counts as missing. For a missing field $nin is enough to match, even beside a $type
// that could not hold, whereas $exists false no longer matches once $type stands next to it. $ne
// does not match a missing field. An empty condition fails on a missing field but holds on a
// present one, where there is nothing left to fail.
TEST(EvaluateFilter, MissingFieldsAndPaths) {
  // A dotted name is split into steps through nested objects, so a literal key "a.b" is not found,
  // and arrays are not entered. Empty steps count: "a..b" looks up "a", then "", then "b".
  // Metadata that is not an object has no fields at all.
  ExpectCases({
      {R"({"a": {"$exists": false}})", "{}", true},
      {R"({"a": {"$nin": [1]}})", "{}", true},
      {R"({"a": {"$nin": [1], "$type": "string"}})", "{}", true},
      {R"({"a": {"$eq": 1}})", "{}", false},
      {R"({"a": {"$ne": 1}})", "{}", false},
      {R"({"a": {"$in": [1]}})", "{}", false},
      {R"({"a": {"$exists": 0}})", "{}", false},
      {R"({"a": {"$exists": false, "$type": "string"}})", "{}", false},
      {R"({"a": {}})", "{}", false},
      {R"({"a": {}})", R"({"a": 1})", true},
      {R"({"a": {"$exists": true}})", R"({"a": null})", false},
      {R"({"a": {"$exists": false}})", R"({"a": null})", true},
      {R"({"a.b": {"$eq": 1}})", R"({"a": {"b": 1}})", true},
      {R"({"a.b": {"$eq": 1}})", R"({"a.b": 1})", false},
      {R"({"a.b": {"$eq": 1}})", R"({"a": 5})", false},
      {R"({"a.b": {"$eq": 1}})", R"({"a": [{"b": 1}]})", false},
      {R"({"a.b.c": {"$gt": 0}})", R"({"a": {"b": {"c": 2}}})", true},
      {R"({"a..b": {"$eq": 1}})", R"({"a": {"": {"b": 1}}})", true},
      {R"({"a.": {"$eq": 1}})", R"({"a": {"": 1}})", true},
      {R"({"a": {"$exists": false}})", R"([{"a": 1}])", true},
      {R"({"a": {"$eq": 1}})", "5", false},
  });
}

// With no filters to try, $or is false while $and and $nor are true; null behaves like an empty
// list. An empty filter matches everything, so $not of {} is false. $not around a field test turns
// the failure on a missing field into a match. Several top-level members must all hold.
TEST(EvaluateFilter, LogicalOperators) {
  ExpectCases({
      {R"({"$or": []})", "{}", false},
      {R"({"$or": null})", "{}", false},
      {R"({"$and": []})", "{}", true},
      {R"({"$nor": []})", "{}", true},
      {R"({"$and": null})", "{}", true},
      {R"({"$not": {}})", "{}", false},
      {R"({"$and": [{"a": {"$gt": 1}}, {"b": {"$eq": 2}}]})", R"({"a": 3, "b": 2})", true},
      {R"({"$and": [{"a": {"$gt": 1}}, {"b": {"$eq": 2}}]})", R"({"a": 0})", false},
      {R"({"$or": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]})", R"({"b": 2})", true},
      {R"({"$nor": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]})", R"({"b": 2})", false},
      {R"({"$nor": [{"a": {"$eq": 1}}]})", R"({"a": 3})", true},
      {R"({"$not": {"a": {"$eq": 1}}})", "{}", true},
      {R"({"$or": {"x": {"a": {"$eq": 1}}}})", R"({"a": 1})", true},
      // An object operand's member values are the filters; normalisation
      // wraps bare values, which then read as field "$eq" with a bare value.
      {R"({"$and": {"a": {"$eq": 1}}})", R"({"$eq": 1})", true},
      {R"({"$and": {"a": {"$eq": 1}}})", R"({"a": 1})", false},
      {R"({"a": {"$eq": 1}, "b": {"$eq": 2}})", R"({"a": 1, "b": 2})", true},
      {R"({"a": {"$eq": 1}, "b": {"$eq": 2}})", R"({"a": 1, "b": 3})", false},
  });
}

// These filters go through ParseFilters to show that an operand survives normalisation. If {"a":
// 1} were rewritten to {"a": {"$eq": 1}}, it would no longer equal the stored object: $eq and $in
// would miss, and $nin would match.
TEST(EvaluateFilter, NormalisedObjectOperandsStillMatch) {
  const json filter = ParseFilters(R"({"meta": {"$eq": {"a": 1}}})");
  EXPECT_TRUE(MetadataFilter::EvaluateFilter(filter, json::parse(R"({"meta": {"a": 1}})")));
  const json in = ParseFilters(R"({"meta": {"$in": [{"a": 1}]}})");
  EXPECT_TRUE(MetadataFilter::EvaluateFilter(in, json::parse(R"({"meta": {"a": 1}})")));
  const json nin = ParseFilters(R"({"meta": {"$nin": [{"a": 1}]}})");
  EXPECT_FALSE(MetadataFilter::EvaluateFilter(nin, json::parse(R"({"meta": {"a": 1}})")));
}

// `log_text`: what the log, stderr and telemetry get when the caller's text
// quotes an operand (by default the caller's text).
template <typename Exception>
void ExpectError(const char* filter, const char* metadata, const std::string& text, int id = -1,
                 const std::string& log_text = "") {
  // Both expected texts are prefixes: find must return 0. The log text is checked separately
  // because a message may quote an operand that logs must not show.
  SCOPED_TRACE(std::string(filter) + " on " + metadata);
  const std::string logs = log_text.empty() ? text : log_text;
  testing::internal::CaptureStderr();
  try {
    MetadataFilter::EvaluateFilter(json::parse(filter), json::parse(metadata));
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).find(text), 0u) << e.what();
    EXPECT_EQ(std::string(velquin::LogTextOf(e)).find(logs), 0u) << velquin::LogTextOf(e);
    // Only the JSON library's exceptions have an id member, so the check is compiled for those
    // types alone; for std::invalid_argument the `id` argument is unused.
    if constexpr (std::is_base_of_v<json::exception, Exception>) {
      EXPECT_EQ(e.id, id);
    }
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  if constexpr (std::is_same_v<Exception, std::invalid_argument>) {
    // Evaluation errors are logged as CRITICAL, whereas refusals by ParseFilters and
    // ValidateFilters are logged as ERROR.
    EXPECT_NE(logged.find("[CRITICAL] " + logs), std::string::npos) << logged;
  } else {
    EXPECT_EQ(logged, "") << "library errors pass through unlogged";
  }
}

// The closing table shows when a bad operand goes unnoticed. A missing field is settled before its
// operand is looked at, a $regex operand is not used on a value that is not a string, and $or
// stops at its first match, so the 5 after it is never evaluated.
TEST(EvaluateFilter, Errors) {
  // The caller sees the rejected type name "integer"; the log text names the field "v" instead.
  ExpectError<std::invalid_argument>(R"({"v": {"$type": "integer"}})", R"({"v": 1})",
                                     "Unsupported type in $type operator: integer", -1,
                                     "Unsupported type in $type operator for field: v");
  ExpectError<std::invalid_argument>(R"({"$and": [{"a": {"$foo": 1}}]})", R"({"a": 1})",
                                     "Unsupported operator: $foo");
  // Operands are not coerced: 1 is not taken as true for $exists, nor is a number turned into text
  // for $regex or $type.
  ExpectError<json::type_error>(R"({"a": {"$exists": 1}})", R"({"a": 2})",
                                "[json.exception.type_error.302] type must be boolean, but is number",
                                302);
  ExpectError<json::type_error>(R"({"s": {"$regex": 5}})", R"({"s": "x"})",
                                "[json.exception.type_error.302] type must be string, but is number",
                                302);
  ExpectError<json::type_error>(R"({"v": {"$type": 1}})", R"({"v": 1})",
                                "[json.exception.type_error.302] type must be string, but is number",
                                302);
  // A scalar under $and, or an array as an element of $or, ends up where a filter object is
  // expected, and reading its keys raises the library's iterator error.
  ExpectError<json::invalid_iterator>(
      R"({"$and": 5})", "{}",
      "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators", 207);
  ExpectError<json::invalid_iterator>(
      R"({"$or": [[{"a": {"$eq": 1}}]]})", "{}",
      "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators", 207);
  // Errors surface only where an item reaches them.
  ExpectCases({
      {R"({"a": {"$exists": 1}})", "{}", false},
      {R"({"v": {"$type": "integer"}})", "{}", false},
      {R"({"$and": [{"a": {"$foo": 1}}]})", "{}", false},
      {R"({"s": {"$regex": 5}})", R"({"s": 5})", false},
      {R"({"s": {"$regex": "("}})", R"({"s": ["("]})", false},
      {R"({"$or": [{"a": {"$exists": true}}, 5]})", R"({"a": 1})", true},
  });
}

// The field's value is the second argument and the operand the third, so 3 is looked up in [1, 3].
// $regex searches within the string: \d matches "a3" through its last character. A number never
// matches, even when its digits would.
TEST(EvaluateOperator, MatchesTheFilterForm) {
  EXPECT_TRUE(MetadataFilter::EvaluateOperator("$in", json(3), json::parse("[1, 3]")));
  EXPECT_FALSE(MetadataFilter::EvaluateOperator("$regex", json(3), json("3")));
  EXPECT_TRUE(MetadataFilter::EvaluateOperator("$regex", json("a3"), json("\\d")));
  testing::internal::CaptureStderr();
  EXPECT_THROW(MetadataFilter::EvaluateOperator("$near", json(3), json(1)), std::invalid_argument);
  testing::internal::GetCapturedStderr();
}

// Items 1, 3 and 5 are an empty text, an array and a bare string. They have no fields, so they
// match only the $exists false filter. Item 4 matches "red" through its array element.
TEST(FilterMetadataIndices, ReturnsMatchingPositionsAscending) {
  const MetadataFilter filter({R"({"c": "red", "n": 1})", "", R"({"c": "blue"})", "[1, 2]",
                               R"({"c": ["red"]})", "\"red\""});
  EXPECT_EQ(filter.FilterMetadataIndices(ParseFilters(R"({"c": "red"})"), true),
            (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(filter.FilterMetadataIndices(ParseFilters(R"({"c": {"$exists": false}})"), true),
            (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(filter.FilterMetadataIndices(ParseFilters(R"({"n": {"$gt": 5}})"), true),
            std::vector<uint32_t>{});
  testing::internal::CaptureStderr();
  // Passing true validates the filter first, so two top-level members are refused before any item
  // is evaluated.
  EXPECT_THROW(filter.FilterMetadataIndices(json::parse(R"({"a": 1, "b": 2})"), true),
               std::invalid_argument);
  testing::internal::GetCapturedStderr();
  // Without validation a multi-member top level is evaluated as an $and.
  EXPECT_EQ(filter.FilterMetadataIndices(
                json::parse(R"({"c": {"$eq": "red"}, "n": {"$eq": 1}})"), false),
            (std::vector<uint32_t>{0}));
}

TEST(FilterMetadataIndices, UnreadableMetadataMatchesNoFilter) {
  // Texts an older build stored: each costs its own match only.
  const std::string marker = "078-05-1120";
  // Only positions 0 and 6 can be read; the five texts between them fail for different reasons.
  const std::vector<std::string> texts = {
      "{}",
      R"({"a": ")" + marker,                        // cut short
      R"({"a": 1)" + std::string(400, '0') + marker + "}",  // beyond a double
      R"({"a": ")" + marker + R"(\ud800"})",           // a lone surrogate
      std::string(300, '[') + std::string(300, ']'),  // deeper than filters read
      "  ",
      R"({"b": 1})",
  };
  const MetadataFilter filter(texts);
  // Each of these filters matches an item that lacks the field. If unreadable metadata were
  // treated as an empty object, positions 1 to 5 would appear in the results too.
  for (const char* f : {R"({"a": {"$exists": false}})", R"({"$not": {"a": {"$eq": 1}}})",
                        R"({"$nor": [{"b": {"$eq": 2}}]})"}) {
    EXPECT_EQ(filter.FilterMetadataIndices(ParseFilters(f), true),
              (std::vector<uint32_t>{0, 6}))
        << f;
  }
  EXPECT_EQ(filter.UnreadableCount(), 5u);
  // The first unreadable text is the one cut short at position 1, so its parse error is the reason
  // kept.
  EXPECT_NE(filter.FirstUnreadableReason().find("parse error"), std::string::npos);
  EXPECT_EQ(filter.FirstUnreadableReason().find(marker), std::string::npos);
}

// Uses the same 256-level limit as filters: 256 nested brackets are read and 257 are not. The
// empty text is readable, but a lone newline is a parse error.
TEST(ReadMetadataText, ReadsWhatFiltersReadAndSaysWhyWithoutQuoting) {
  const std::string marker = "078-05-1120";
  const struct {
    std::string text;
    std::string why;  // empty: readable
  } cases[] = {
      {"", ""},
      {R"({"a": {"": [1, "x"]}})", ""},
      {std::string(256, '[') + std::string(256, ']'), ""},
      {std::string(257, '[') + std::string(257, ']'), "nested deeper than 256 levels"},
      {R"({"a": ")" + marker, "parse error at line 1, column "},
      {R"({"a": 1e400)" + marker + "}", "number overflow"},
      {R"({"s": ")" + marker + R"(\ud800"})", "surrogate U+D800..U+DBFF"},
      {R"({"a": 1} // )" + marker, "parse error"},
      {"\n", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string why;
    const bool readable = ReadMetadataText(c.text, why).has_value();
    EXPECT_EQ(readable, c.why.empty()) << why;
    // `c.why` is a fragment of the reason. For readable rows it is empty, which find always
    // locates, so this line tests only the failing rows.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(why.find(marker), std::string::npos) << why;
    // The item number counts from zero: "{}" is item 0, so the text under test is reported as item
    // 1.
    const std::optional<std::string> refusal = UnreadableMetadata({"{}", c.text});
    EXPECT_EQ(refusal.has_value(), !c.why.empty());
    // The refusal reuses the reason from ReadMetadataText word for word, so the marker check above
    // covers this message as well.
    if (refusal) EXPECT_EQ(*refusal, "Metadata of item 1 cannot be read: " + why);
  }
}

}  // namespace
