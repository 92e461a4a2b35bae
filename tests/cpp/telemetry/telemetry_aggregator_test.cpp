/*
 * Drives the telemetry aggregator against a real local receiver and checks what is posted,
 * retried, discarded and printed. Most tests record events, flush through the test peer, then
 * parse the requests the receiver kept. A flush returns once its attempts are over, and the
 * receiver records a request before answering it, so the checks can follow without waiting; only
 * the interval test has to wait for the worker. Where errors are expected, stderr is captured
 * around the flush. The last tests cover the build's own settings and UUID drawing, including
 * draws in forked children.
 */
#include "telemetry/telemetry_aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/aggregator_test_peer.h"
#include "telemetry/loopback_receiver.h"

namespace velquin::internal {
namespace {

using json = nlohmann::json;
using testing::LoopbackReceiver;
using ::testing::HasSubstr;
using Response = LoopbackReceiver::Response;
using namespace std::chrono_literals;

// Throws on a malformed body or a missing "events" key, which fails the test that called it.
json Events(const LoopbackReceiver::Request& request) { return json::parse(request.body).at("events"); }

// Events of one request, as type -> count (count events only).
std::map<std::string, int64_t> Counts(const json& events) {
  // A later event of the same type overwrites an earlier one, so this does not add up repeats
  // within a request.
  std::map<std::string, int64_t> counts;
  for (const json& event : events) {
    if (event.at("type") != "error") counts[event.at("type")] = event.at("count").get<int64_t>();
  }
  return counts;
}

std::vector<std::string> Descriptions(const json& events) {
  std::vector<std::string> out;
  for (const json& event : events) {
    if (event.at("type") == "error") out.push_back(event.at("description"));
  }
  return out;
}

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Uppercase digits do not match.
bool IsUuid(const std::string& text) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, pattern);
}

class AggregatorTest : public ::testing::Test {
 protected:
  // The receiver is a fixture member and so outlives an aggregator local to the test. The final
  // flush at destruction therefore still finds a listener.
  std::unique_ptr<TelemetryAggregator> Make(const std::string& api_key = "test-key") {
    return std::make_unique<TelemetryAggregator>(api_key, TestSettings(receiver_.Url()));
  }
  static void Flush(TelemetryAggregator& aggregator) { TelemetryAggregatorTestPeer::Flush(aggregator); }

  // Built anew for each test on a free port, so neither requests nor scripted answers carry over.
  LoopbackReceiver receiver_;
};

TEST_F(AggregatorTest, CountsAreSummedPerTypeAndResetAfterEachFlush) {
  auto aggregator = Make();
  const auto before = static_cast<uint64_t>(std::time(nullptr));
  aggregator->RecordEventCount(TelemetryEventType::Upsert, 3);
  aggregator->RecordEventCount(TelemetryEventType::Upsert, 4);
  aggregator->RecordEventCount(TelemetryEventType::Query, 5);
  // Zero and negative counts must leave no event at all, while a code outside the enum is still
  // counted, under "unknown".
  aggregator->RecordEventCount(TelemetryEventType::Get, 0);
  aggregator->RecordEventCount(TelemetryEventType::Delete, -2);
  aggregator->RecordEventCount(static_cast<TelemetryEventType>(9), 2);
  Flush(*aggregator);

  ASSERT_EQ(receiver_.RequestCount(), 1u);
  json first = Events(receiver_.Requests()[0]);
  EXPECT_EQ(Counts(first), (std::map<std::string, int64_t>{{"upsert", 7}, {"query", 5}, {"unknown", 2}}));
  std::set<std::string> uuids;
  for (const json& event : first) {
    EXPECT_TRUE(IsUuid(event.at("uuid"))) << event;
    uuids.insert(event.at("uuid"));
    ASSERT_TRUE(event.at("timestamp").is_number_unsigned());
    EXPECT_EQ(event.at("timestamp"), first[0].at("timestamp"));  // one time per flush
    EXPECT_GE(event.at("timestamp").get<uint64_t>(), before);
  }
  // Events of one flush share their timestamp but not their uuid.
  EXPECT_EQ(uuids.size(), first.size());

  // Only the new count may appear now; a leftover 7 or 5 would mean that the first flush did not
  // reset its sums.
  aggregator->RecordEventCount(TelemetryEventType::Delete, 1);
  Flush(*aggregator);
  ASSERT_EQ(receiver_.RequestCount(), 2u);
  EXPECT_EQ(Counts(Events(receiver_.Requests()[1])), (std::map<std::string, int64_t>{{"delete", 1}}));
}

