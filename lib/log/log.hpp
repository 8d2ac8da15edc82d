// Logging internals. The exported sv_* functions are one-line wrappers over
// these, and the runtime calls these directly, so that a library loaded next
// to another copy of the runtime always uses its own logger state.
//
// Owns:       the library-wide logger pointer (borrowed logger, never freed)
//             and the default logger's reference time.
// Invariants: current() never returns null; first_log_time is 0 until the
//             default logger's first non-zero reading.
// Threads:    any; the pointer is accessed only with atomic load, exchange and
//             compare-and-swap, the reference time only with 64-bit CAS.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "sv/log.h"

namespace sv::log {

// Size of the stack buffer of do_log; longer messages take one heap block.
inline constexpr int kStackMessageBytes = 1024;

[[nodiscard]] const char* severity_name(int32_t severity) noexcept;
[[nodiscard]] const sv_logger* current() noexcept;
const sv_logger* exchange(const sv_logger* logger) noexcept;
[[nodiscard]] const sv_logger* default_logger() noexcept;

void vlog(const sv_logger* logger, int32_t severity, const char* tag, const char* file,
          const char* function, int32_t line, const char* format, va_list args) noexcept;
void log(const sv_logger* logger, int32_t severity, const char* tag, const char* file,
         const char* function, int32_t line, const char* format, ...) noexcept
    __attribute__((format(printf, 7, 8)));

// The default logger's elapsed time, as seconds at millisecond resolution,
// of the clock reading `now_ns` against `first` (set from 0 by CAS on first use).
[[nodiscard]] double elapsed_seconds(std::atomic<int64_t>& first, int64_t now_ns) noexcept;

}  // namespace sv::log
