/*
 * Tests the time library: the conversion of counter differences into seconds and nanoseconds, a
 * trace_clock built from injected frequency, counter and file-time functions, the
 * calendar-to-file-time conversion, and the public timestamp and sleep calls. The clock tests swap
 * in fakes, so their readings are exact and repeatable. fake_counter is shared by every clock
 * test, and each test sets it before building its clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/time/clock.hpp"
#include "lib/time/platform.hpp"
#include "sv/time.h"

namespace {

TEST(ClockArithmetic, TruncatesToMicrosecondsAndKeepsSecondsIn32Bits) {
  struct reading_case {
    int64_t difference;
    double units_per_us;
    int64_t seconds;
    int32_t nanoseconds;
  };
  const reading_case cases[] = {
      {15, 10.0, 0, 1000},                 // 1.5 us at 10 MHz truncates to 1 us
      {0, 1000.0, 0, 0},
      {1'500'000'999, 1000.0, 1, 500'000'000},  // nanosecond counter: sub-us truncated
      {-15, 10.0, 0, -1000},               // before the origin: truncation toward zero
      // 2^31 seconds wrap the 32-bit seconds; the remainder stays exact.
      {(int64_t{1} << 31) * 1'000'000 + 5, 1.0, INT32_MIN, 5000},
  };
  for (const auto& c : cases) {
    const sv::clock_reading r = sv::reading_from_difference(c.difference, c.units_per_us);
    EXPECT_EQ(r.seconds, c.seconds) << c.difference;
    EXPECT_EQ(r.nanoseconds, c.nanoseconds) << c.difference;
  }
}

// A fake counter at 10,000,000 counts per second.
std::atomic<int64_t> fake_counter{0};
// Counts calls to ten_mhz, so a test can tell how often a clock asked for the frequency.
std::atomic<int> frequency_queries{0};
bool ten_mhz(int64_t* f) {
  frequency_queries++;
  *f = 10'000'000;
  return true;
}
bool no_counter(int64_t*) { return false; }
int64_t read_fake_counter() { return fake_counter.load(); }
// At 10,000,000 file-time units per second, 12,345,678 units past the Unix epoch is 1.2345678 s.
int64_t fixed_file_time() { return sv::platform::kUnixEpochFileTime + 12'345'678; }

TEST(Clock, CounterOriginIsTheFirstReading) {
  fake_counter = 5'000'000'000;
  sv::trace_clock clock({&ten_mhz, &read_fake_counter, &fixed_file_time});
  sv::clock_reading r;
  EXPECT_EQ(clock.now(&r), 0);
  EXPECT_EQ(r.seconds, 0);
  EXPECT_EQ(r.nanoseconds, 0);
  fake_counter += 15;
  clock.now(&r);
  // 15 counts at 10 counts per microsecond is 1.5 us, which truncates to 1000 ns.
  EXPECT_EQ(r.seconds * 1'000'000'000 + r.nanoseconds, 1000);
  fake_counter += 25'000'000;  // 2.5 s later
  clock.now(&r);
  EXPECT_EQ(r.seconds, 2);
  // The counter is now 25,000,015 counts past the origin, which is 2,500,001.5 us, so 2 s and
  // 500,001,000 ns.
  EXPECT_EQ(r.nanoseconds, 500'001'000);
  EXPECT_TRUE(clock.uses_counter());
}

TEST(Clock, WithoutACounterMeasuresFromTheUnixEpoch) {
  sv::trace_clock clock({&no_counter, &read_fake_counter, &fixed_file_time});
  sv::clock_reading r;
  clock.now(&r);
  EXPECT_FALSE(clock.uses_counter());
  EXPECT_EQ(r.seconds, 1);
  // 1.2345678 s truncated to microseconds leaves 234,567,000 ns.
  EXPECT_EQ(r.nanoseconds, 234'567'000);
}

TEST(Clock, RacingFirstReadingsSeeOneOrigin) {
  frequency_queries = 0;
  fake_counter = 1'000;
  sv::trace_clock clock({&ten_mhz, &read_fake_counter, &fixed_file_time});
  std::vector<std::thread> threads;
  std::atomic<int> negative{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      sv::clock_reading r;
      clock.now(&r);
      if (r.seconds < 0 || r.nanoseconds < 0) negative++;
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads take their first reading at once, yet the frequency is asked for only once, so
  // all of them share one origin.
  EXPECT_EQ(frequency_queries.load(), 1);
  EXPECT_EQ(negative.load(), 0);
}

TEST(Platform, CalendarToFileTime) {
  int64_t t = 0;
  ASSERT_TRUE(sv::platform::calendar_to_file_time({1970, 1, 1, 0, 0, 0, 0}, &t));
  EXPECT_EQ(t, sv::platform::kUnixEpochFileTime);
  ASSERT_TRUE(sv::platform::calendar_to_file_time({1601, 1, 1, 0, 0, 0, 0}, &t));
  EXPECT_EQ(t, 0);
  ASSERT_TRUE(sv::platform::calendar_to_file_time({2000, 3, 1, 12, 30, 15, 250}, &t));
  // 951,868,800 s reaches midnight of that day, 12:30:15 adds 45,015 s, and 250 ms is 2,500,000
  // units of 100 ns.
  EXPECT_EQ(t, sv::platform::kUnixEpochFileTime + (951'868'800LL + 45'015) * 10'000'000 + 2'500'000);
  EXPECT_FALSE(sv::platform::calendar_to_file_time({1600, 12, 31, 0, 0, 0, 0}, &t));
  EXPECT_FALSE(sv::platform::calendar_to_file_time({2000, 13, 1, 0, 0, 0, 0}, &t));
}

TEST(Timestamp, IsMicrosecondResolutionAndDoesNotGoBackwards) {
  int64_t previous = sv_get_timestamp();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = sv_get_timestamp();
    // Timestamps are always multiples of 1000, so nothing finer than 1000 units is kept.
    ASSERT_EQ(now % 1000, 0);
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(Sleep, WaitsAtLeastTheRequestedMilliseconds) {
  const auto start = std::chrono::steady_clock::now();
  sv_sleep_ms(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