TEST_F(AggregatorTest, NothingPendingSendsNoRequest) {
  {
    auto aggregator = Make();
    // A zero count and an empty message both count as nothing, so neither the flush nor the
    // destructor has a reason to connect.
    aggregator->RecordEventCount(TelemetryEventType::Query, 0);
    aggregator->RecordError("");
    Flush(*aggregator);
  }  // the final flush has nothing either
  EXPECT_EQ(receiver_.RequestCount(), 0u);
}

TEST_F(AggregatorTest, CountsSaturateAtTheLargest32BitValue) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  auto aggregator = Make();
  aggregator->RecordEventCount(TelemetryEventType::Upsert, kMax);
  // Added in 32 bits, the two would wrap to -2.
  aggregator->RecordEventCount(TelemetryEventType::Upsert, kMax);
  // The product is 2^32, which cut to 32 bits would be 0 and would make the event vanish.
  aggregator->RecordEventCount(TelemetryEventType::Query, SaturatedCountProduct(65536, 65536));
  Flush(*aggregator);
  ASSERT_EQ(receiver_.RequestCount(), 1u);
  EXPECT_EQ(Counts(Events(receiver_.Requests()[0])),
            (std::map<std::string, int64_t>{{"upsert", kMax}, {"query", kMax}}));

  // 2^64-1 times 2 overflows even 64 bits, so the product cannot simply be computed and compared
  // afterwards. 1u << 31 is one above the largest result, and a zero factor gives 0 whatever the
  // other is.
  struct Case {
    uint64_t a, b;
    int32_t expected;
  } cases[] = {{3, 4, 12}, {0, UINT64_MAX, 0}, {UINT64_MAX, 2, kMax}, {kMax, 1, kMax}, {1u << 31, 1, kMax}};
  for (const Case& c : cases) EXPECT_EQ(SaturatedCountProduct(c.a, c.b), c.expected) << c.a << " x " << c.b;
}

TEST_F(AggregatorTest, RequestHasTheExactHeadersAndBodyShape) {
  auto aggregator = Make("key-123");
  aggregator->RecordEventCount(TelemetryEventType::Get, 2);
  // Holds each kind of character that matters here: a quote, a backslash and a newline, which JSON
  // must escape, and non-ASCII letters, which must pass unchanged.
  aggregator->RecordError("quote \" backslash \\ newline \n naïve – ok");
  Flush(*aggregator);

  ASSERT_EQ(receiver_.RequestCount(), 1u);
  const auto request = receiver_.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/telemetry/events");
  EXPECT_EQ(request.Header("content-type"), "application/json");
  EXPECT_EQ(request.Header("x-api-key"), "key-123");
  // Header() returns just one match, so the count is needed to rule out a second key header.
  EXPECT_EQ(request.headers.count("x-api-key"), 1u);

  // Compact, keys sorted, count events before error events, non-ASCII as is.
  const std::string uuid = "\"[0-9a-f-]{36}\"";
  // Backslashes are escaped three times over: one in the message is two in the JSON, four in the
  // pattern and eight in this source.
  const std::regex shape("\\{\"events\":\\[\\{\"count\":2,\"timestamp\":[0-9]+,\"type\":\"get\",\"uuid\":" + uuid +
                         "\\},\\{\"description\":\"quote \\\\\" backslash \\\\\\\\ newline \\\\n naïve – ok\","
                         "\"timestamp\":[0-9]+,\"type\":\"error\",\"uuid\":" + uuid + "\\}\\]\\}");
  EXPECT_TRUE(std::regex_match(request.body, shape)) << request.body;
}

