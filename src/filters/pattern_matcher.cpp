/*
 * Wraps PCRE2 to compile a pattern once and search many subjects with it under fixed work limits.
 * The constructor creates the contexts, sets the limits, compiles, and then allocates the match
 * data that later searches reuse. Compile errors and searches that end without an answer both go
 * through FailPattern, which logs a text without the pattern and throws one that quotes it.
 */
#include "filters/pattern_matcher.h"

// Must come before the include: pcre2.h maps its generic names to the 8-bit functions by this
// value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "foundation/log_safe_error.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {

namespace {

// Work bounds of one search. The match limit caps backtracking steps (a
// catastrophic pattern stops after a few milliseconds), the heap limit caps
// the memory of nested backtracking frames.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
// The unit is KiB, so 64 * 1024 is 64 MiB.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
// Applies while compiling: a pattern with deeper parentheses is refused by the constructor, before
// any search.
constexpr uint32_t kParensNestLimit = 250;

// PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched; without it the match call
// would return an error, which Search reports as a failed pattern.
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY |
                                     PCRE2_NEVER_BACKSLASH_C | PCRE2_ALLOW_EMPTY_CLASS;

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  // The result is the message length, or negative for an unknown code or a short buffer; the
  // number alone is then reported.
  const int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

[[noreturn]] void FailPattern(const std::string& pattern, const std::string& field,
                              const std::string& why) {
  const std::string log_text =
      (field.empty() ? std::string("Invalid regex pattern")
                     : "Invalid regex pattern for field: " + field) +
      ". Error: " + why;
  velquin::CurrentLogger()->critical(log_text);
  throw velquin::WithLogText<std::invalid_argument>(
      "Invalid regex pattern: " + pattern + "\nError: " + why, log_text);
}

}  // namespace

struct PatternMatcher::Engine {
  pcre2_compile_context* compile_context = nullptr;
  pcre2_match_context* match_context = nullptr;
  pcre2_code* code = nullptr;
  pcre2_match_data* match_data = nullptr;

  // Also runs when the PatternMatcher constructor throws halfway, since engine_ is already built
  // by then. Members not yet created are null, which the PCRE2 free functions accept.
  ~Engine() {
    pcre2_match_data_free(match_data);
    pcre2_code_free(code);
    pcre2_match_context_free(match_context);
    pcre2_compile_context_free(compile_context);
  }
};

PatternMatcher::PatternMatcher(const std::string& pattern, const std::string& field)
    : pattern_(pattern), field_(field), engine_(std::make_unique<Engine>()) {
  Engine& e = *engine_;
  e.compile_context = pcre2_compile_context_create(nullptr);
  e.match_context = pcre2_match_context_create(nullptr);
  if (e.compile_context == nullptr || e.match_context == nullptr) throw std::bad_alloc();
  // The newline convention is fixed into the compiled code, so it has to be set before
  // pcre2_compile.
  pcre2_set_newline(e.compile_context, PCRE2_NEWLINE_ANYCRLF);
  pcre2_set_parens_nest_limit(e.compile_context, kParensNestLimit);
  pcre2_set_match_limit(e.match_context, kMatchLimit);
  pcre2_set_depth_limit(e.match_context, kDepthLimit);
  pcre2_set_heap_limit(e.match_context, kHeapLimitKiB);

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // Pointer and length are passed, so a zero byte inside the pattern does not cut it short.
  e.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                         kCompileOptions, &error_code, &error_offset, e.compile_context);
  if (e.code == nullptr) {
    FailPattern(pattern, field, ErrorText(error_code) + " at offset " + std::to_string(error_offset));
  }
  // Sized for this pattern's groups and overwritten by each search, which is why a matcher cannot
  // be shared between threads.
  e.match_data = pcre2_match_data_create_from_pattern(e.code, nullptr);
  if (e.match_data == nullptr) throw std::bad_alloc();
}

// Defined here because unique_ptr needs the complete Engine type to delete it.
PatternMatcher::~PatternMatcher() = default;

bool PatternMatcher::Search(std::string_view subject) {
  Engine& e = *engine_;
  static const char kEmpty[] = "";
  // A default-constructed string_view has a null data pointer; it is searched as an empty subject.
  const char* data = subject.data() != nullptr ? subject.data() : kEmpty;
  const int rc = pcre2_match(e.code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(),
                             0, 0, e.match_data, e.match_context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Reached for errors such as an exceeded match limit. FailPattern does not return, so no result
  // is needed after it.
  FailPattern(pattern_, field_, ErrorText(rc));
}

}  // namespace velquin_encrypted_index
