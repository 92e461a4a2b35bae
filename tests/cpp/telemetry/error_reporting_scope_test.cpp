/*
 * Checks what happens when a guarded call throws: every nested scope prints a line to stderr, the
 * aggregator records only the first failure within one outermost call, and the exception goes on
 * to the caller. RunGuarded opens an ErrorReportingScope around a body, and the scope keeps the
 * nesting depth and a flag telling that an error was already reported. Both must be reset when the
 * outermost scope ends, or later failures would go unrecorded. The tests capture stderr and read
 * the aggregator's pending errors, which stay in place because its worker does not flush during a
 * test.
 */
#include "telemetry/error_reporting_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log_safe_error.h"
#include "telemetry/aggregator_test_peer.h"
#include "telemetry/loopback_receiver.h"

namespace velquin::internal {
namespace {

using testing::LoopbackReceiver;

std::vector<std::string> Messages(const std::vector<ErrorEvent>& events) {
  std::vector<std::string> out;
  for (const ErrorEvent& event : events) out.push_back(event.message);
  return out;
}

class ErrorScopeTest : public ::testing::Test {
 protected:
  std::vector<std::string> Recorded() { return Messages(TelemetryAggregatorTestPeer::PendingErrors(aggregator_)); }

  // Client::CreateIndex around a failing index constructor, which it wraps.
  void CreateIndexWhoseConstructorFails(const std::string& text) {
    RunGuarded("CreateIndex", &aggregator_, [&] {
      try {
        RunGuarded("EncryptedIndex", &aggregator_, [&] { throw std::runtime_error(text); });
      } catch (const std::exception& e) {
        // Throws a new exception with a longer text, so the outer scope cannot know the failure by
        // its object or message; only the state kept by the scopes stops a second record.
        throw std::runtime_error(std::string("Failed to create index: ") + e.what());
      }
    });
  }

  // Declared before the aggregator, which needs its URL; members are destroyed in reverse order,
  // so the receiver is still there while the aggregator shuts down.
  LoopbackReceiver receiver_;
  TelemetryAggregator aggregator_{"k", TestSettings(receiver_.Url())};
};

TEST_F(ErrorScopeTest, NestedScopesPrintAtEveryLevelAndRecordTheInnerFailureOnce) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(CreateIndexWhoseConstructorFails("Index name cannot be an empty string."), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ERROR] Exception in EncryptedIndex: Index name cannot be an empty string.\n"
            "[ERROR] Exception in CreateIndex: Failed to create index: Index name cannot be an empty string.\n");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"Exception in EncryptedIndex: Index name cannot be an empty string."});
  // Back at depth 0 with the flag cleared, so the next outermost call starts afresh.
  EXPECT_EQ(ErrorReportingScope::CallDepth(), 0);
  EXPECT_FALSE(ErrorReportingScope::ErrorReported());
}

// The first call sets the reported flag and fails. Had it stayed set, the Upsert failure would be
// printed but missing from the records.
TEST_F(ErrorScopeTest, EachFailingOutermostCallIsRecorded) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(CreateIndexWhoseConstructorFails("one"), std::runtime_error);
  EXPECT_THROW(RunGuarded("Upsert", &aggregator_, [] { throw std::invalid_argument("two"); }),
               std::invalid_argument);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"Exception in EncryptedIndex: one", "Exception in Upsert: two"}));
}

TEST_F(ErrorScopeTest, OnlyTheFirstFailureWithinOneOutermostCallIsRecorded) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(RunGuarded("LoadIndex", &aggregator_,
                          [&] {
                            try {
                              RunGuarded("EncryptedIndex", &aggregator_, [] { throw std::runtime_error("first"); });
                            } catch (const std::exception&) {
                            }
                            // The inner failure was swallowed, and this one is unrelated to it,
                            // but both fall within the same LoadIndex call. It is printed and not
                            // recorded: the limit is one record per outermost call, not per
                            // distinct error.
                            throw std::logic_error("second");
                          }),
               std::logic_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ERROR] Exception in EncryptedIndex: first\n[ERROR] Exception in LoadIndex: second\n");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"Exception in EncryptedIndex: first"});
}