TEST_F(AggregatorTest, LineBreaksNeverReachTheKeyHeader) {
  // Only the CR and LF characters are dropped and the text around them stays, so what would have
  // been a second header ends up inside the key's value.
  auto aggregator = Make("abc\r\nx-injected: 1\n");
  aggregator->RecordEventCount(TelemetryEventType::Get, 1);
  Flush(*aggregator);
  ASSERT_EQ(receiver_.RequestCount(), 1u);
  const auto request = receiver_.Requests()[0];
  EXPECT_EQ(request.Header("x-api-key"), "abcx-injected: 1");
  EXPECT_EQ(request.headers.count("x-injected"), 0u);
}

// The limit is 256 bytes, not characters. A character that would cross it is left out whole: 253
// bytes plus the 4-byte one make 257, so the text ends at 253, although three more bytes would
// fit. With 252 before it the character ends exactly at 256, and only the "x" goes.
TEST_F(AggregatorTest, LongDescriptionsAreCutOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";          // 2 bytes
  const std::string euro = "\xE2\x82\xAC";         // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";    // 4 bytes
  struct Case {
    std::string message, expected;
  } cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(300, 'b'), std::string(256, 'b')},
      {std::string(254, 'c') + e_acute, std::string(254, 'c') + e_acute},      // ends exactly at 256
      {std::string(255, 'd') + e_acute + "x", std::string(255, 'd')},          // 256th byte inside
      {std::string(254, 'e') + euro + "x", std::string(254, 'e')},
      {std::string(253, 'f') + smile + "x", std::string(253, 'f')},
      {std::string(252, 'g') + smile + "x", std::string(252, 'g') + smile},
  };
  auto aggregator = Make();
  for (const Case& c : cases) aggregator->RecordError(c.message);
  Flush(*aggregator);
  ASSERT_EQ(receiver_.RequestCount(), 1u);
  auto descriptions = Descriptions(Events(receiver_.Requests()[0]));
  // Has to hold before the loop, which pairs descriptions with cases by position.
  ASSERT_EQ(descriptions.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(descriptions[i], cases[i].expected) << "case " << i;
  }
}

TEST_F(AggregatorTest, InvalidUtf8IsPostedWithReplacementCharacters) {
  // U+FFFD as UTF-8, three bytes long.
  const std::string replacement = "\xEF\xBF\xBD";
  auto aggregator = Make();
  // The bytes FF and FE cannot occur in UTF-8, and each one becomes its own replacement character.
  aggregator->RecordError("server said \xFF\xFE here");
  // Of these 260 bytes the first 256 are kept, so one stray byte remains and is replaced. The
  // posted text is then 258 bytes long, which shows that cutting comes before replacing.
  aggregator->RecordError(std::string(255, 'a') + "\x80\x80\x80\x80\x80");  // stray bytes at the cut
  Flush(*aggregator);
  // An invalid message must not block the flushes after it.
  aggregator->RecordError("still working");
  Flush(*aggregator);

  ASSERT_EQ(receiver_.RequestCount(), 2u);
  auto first = Descriptions(Events(receiver_.Requests()[0]));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "server said " + replacement + replacement + " here");
  EXPECT_EQ(first[1], std::string(255, 'a') + replacement);
  EXPECT_EQ(Descriptions(Events(receiver_.Requests()[1])), std::vector<std::string>{"still working"});
}

TEST_F(AggregatorTest, AtMost128ErrorsWaitAndTheOldestGoFirst) {
  auto aggregator = Make();
  // One more than fits: e0 is pushed out and e1 to e128 stay.
  for (int i = 0; i < 129; ++i) aggregator->RecordError("e" + std::to_string(i));
  auto pending = TelemetryAggregatorTestPeer::PendingErrors(*aggregator);
  ASSERT_EQ(pending.size(), 128u);
  EXPECT_EQ(pending.front().message, "e1");
  EXPECT_EQ(pending.back().message, "e128");
  // Times are whole seconds; the margin of 5 allows for a slow machine.
  EXPECT_NEAR(static_cast<double>(pending.back().time), static_cast<double>(std::time(nullptr)), 5.0);
}

