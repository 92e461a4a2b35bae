/*
 * Checks the $regex operator through EvaluateFilter and FilterMetadataIndices: its pattern
 * dialect, its errors and its behaviour on costly patterns and long subjects. Regex builds a
 * one-field filter and item, and ExpectInvalid uses it to compare the exception text with what is
 * logged. The pattern belongs in the exception but has to stay out of the log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "filters/metadata_filter.h"
#include "foundation/log_safe_error.h"

namespace {

using nlohmann::json;
using velquin_encrypted_index::MetadataFilter;

bool Regex(const std::string& pattern, const std::string& subject) {
  return MetadataFilter::EvaluateFilter(json{{"s", {{"$regex", pattern}}}}, json{{"s", subject}});
}

TEST(Regex, SearchesWithEcmaScriptMeanings) {
  struct Case {
    std::string pattern, subject;
    bool expected;
  };
  // [^] matches any one character, line breaks included, so it fails on the empty subject; []
  // matches none, so a[] cannot succeed. Backslashes are doubled for C++: "\\d" reaches the engine
  // as \d.
  const Case cases[] = {
      {"ab", "xab", true},
      {"^ab", "xab", false},
      {"AB", "ab", false},                 // case-sensitive
      {"a$", "a\n", false},                // '$' only at the very end
      {"a.b", "a\nb", false},              // '.' stops at line terminators
      {"a.b", "a\rb", false},
      {"a.b", "a\tb", true},
      {"^\\u0041$", "A", true},            // \uhhhh escapes
      {"(a)?\\1b", "b", true},             // an unset group matches empty
      {"^.$", "\xC3\xA9", true},           // one character, not one byte
      {"\\d", "\xD9\xA3", false},          // \d is ASCII digits only
      {"colou?r", "my color", true},
      {"(?<y>\\d{4})-\\k<y>", "2024-2024", true},
      {"(?=x)x", "x", true},
      {"(?<!a)b", "ab", false},
      {"[^]", "", false},
      {"a[^]b", "a\nb", true},
      {"a[]", "a", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("/" + c.pattern + "/ on \"" + c.subject + "\"");
    testing::internal::CaptureStderr();
    bool result = false;
    try {
      result = Regex(c.pattern, c.subject);
    } catch (const std::exception& e) {
      // An exception is turned into a failure here so that the capture is closed before the next
      // case opens its own.
      ADD_FAILURE() << e.what();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.expected);
  }
}

// why_prefix is compared only as a beginning, so an empty one accepts any reason. rfind(text, 0)
// == 0 is a starts-with test. For the pattern "(" the log text must contain no opening parenthesis
// at all.
void ExpectInvalid(const std::string& pattern, const std::string& subject,
                   const std::string& why_prefix) {
  SCOPED_TRACE(pattern);
  testing::internal::CaptureStderr();
  try {
    Regex(pattern, subject);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    // The caller sees its own pattern; the log and LogTextOf (what stderr and
    // telemetry get) name the field and the reason only.
    const std::string expected = "Invalid regex pattern: " + pattern + "\nError: " + why_prefix;
    EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    const std::string log_text = velquin::LogTextOf(e);
    EXPECT_EQ(log_text.rfind("Invalid regex pattern for field: s. Error: " + why_prefix, 0), 0u)
        << log_text;
    EXPECT_EQ(log_text.find(pattern), std::string::npos) << log_text;
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[CRITICAL] Invalid regex pattern for field: s. Error: " + why_prefix),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(pattern), std::string::npos) << logged;
}

TEST(Regex, UncompilablePatternsAreInvalid) {
  ExpectInvalid("(", "x", "missing closing parenthesis");
  ExpectInvalid("a{2,1}", "x", "");
  ExpectInvalid("[z-a]", "x", "");
  // Balanced and well formed, but 300 groups deep: nesting alone has to be refused.
  ExpectInvalid(std::string(300, '(') + std::string(300, ')'), "x", "");
}

// After the run of a's the b defeats $, and a backtracking engine would try the many ways of
// splitting the run between the repeats. Both patterns have to end in an error, within five
// seconds together.
TEST(Regex, CatastrophicBacktrackingStopsAtTheLimit) {
  const std::string subject = std::string(5000, 'a') + "b";
  const auto start = std::chrono::steady_clock::now();
  ExpectInvalid("(a+)+$", subject, "match limit exceeded");
  ExpectInvalid("^(a|aa)+$", subject, "");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Regex, LongSubjectsDoNotExhaustTheStack) {
  const std::string subject(100 * 1024, 'x');
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Regex(".*", subject));
  EXPECT_TRUE(Regex("^(x)*$", subject));
  EXPECT_TRUE(Regex("^(?:x|y)*$", subject));
  EXPECT_FALSE(Regex("x*y", subject));
  testing::internal::GetCapturedStderr();
}

TEST(Regex, OnePatternServesEveryCandidate) {
  // The same pattern under two conditions and many items: results must not
  // leak between subjects through the shared compiled pattern.
  std::vector<std::string> texts;
  // Odd indices hold "ab" and match ^a, giving 25 of 50. No item has the field t, so the second
  // branch of the $or adds nothing.
  for (int i = 0; i < 50; ++i) texts.push_back(json{{"s", i % 2 ? "ab" : "ba"}}.dump());
  const MetadataFilter filter(texts);
  const json f = json::parse(R"({"$or": [{"s": {"$regex": "^a"}}, {"t": {"$regex": "^a"}}]})");
  const auto kept = filter.FilterMetadataIndices(f, true);
  ASSERT_EQ(kept.size(), 25u);
  for (uint32_t i : kept) EXPECT_EQ(i % 2, 1u);
}

}  // namespace
