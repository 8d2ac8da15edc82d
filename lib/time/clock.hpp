// The runtime's clock: time since an origin fixed by the first reading, at
// microsecond resolution.
//
// Owns:       its origin and unit, written once by the first reading.
// Invariants: after the first reading the state never changes; nanoseconds of
//             a reading is a multiple of 1000.
// Threads:    any; the first reading's set-up runs exactly once, and readings
//             racing with it wait for it (std::call_once).
#pragma once

#include <cstdint>
#include <mutex>

namespace sv {

struct clock_reading {
  int64_t seconds;      // whole seconds since the origin (wraps as 32-bit)
  int32_t nanoseconds;  // remainder, a multiple of 1000
};

// Where a clock gets its time. The library's clock uses the platform layer;
// tests inject their own counter and frequency.
struct time_source {
  bool (*counter_frequency)(int64_t* counts_per_second);
  int64_t (*counter)();
  int64_t (*file_time_now)();
};

// The arithmetic of one reading: `difference` units since the origin, at
// `units_per_microsecond`; truncated to microseconds, seconds held as 32 bits.
[[nodiscard]] clock_reading reading_from_difference(int64_t difference,
                                                    double units_per_microsecond) noexcept;

class trace_clock {
 public:
  explicit trace_clock(const time_source& source) noexcept : source_(source) {}
  trace_clock(const trace_clock&) = delete;
  trace_clock& operator=(const trace_clock&) = delete;

  // Fills `out` and returns 0; never fails.
  int now(clock_reading* out) noexcept;
  // True once the first reading found a counter (false: wall-clock fallback).
  [[nodiscard]] bool uses_counter() const noexcept { return use_counter_; }

 private:
  void set_up() noexcept;

  time_source source_;
  std::once_flag initialised_;
  bool use_counter_ = false;
  int64_t origin_ = 0;
  double units_per_microsecond_ = 0;
};

// The library-wide clock over the platform layer.
int clock_now(clock_reading* out) noexcept;
// clock_now as nanoseconds: seconds * 1e9 + nanoseconds, in 64 bits.
[[nodiscard]] int64_t timestamp_ns() noexcept;

}  // namespace sv
