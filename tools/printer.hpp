// Event printers for the dump hot path. (The buffered output they fill is in
// tools/output.hpp, included here for the commands that take both from here.)
//
// The fast printer appends literal pieces as they stand and formats the
// conversions that the catalogues use (%hhu %hu %u %llu %i %lli %g) with
// std::to_chars; anything else goes through vsnprintf. The baseline printer
// sends every call through vsnprintf and is kept as the yardstick.
//
// Non-finite doubles: "%g" would give inf or nan, which is not JSON; both
// printers write null instead so that every dumped line parses.
#pragma once

#include <cstdint>
#include <string>

#include "sv/buffer.h"
#include "tools/output.hpp"

namespace svt {

// `user_data` of both is a std::string that the text is appended to.
void fast_write(void* user_data, const char* format, ...);
void baseline_write(void* user_data, const char* format, ...);

inline sv_event_printer make_printer(std::string& out, bool baseline = false) {
  return {&out, baseline ? &baseline_write : &fast_write};
}

}  // namespace svt