TEST_F(AggregatorTest, FailedPostIsRetriedWithTheSameEventsAheadOfNewOnes) {
  auto settings = TestSettings(receiver_.Url());
  // Two different pauses, long enough to measure, so that mixing them up would show in the gaps
  // between arrivals.
  settings.first_retry_pause = 150ms;
  settings.second_retry_pause = 300ms;
  auto aggregator = std::make_unique<TelemetryAggregator>("k", settings);
  // Three failures use up every attempt of one flush. The next request finds the script empty and
  // gets 204.
  receiver_.Script({{500, ""}, {500, ""}, {500, ""}});
  aggregator->RecordEventCount(TelemetryEventType::Upsert, 1);
  aggregator->RecordError("first");

  ::testing::internal::CaptureStderr();
  Flush(*aggregator);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[Telemetry] HTTP error 500 on attempt 1\n"
            "[Telemetry] HTTP error 500 on attempt 2\n"
            "[Telemetry] HTTP error 500 on attempt 3\n");
  auto failed = receiver_.Requests();
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_GE(failed[1].arrival - failed[0].arrival, 150ms);
  EXPECT_GE(failed[2].arrival - failed[1].arrival, 300ms);
  // The attempts repeat the same body, so uuids and timestamps are not drawn again for a retry.
  EXPECT_EQ(failed[0].body, failed[2].body);

  aggregator->RecordEventCount(TelemetryEventType::Query, 2);
  Flush(*aggregator);
  ASSERT_EQ(receiver_.RequestCount(), 4u);
  json retried = Events(receiver_.Requests()[3]);
  json original = Events(failed[0]);
  // The two events that failed come first, then the new query count.
  ASSERT_EQ(retried.size(), 3u);
  EXPECT_EQ(retried[0], original[0]);  // same uuid and timestamp
  EXPECT_EQ(retried[1], original[1]);
  EXPECT_EQ(retried[2].at("type"), "query");

  Flush(*aggregator);  // delivered: nothing is left to send
  EXPECT_EQ(receiver_.RequestCount(), 4u);
}

