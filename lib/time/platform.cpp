/*
 * Implements the platform layer on POSIX clocks, and each function is independent of the others.
 * The counter is CLOCK_MONOTONIC read in nanoseconds. File time is CLOCK_REALTIME shifted by the
 * 1601 to 1970 offset. Calendar times go through a day count from 1970.
 */
#include "lib/time/platform.hpp"

#include <cerrno>
#include <ctime>

namespace sv::platform {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days from 1970-01-01 to a proleptic-Gregorian date (the classic era-based
// civil-to-days conversion; exact for every year that int covers).
constexpr int64_t days_from_civil(int64_t y, int m, int d) noexcept {
  // Counts years from March, so January and February belong to the previous year and any leap day
  // falls last; 1970-01-01 becomes year 1969, month index 10.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
// Cross-checks the header's epoch offset against the day arithmetic at compile time.
static_assert(days_from_civil(1601, 1, 1) * 86400 * 10000000 == -kUnixEpochFileTime);

}  // namespace

bool query_counter_frequency(int64_t* counts_per_second) noexcept {
  timespec resolution;
  if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return false;
  *counts_per_second = kNanosPerSecond;  // the counter is read in nanoseconds
  return true;
}

int64_t query_counter() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

int64_t system_time_as_file_time() noexcept {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Integer division truncates nanoseconds down to whole 100-nanosecond units.
  return kUnixEpochFileTime + static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

bool calendar_to_file_time(const calendar_time& t, int64_t* file_time) noexcept {
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > 31 || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59 || t.millisecond < 0 || t.millisecond > 999) {
    return false;
  }
  const int64_t seconds = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                          t.minute * 60 + t.second;
  *file_time = kUnixEpochFileTime + seconds * 10000000 + int64_t{t.millisecond} * 10000;
  return true;
}

void sleep_ms(uint32_t milliseconds) noexcept {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep stores the unslept time back into `left`, so each retry waits only the remainder;
  // any error other than EINTR ends the loop.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace sv::platform
