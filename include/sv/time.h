/* Clock and sleep.
 *
 * Invariants: timestamps are nanoseconds since the library's clock origin (its
 *             first reading), always a multiple of 1000. Each loaded library
 *             has its own origin.
 * Threads:    any thread; the first reading is set up exactly once.
 */
#ifndef SV_TIME_H
#define SV_TIME_H

#include <stdint.h>

#include "sv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nanoseconds since the clock origin, at microsecond resolution. */
SV_EXPORT int64_t sv_get_timestamp(void) SV_NOEXCEPT;

/* Suspends the calling thread for `milliseconds`. */
SV_EXPORT void sv_sleep_ms(uint32_t milliseconds) SV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* SV_TIME_H */
