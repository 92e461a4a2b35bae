/*
 * Exercises a logger that sends lines either to the console or to a file. On the console, info and
 * warning lines go to stdout, while errors, criticals and unknown codes go to stderr; the level
 * set by configure decides what is written. Capture turns both streams into strings and ReadFile
 * reads a log back, so the tests compare text. The last test covers the process-wide pointer that
 * selects a logger, which it has to reset.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/logger.h"

namespace {

using velquin::Logger;

// A file that cannot be opened reads as empty text, without an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Captured {
  std::string out, err;
};

// fn has to return normally, because a throw would skip the calls that end the two captures. No
// capture may be open already: GoogleTest allows one per stream.
template <typename Fn>
Captured Capture(Fn&& fn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

void LogAllLevels(Logger& logger) {
  logger.info("i");
  logger.warning("w");
  logger.error("e");
  logger.critical("c");
  logger.debug("d");
}

TEST(Logger, LineFormat) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 2 is March. tm_isdst = -1 lets mktime
  // work out daylight saving; a fixed value could shift the hour. Input and expected text are both
  // local time, so the time zone does not matter.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  EXPECT_EQ(velquin::FormatLogLine(velquin::WARNING, "hello", std::mktime(&t)),
            "[2025-03-04 09:05:07][WARNING] hello\n");
  EXPECT_EQ(velquin::FormatLogLine(7, "x", std::mktime(&t)), "[2025-03-04 09:05:07][UNKNOWN] x\n");
}

TEST(Logger, LevelFilteringAndStreamRouting) {
  struct Case {
    const char* level;  // nullptr: a new logger
    std::string out, err;
  };
  // A new logger gives the same result as level error. Each level lets through itself and the more
  // severe ones.
  const Case cases[] = {
      {nullptr, "", "ec"},
      {"info", "iw", "ec"},
      {"warning", "w", "ec"},
      {"error", "", "ec"},
      {"critical", "", "c"},
  };
  // Group 1 is the level name and group 2 the single-letter message; letters joins the second
  // groups in output order.
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[(INFO|WARNING|ERROR|CRITICAL)\] (\w)\n)");
  auto letters = [&](const std::string& text) {
    std::string found;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      found += (*it)[2].str();
    }
    return found;
  };
  for (const auto& c : cases) {
    Logger logger;
    if (c.level) logger.configure(c.level, false);
    Captured got = Capture([&] { LogAllLevels(logger); });
    EXPECT_EQ(letters(got.out), c.out) << (c.level ? c.level : "new");
    EXPECT_EQ(letters(got.err), c.err) << (c.level ? c.level : "new");
  }
}

TEST(Logger, UnknownLevelCodeGoesToStderr) {
  Logger logger;
  Captured got = Capture([&] { logger.log(7, "odd"); });
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.err.find("[UNKNOWN] odd\n"), std::string::npos);
}

// Names are matched exactly, in lower case. A refused name must leave the earlier settings in
// force: the level stays INFO and output stays on the console, although the failing call also asks
// for a file.
TEST(Logger, RefusedLevelNamesChangeNothing) {
  for (const char* name : {"debug", "INFO", "Info", "", "warn"}) {
    Logger logger;
    logger.configure("info", false);
    try {
      logger.configure(name, true, "/nonexistent/x.log");
      ADD_FAILURE() << name << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid log level: ") + name);
    }
    EXPECT_EQ(logger.level(), velquin::INFO);
    Captured got = Capture([&] { logger.info("still console"); });
    EXPECT_NE(got.out.find("still console"), std::string::npos);
  }
}

class LoggerFile : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep directories apart when several test processes run at once.
    dir_ = std::filesystem::temp_directory_path() /
           ("velquin_logger_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LoggerFile, AppendsAcrossConfigures) {
  const auto path = dir_ / "log.txt";
  { std::ofstream(path) << "existing\n"; }
  Logger logger;
  logger.configure("warning", true, path.string());
  logger.warning("first");
  // Opening the same path again has to append, or the first line would be lost.
  logger.configure("warning", true, path.string());
  Captured got = Capture([&] {
    logger.error("second");
    logger.info("dropped");
  });
  EXPECT_EQ(got.out + got.err, "");
  // The logger is still alive here, so its lines must have reached the file without waiting for it
  // to close.
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("existing\n", 0), 0u);
  EXPECT_NE(text.find("[WARNING] first\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] second\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(LoggerFile, FallsBackToConsoleWhenFileCannotOpen) {
  Logger logger;
  // The parent directory does not exist, so opening fails; the logger reports that and carries on
  // with the console.
  const std::string bad = (dir_ / "missing" / "x.log").string();
  Captured got = Capture([&] {
    logger.configure("error", true, bad);
    logger.error("after");
  });
  EXPECT_NE(got.err.find("[Logger] Failed to open log file: " + bad + "\n"), std::string::npos);
  EXPECT_NE(got.err.find("[ERROR] after\n"), std::string::npos);
}

TEST_F(LoggerFile, ConsoleAgainAfterFileOutputIsTurnedOff) {
  const auto path = dir_ / "log.txt";
  Logger logger;
  logger.configure("info", true, path.string());
  logger.info("to file");
  logger.configure("info", false);
  Captured got = Capture([&] { logger.info("to console"); });
  EXPECT_NE(got.out.find("to console"), std::string::npos);
  EXPECT_EQ(ReadFile(path).find("to console"), std::string::npos);
}

TEST_F(LoggerFile, DefaultFileNameIsRelativeToWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  {
    Logger logger;
    logger.configure("error", true);
    logger.error("default name");
  }
  // The working directory belongs to the whole process, so it is restored for later tests and
  // before TearDown deletes dir_.
  std::filesystem::current_path(old);
  EXPECT_NE(ReadFile(dir_ / "velquin_client.log").find("default name"), std::string::npos);
}

TEST_F(LoggerFile, ManyThreadsWriteWholeLines) {
  const auto path = dir_ / "threads.txt";
  Logger logger;
  logger.configure("info", true, path.string());
  // 8 * 500 = 4000 lines are expected. The pattern below has one \d for the thread number, so
  // kThreads must not exceed 10.
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.info("thread " + std::to_string(t) + " line " + std::to_string(i) +
                    std::string(64, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(ReadFile(path));
  const std::regex whole(R"(\[[^\]]+\]\[INFO\] thread \d line \d+x{64})");
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerPointers, FallBackToDefaultAndFollowTheNamedLogger) {
  EXPECT_EQ(velquin::CurrentLogger(), &velquin::DefaultLogger());
  EXPECT_EQ(velquin::CoreLogger(), &velquin::DefaultLogger());
  EXPECT_NE(&Logger::instance(), &velquin::DefaultLogger());
  Logger mine;
  velquin::core_logger = &mine;
  EXPECT_EQ(velquin::CoreLogger(), &mine);
  EXPECT_EQ(velquin::CurrentLogger(), &velquin::DefaultLogger());
  // mine is about to go out of scope; without the reset, later users of core_logger would follow a
  // dangling pointer.
  velquin::core_logger = nullptr;
}

}  // namespace
