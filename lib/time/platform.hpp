// The platform layer under the clock: a monotonic counter with a known
// frequency, the wall clock as "file time" (100-nanosecond units since
// 1601-01-01 00:00:00 UTC), calendar-to-file-time conversion, and a
// millisecond sleep. POSIX implementation in platform.cpp.
//
// Threads: every function is safe on any thread and keeps no state.
#pragma once

#include <cstdint>

namespace sv::platform {

// 100-nanosecond units between 1601-01-01 and 1970-01-01 (both 00:00 UTC).
inline constexpr int64_t kUnixEpochFileTime = 116444736000000000;

struct calendar_time {
  int year, month, day, hour, minute, second, millisecond;
};

// Counts per second of query_counter(); false when no such counter exists.
[[nodiscard]] bool query_counter_frequency(int64_t* counts_per_second) noexcept;
[[nodiscard]] int64_t query_counter() noexcept;

// Current UTC wall-clock time as file time.
[[nodiscard]] int64_t system_time_as_file_time() noexcept;

// File time of a proleptic-Gregorian UTC calendar time; false for a date
// before 1601 or fields out of range.
[[nodiscard]] bool calendar_to_file_time(const calendar_time& when, int64_t* file_time) noexcept;

// Suspends the calling thread for at least `milliseconds`, resuming the
// wait after interruptions by signals.
void sleep_ms(uint32_t milliseconds) noexcept;

}  // namespace sv::platform
