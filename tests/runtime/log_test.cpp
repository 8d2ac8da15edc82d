/*
 * Tests the logging layer: severity names, the process-wide logger pointer that falls back to a
 * default logger, how sv_do_log formats into a stack buffer or a heap block, its fallbacks when
 * the heap or the formatting fails, and the default logger's elapsed-time stamp and line format on
 * standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/alloc.hpp"
#include "lib/log/log.hpp"
#include "support/recording_logger.hpp"

namespace {

using sv::test::recording_logger;
using sv::test::scoped_logger;

TEST(LogSeverityName, KnownLevelsAndEverythingElseIsError) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}, {4, "error"}, {-1, "error"}, {INT32_MIN, "error"}};
  for (auto [severity, text] : cases) EXPECT_STREQ(sv_log_severity_name(severity), text) << severity;
}

TEST(LoggerPointer, DefaultUntilSetAndAgainAfterNull) {
  recording_logger host;
  const sv_logger* before = sv_set_logger(nullptr);
  const sv_logger* first = sv_get_logger();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, sv::log::default_logger());
  EXPECT_EQ(sv_get_logger(), first);

  EXPECT_EQ(sv_set_logger(&host.logger), first);  // hands back what it replaced
  EXPECT_EQ(sv_get_logger(), &host.logger);
  EXPECT_EQ(sv_set_logger(nullptr), &host.logger);
  EXPECT_EQ(sv_get_logger(), sv::log::default_logger());
  sv_set_logger(before);
}

// Threads racing to the first request all get the one default logger, while
// another thread swaps host loggers in and out.
TEST(LoggerPointer, RacingRequestsAgreeOnOneLogger) {
  const sv_logger* before = sv_set_logger(nullptr);
  recording_logger host;
  std::atomic<bool> go{false};
  std::vector<const sv_logger*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // Each thread spins on go, so their first sv_get_logger calls race one another.
    threads.emplace_back([&, t] {
      while (!go) {
      }
      seen[t] = sv_get_logger();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const sv_logger* logger : seen) EXPECT_EQ(logger, sv::log::default_logger());

  std::thread swapper([&] {
    // Odd passes install the host logger, even passes null, which falls back to the default.
    for (int i = 0; i < 1000; ++i) sv_set_logger(i % 2 ? &host.logger : nullptr);
  });
  for (int i = 0; i < 1000; ++i) {
    const sv_logger* logger = sv_get_logger();
    // A reader racing the swapper must only ever see one of the two loggers.
    ASSERT_TRUE(logger == &host.logger || logger == sv::log::default_logger());
  }
  swapper.join();
  sv_set_logger(before);
}

TEST(DoLog, PassesEveryFieldThroughUnchanged) {
  recording_logger host;
  sv_do_log(&host.logger, 2, "tag", "/src/file.cpp", "fn", 77, "%s=%d", "x", 5);
  ASSERT_EQ(host.messages.size(), 1u);
  const auto& m = host.messages[0];
  EXPECT_EQ(m.severity, 2);
  EXPECT_EQ(m.tag, "tag");
  EXPECT_EQ(m.file, "/src/file.cpp");
  EXPECT_EQ(m.function, "fn");
  EXPECT_EQ(m.line, 77);
  EXPECT_EQ(m.message, "x=5");
}

TEST(DoLog, NullLoggerMeansTheLibraryLogger) {
  recording_logger host;
  scoped_logger use(&host.logger);
  // A null logger sends the message to whichever logger is currently installed, here the host's.
  sv_do_log(nullptr, 3, "t", "f", "fn", 1, "to the library logger");
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].message, "to the library logger");
}

// 1023 characters still fit the stack buffer; 1024 take one heap block that is
// freed after `log` returns (LeakSanitizer checks the free).
TEST(DoLog, LongMessagesArriveWholeFromStackOrHeap) {
  for (std::size_t length : {1023u, 1024u, 5000u}) {
    recording_logger host;
    const std::string text(length, 'x');
    sv::mem::fail_request(-1);
    sv_do_log(&host.logger, 3, "t", "f", "fn", 1, "%s", text.c_str());
    // Resetting fail_request just before means only this call's allocations are counted.
    EXPECT_EQ(sv::mem::requests_seen(), length <= 1023 ? 0 : 1) << length;
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].message, text) << length;
  }
}

TEST(DoLog, HeapFailureDeliversTheTruncatedTextRatherThanNothing) {
  recording_logger host;
  const std::string text(2000, 'y');
  // The single heap request fails, so what arrives is the stack buffer's 1023 characters.
  sv::mem::fail_request(0);
  sv_do_log(&host.logger, 3, "t", "f", "fn", 1, "%s", text.c_str());
  sv::mem::fail_request(-1);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].message, text.substr(0, 1023));
}

TEST(DoLog, FailedFormattingReportsTheFormat) {
  recording_logger host;
  // A wide character that the "C" locale cannot encode makes vsnprintf fail.
  const char* format = "bad %ls";
  sv_do_log(&host.logger, 3, "t", "f", "fn", 1, format, L"\u0100");
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].message, "Can't log message with format: bad %ls");
}

TEST(DefaultLogger, ElapsedSecondsAreMillisecondsSinceTheFirstNonZeroReading) {
  // Zero marks the reference as unset; elapsed_seconds stores the first non-zero reading in it.
  std::atomic<int64_t> first{0};
  const std::pair<int64_t, double> lines[] = {
      {0, 0.0},                         // a zero reading leaves the reference unset
      {2'000'000'000, 0.0},             // this line becomes the reference
      {3'500'000'000, 1.5},
      {3'500'999'999, 1.5},             // fractions of a millisecond are truncated
      {3'501'000'000, 1.501},
  };
  for (auto [now, seconds] : lines) EXPECT_DOUBLE_EQ(sv::log::elapsed_seconds(first, now), seconds) << now;
}

TEST(DefaultLogger, WritesOneFormattedLineToStandardError) {
  testing::internal::CaptureStderr();
  sv_do_log(sv::log::default_logger(), 3, "buffer_iterator", "f", "fn", 1, "hello %d", 42);
  // Severity 7 is outside the named levels, so it is printed as error, as the regex expects.
  sv_do_log(sv::log::default_logger(), 7, "other", "f", "fn", 1, "bye");
  const std::string out = testing::internal::GetCapturedStderr();
  // Each line is the elapsed seconds with exactly three decimals, then [severity/tag], then the
  // message.
  EXPECT_THAT(out, testing::MatchesRegex("[0-9]+\\.[0-9][0-9][0-9] \\[error/buffer_iterator\\]: hello 42\n"
                                         "[0-9]+\\.[0-9][0-9][0-9] \\[error/other\\]: bye\n"));
}

}  // namespace
