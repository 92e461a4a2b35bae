// PatternMatcher: the "$regex" engine. Patterns are compiled once and searched
// with bounded work: a match limit, a backtracking depth limit and a heap
// limit, so no stored string can hang a query or exhaust the stack. The
// options follow ECMAScript as closely as the engine allows ('$' only at the
// end, '.' stops at CR and LF, \uhhhh escapes, unset back-references match the
// empty string, [] matches nothing and [^] any character).
//
// Not thread-safe: one matcher belongs to one query's evaluation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velquin_encrypted_index {

class PatternMatcher {
 public:
  // Throws std::invalid_argument "Invalid regex pattern: <pattern>\nError: <why>"
  // when the pattern does not compile. The pattern is the caller's: the log
  // line at CRITICAL and the error's log text name `field` and the reason only.
  explicit PatternMatcher(const std::string& pattern, const std::string& field = "");
  ~PatternMatcher();
  PatternMatcher(const PatternMatcher&) = delete;
  PatternMatcher& operator=(const PatternMatcher&) = delete;

  // True when the pattern matches somewhere in `subject`. A search that
  // exceeds a limit throws the same "Invalid regex pattern" error: the answer
  // is unknown, and calling it a non-match would drop items silently.
  bool Search(std::string_view subject);

  const std::string& pattern() const { return pattern_; }

 private:
  struct Engine;
  std::string pattern_;
  std::string field_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace velquin_encrypted_index