TEST_F(ErrorScopeTest, AnErrorWithALogTextPrintsAndRecordsThatText) {
  // A filter error quotes the caller's operand for the caller alone; through
  // nested scopes and a wrapper that keeps both texts.
  ::testing::internal::CaptureStderr();
  try {
    RunGuarded("Query", &aggregator_, [&] {
      try {
        RunGuarded("EncryptedIndex", &aggregator_, [] {
          throw WithLogText<std::invalid_argument>("Invalid regex pattern: 078-05-1120(",
                                                   "Invalid regex pattern for field: ssn");
        });
      } catch (const std::exception& e) {
        // The wrapper builds both texts separately. Wrapping only what() in a plain exception
        // would make the outer scope print the operand, since an error without a log text of its
        // own is logged by its what().
        throw WithLogText<std::runtime_error>(std::string("wrapped: ") + e.what(),
                                              std::string("wrapped: ") + LogTextOf(e));
      }
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    // The caller still receives the full text with the operand; only the printed and recorded
    // texts leave it out.
    EXPECT_STREQ(e.what(), "wrapped: Invalid regex pattern: 078-05-1120(");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ERROR] Exception in EncryptedIndex: Invalid regex pattern for field: ssn\n"
            "[ERROR] Exception in Query: wrapped: Invalid regex pattern for field: ssn\n");
  EXPECT_EQ(Recorded(),
            std::vector<std::string>{"Exception in EncryptedIndex: Invalid regex pattern for field: ssn"});
}

TEST_F(ErrorScopeTest, TheCallerGetsTheVeryExceptionObjectThrown) {
  std::exception_ptr thrown;
  std::exception_ptr caught;
  ::testing::internal::CaptureStderr();
  try {
    RunGuarded("Query", &aggregator_, [&] {
      try {
        throw std::invalid_argument("bad top_k");
      } catch (...) {
        thrown = std::current_exception();
        throw;
      }
    });
  } catch (const std::invalid_argument& e) {
    caught = std::current_exception();
    EXPECT_STREQ(e.what(), "bad top_k");
  }
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(caught);
  // Two exception_ptr values compare equal only when they refer to the same exception object, so
  // this fails if a scope throws a copy or a new exception instead of rethrowing.
  EXPECT_EQ(thrown, caught);
}

TEST_F(ErrorScopeTest, ANonStandardFailurePrintsUnknownAndPassesUnchanged) {
  ::testing::internal::CaptureStderr();
  try {
    // An int has no what() to print, so the line names only the scope, and the value must still
    // reach the caller as an int.
    RunGuarded("Get", &aggregator_, [] { throw 42; });
    ADD_FAILURE() << "nothing thrown";
  } catch (int value) {
    EXPECT_EQ(value, 42);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] Unknown exception in Get\n");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"Unknown exception in Get"});
}

TEST_F(ErrorScopeTest, AnEmptyWhatStillRecordsTheScopeName) {
  struct Silent : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(RunGuarded("Delete", &aggregator_, [] { throw Silent(); }), Silent);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] Exception in Delete: \n");
  // The text after the colon is empty, but the record is kept, trailing space included, because
  // the scope name alone still tells which call failed.
  EXPECT_EQ(Recorded(), std::vector<std::string>{"Exception in Delete: "});
}

TEST_F(ErrorScopeTest, WithoutAnAggregatorTheLineIsPrintedAndNothingRecorded) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(RunGuarded("ListIDs", nullptr, [] { throw std::runtime_error("no core"); }), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] Exception in ListIDs: no core\n");
  EXPECT_TRUE(Recorded().empty());
  // A scope without an aggregator must unwind its state like any other.
  EXPECT_EQ(ErrorReportingScope::CallDepth(), 0);
  EXPECT_FALSE(ErrorReportingScope::ErrorReported());

  // The next outermost call with an aggregator still reports.
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(RunGuarded("TrainIndex", &aggregator_, [] { throw std::runtime_error("x"); }), std::runtime_error);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Recorded(), std::vector<std::string>{"Exception in TrainIndex: x"});
}

TEST_F(ErrorScopeTest, SuccessRestoresTheDepthAndReturnsTheBodysValue) {
  // Starts at a value no depth can have, so the check below also fails if the inner body never
  // ran.
  int depth_inside = -1;
  int result = RunGuarded("LoadIndex", &aggregator_, [&] {
    return RunGuarded("EncryptedIndex", &aggregator_, [&] {
      depth_inside = ErrorReportingScope::CallDepth();
      return 7;
    });
  });
  EXPECT_EQ(result, 7);
  // The count includes the current scope: LoadIndex is 1 and EncryptedIndex within it is 2.
  EXPECT_EQ(depth_inside, 2);
  EXPECT_EQ(ErrorReportingScope::CallDepth(), 0);
  EXPECT_FALSE(ErrorReportingScope::ErrorReported());
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(ErrorScopeTest, TheScopeCanGuardABodyByHand) {
  // The form the constructors use, where a lambda does not fit.
  auto guarded = [&] {
    // Declared ahead of the try block so that the handlers can still call it; it ends only when
    // the rethrown exception leaves the lambda, which brings the depth back to 0.
    ErrorReportingScope scope("EncryptedIndex", &aggregator_);
    try {
      throw std::runtime_error("core failed");
    } catch (const std::exception& e) {
      // Reporting by hand does not stop the exception, so each handler has to rethrow for the
      // caller to see the failure.
      scope.ReportException(e);
      throw;
    } catch (...) {
      scope.ReportUnknownException();
      throw;
    }
  };
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(guarded(), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] Exception in EncryptedIndex: core failed\n");
  EXPECT_EQ(Recorded(), std::vector<std::string>{"Exception in EncryptedIndex: core failed"});
  EXPECT_EQ(ErrorReportingScope::CallDepth(), 0);
}

}  // namespace
}  // namespace velquin::internal
