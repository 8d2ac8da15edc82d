#include <cstdint>

#include "lib/time/clock.hpp"
#include "lib/time/platform.hpp"
#include "sv/time.h"

namespace sv {

clock_reading reading_from_difference(int64_t difference, double units_per_microsecond) noexcept {
  const auto microseconds =
      static_cast<int64_t>(static_cast<double>(difference) / units_per_microsecond);
  // Whole seconds are kept in 32 bits (modular conversion); the remainder is
  // computed in 32-bit unsigned arithmetic, which stays exact when that wraps.
  const auto seconds = static_cast<int32_t>(microseconds / 1000000);
  const uint32_t remainder_us =
      static_cast<uint32_t>(microseconds) - static_cast<uint32_t>(seconds) * 1000000u;
  return {seconds, static_cast<int32_t>(remainder_us * 1000u)};
}

void trace_clock::set_up() noexcept {
  int64_t frequency = 0;
  use_counter_ = source_.counter_frequency(&frequency) && frequency > 0;
  if (use_counter_) {
    origin_ = source_.counter();
    units_per_microsecond_ = static_cast<double>(frequency) / 1000000.0;
  } else {
    // Wall-clock fallback: measure from the Unix epoch in file-time units.
    const platform::calendar_time epoch{1970, 1, 1, 0, 0, 0, 0};
    if (!platform::calendar_to_file_time(epoch, &origin_)) origin_ = platform::kUnixEpochFileTime;
    units_per_microsecond_ = 10.0;
  }
}

int trace_clock::now(clock_reading* out) noexcept {
  std::call_once(initialised_, [this] { set_up(); });
  const int64_t now = use_counter_ ? source_.counter() : source_.file_time_now();
  // Wrapping subtraction: a counter is never more than 2^63 units past its origin.
  const auto difference =
      static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(origin_));
  *out = reading_from_difference(difference, units_per_microsecond_);
  return 0;
}

namespace {

constinit const time_source platform_source{
    [](int64_t* frequency) { return platform::query_counter_frequency(frequency); },
    [] { return platform::query_counter(); },
    [] { return platform::system_time_as_file_time(); },
};

trace_clock& library_clock() noexcept {
  static trace_clock instance{platform_source};
  return instance;
}

}  // namespace

int clock_now(clock_reading* out) noexcept { return library_clock().now(out); }

int64_t timestamp_ns() noexcept {
  clock_reading reading;
  clock_now(&reading);
  return reading.seconds * 1000000000 + int64_t{reading.nanoseconds};
}

}  // namespace sv

extern "C" {

SV_EXPORT int64_t sv_get_timestamp(void) noexcept { return sv::timestamp_ns(); }

SV_EXPORT void sv_sleep_ms(uint32_t milliseconds) noexcept { sv::platform::sleep_ms(milliseconds); }

}  // extern "C"