TEST_F(AggregatorTest, OnlyA2xxAnswerCountsAsDelivered) {
  // Target of the redirect below; it has to stay without requests to the end.
  LoopbackReceiver elsewhere;
  // 199 and 300 lie just outside the accepted range on either side.
  struct Case {
    Response response;
    bool delivered;
  } cases[] = {
      {{204, ""}, true},
      {{200, ""}, true},
      {{199, ""}, false},
      {{300, ""}, false},
      {{500, ""}, false},
      // A redirect is not followed.
      {{302, "Location: " + elsewhere.Url() + "\r\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response.status);
    // A fresh receiver for each case, so its count starts at zero.
    LoopbackReceiver receiver;
    // One answer for each possible attempt. A delivered case uses only the first.
    receiver.Script({c.response, c.response, c.response});
    auto aggregator = std::make_unique<TelemetryAggregator>("k", TestSettings(receiver.Url()));
    aggregator->RecordEventCount(TelemetryEventType::Get, 1);
    ::testing::internal::CaptureStderr();
    Flush(*aggregator);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(receiver.RequestCount(), c.delivered ? 1u : 3u);
    EXPECT_EQ(err.empty(), c.delivered) << err;
    // Failed cases go from 3 requests to 4, since the script is used up by then. Delivered ones
    // stay at 1 because nothing is queued.
    aggregator.reset();  // the final flush resends what failed, now answered 204
    EXPECT_EQ(receiver.RequestCount(), c.delivered ? 1u : 4u);
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(AggregatorTest, UnreachableEndpointPrintsTheTransferErrorPerAttempt) {
  std::string closed_url;
  {
    // Started only to learn a port number. Once it is destroyed, nothing listens there and
    // connections are refused.
    LoopbackReceiver gone;
    closed_url = gone.Url();
  }
  auto aggregator = std::make_unique<TelemetryAggregator>("k", TestSettings(closed_url));
  aggregator->RecordEventCount(TelemetryEventType::Get, 1);
  ::testing::internal::CaptureStderr();
  Flush(*aggregator);
  aggregator.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The capture spans the explicit flush and the final one, so each line may occur more than
    // once; the check needs just one.
    EXPECT_THAT(err, HasSubstr("[Telemetry] CURL error: Couldn't connect to server on attempt " +
                               std::to_string(attempt) + "\n"));
  }
}

TEST_F(AggregatorTest, RetryQueueKeepsTheNewest1000EventsAndSaysSo) {
  auto aggregator = Make();
  // Numbered across all rounds, so a description tells how old an event is.
  int next_error = 0;
  auto record_errors = [&](int n) {
    for (int i = 0; i < n; ++i) aggregator->RecordError("e" + std::to_string(next_error++));
  };
  auto failing_flush = [&] {
    // Each failing flush needs its own three answers, as an empty script would mean 204 and empty
    // the queue.
    receiver_.Script({{500, ""}, {500, ""}, {500, ""}});
    ::testing::internal::CaptureStderr();
    Flush(*aggregator);
    return ::testing::internal::GetCapturedStderr();
  };

  // Exactly 1000 waiting events: nothing is discarded.
  for (int round = 0; round < 7; ++round) {
    // No more than 128 errors can wait between flushes, so the queue is filled in rounds: 7 x 128
    // = 896, and the 104 below make 1000.
    record_errors(128);
    failing_flush();
  }
  record_errors(104);
  EXPECT_THAT(failing_flush(), ::testing::Not(HasSubstr("Retry queue")));

  // 1000 waiting + 132 new: the 132 oldest go.
  record_errors(128);
  // Codes 0 to 3 are four separate types, which makes four count events besides the 128 errors.
  // The total of 1132 is 132 over the limit, so e0 to e131 go.
  for (int32_t code = 0; code <= 3; ++code) aggregator->RecordEventCount(static_cast<TelemetryEventType>(code), 1);
  EXPECT_THAT(failing_flush(),
              HasSubstr("[Telemetry] Warning: Retry queue size limit reached, discarding 132 older events.\n"));

  Flush(*aggregator);
  json delivered = Events(receiver_.Requests().back());
  // The 1000 kept events plus the notice about the discard, which is itself sent as an error
  // event. Of the 1000, 868 are old errors, then come the 4 counts and the 128 newest errors, so
  // index 999 is e1127.
  ASSERT_EQ(delivered.size(), 1001u);
  EXPECT_EQ(delivered[0].at("description"), "e132");
  EXPECT_EQ(delivered[999].at("description"), "e1127");
  EXPECT_EQ(delivered[1000].at("description"), "Retry queue size limit reached, discarding older events.");
  EXPECT_EQ(Counts(delivered).size(), 4u);
}

TEST_F(AggregatorTest, WorkerFlushesOnItsInterval) {
  auto settings = TestSettings(receiver_.Url());
  settings.flush_interval = 100ms;
  TelemetryAggregator aggregator("k", settings);
  aggregator.RecordEventCount(TelemetryEventType::Upsert, 5);
  // Nothing calls Flush here, so only the worker can have posted. The 10 s are an upper limit; the
  // wait ends when the request arrives.
  ASSERT_TRUE(receiver_.WaitForRequests(1, 10s));
  EXPECT_EQ(Counts(Events(receiver_.Requests()[0])), (std::map<std::string, int64_t>{{"upsert", 5}}));
}

TEST_F(AggregatorTest, DestructionRightAfterConstructionIsQuickAndStillPosts) {
  // Keeping the long interval is the point: a destructor that sat it out would take about 10 s and
  // miss the 5 s limit below.
  auto settings = TelemetryAggregator::BuildSettings();
  settings.url = receiver_.Url();  // the build's 10-second interval stays
  const auto start = std::chrono::steady_clock::now();
  {
    TelemetryAggregator aggregator("k", settings);
    aggregator.RecordEventCount(TelemetryEventType::Delete, 3);
    aggregator.RecordError("late");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The count and the error travel together in the single final flush.
  ASSERT_EQ(receiver_.RequestCount(), 1u);
  json events = Events(receiver_.Requests()[0]);
  EXPECT_EQ(Counts(events), (std::map<std::string, int64_t>{{"delete", 3}}));
  EXPECT_EQ(Descriptions(events), std::vector<std::string>{"late"});
}

TEST(TelemetryBuildSettings, TheShippedAggregatorIsAnsweredByAReceiverOnTheBuildPort) {
  if (TelemetryAggregator::BuildSettings().https_only) GTEST_SKIP() << "release build: no local endpoint";
  // Declared before the aggregator's scope, so it is still listening when the final flush posts.
  auto receiver = LoopbackReceiver::ForBuildEndpoint();  // null: another receiver holds the port
  ::testing::internal::CaptureStderr();
  {
    TelemetryAggregator aggregator("k");
    aggregator.RecordEventCount(TelemetryEventType::Get, 1);
  }
  // With a null receiver there are no requests to look at, so the check relies on stderr alone,
  // which stays empty when the post is accepted.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // accepted at the first attempt
}

TEST(TelemetryBuildSettings, PostToTheEventsPathOfALoopbackOrHttpsEndpoint) {
  const auto settings = TelemetryAggregator::BuildSettings();
  EXPECT_THAT(settings.url, ::testing::EndsWith("/v1/telemetry/events"));
  EXPECT_EQ(settings.flush_interval, 10s);
  EXPECT_EQ(settings.first_retry_pause, 1s);
  EXPECT_EQ(settings.second_retry_pause, 2s);
  if (settings.https_only) {
    EXPECT_THAT(settings.url, ::testing::StartsWith("https://"));
  } else {
    // Without https_only the host has to be a loopback one: 127.x, localhost or [::1].
    EXPECT_TRUE(std::regex_match(settings.url,
                                 std::regex("https?://(127\\.[0-9.]+|localhost|\\[::1\\])(:[0-9]+)?/.*")))
        << settings.url;
  }
}

TEST(GenerateUuid, IsAVersion4TextAndDrawsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string uuid = GenerateUuid();
    ASSERT_EQ(uuid.size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits, so index 14 starts the third group (8+1+4+1) and
    // index 19 the fourth. The size check above keeps both in range.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, uuid[19])));
    ASSERT_TRUE(IsUuid(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// The child's first draw, read back by the parent; empty when the child did
// not answer within 10 s (it is killed then).
std::string DrawInForkedChild() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // If the draw blocks on something that was locked at the moment of the fork, the signal kills
    // the child and the parent's waitpid returns.
    alarm(10);
    const std::string uuid = GenerateUuid();
    // _exit skips the exit handlers and the buffered output copied from the parent, which would
    // otherwise run or be printed twice.
    _exit(write(fds[1], uuid.data(), uuid.size()) == static_cast<ssize_t>(uuid.size()) ? 0 : 1);
  }
  // With this end still open in the parent, the read below would block forever after a child that
  // died without writing.
  close(fds[1]);
  int status = 0;
  // Waiting before reading cannot deadlock, because 36 bytes fit in the pipe's buffer and the
  // child need not wait for a reader.
  waitpid(pid, &status, 0);
  char text[36];
  const ssize_t n = read(fds[0], text, sizeof(text));
  close(fds[0]);
  return n == static_cast<ssize_t>(sizeof(text)) ? std::string(text, sizeof(text)) : "";
}

TEST(GenerateUuid, AForkedChildDrawsAtOnceAndNotWhatTheParentDraws) {
  // Another thread draws all the time, so a fork finds the source in use.
  std::atomic<bool> stop{false};
  std::thread drawing([&] {
    while (!stop) GenerateUuid();
  });
  std::vector<std::string> children;
  // Repeated because whether a fork falls in the middle of a draw is a matter of timing.
  for (int i = 0; i < 20; ++i) children.push_back(DrawInForkedChild());
  stop = true;
  // Joined before any ASSERT: a failed one returns at once, and destroying a thread that is still
  // joinable ends the process.
  drawing.join();
  for (const std::string& uuid : children) ASSERT_TRUE(IsUuid(uuid)) << "a child did not draw";

  // With no other thread: the parent's next draws are not the child's.
  const std::string child = DrawInForkedChild();
  std::set<std::string> parent;
  // If the child had gone on from a copy of the parent's random state, its draw would turn up
  // among the parent's next ones.
  for (int i = 0; i < 100; ++i) parent.insert(GenerateUuid());
  EXPECT_EQ(parent.count(child), 0u) << child;
}

}  // namespace
}  // namespace velquin::internal
