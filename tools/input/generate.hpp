// Synthetic traces: a seeded, deterministic stream of all 39 event types with
// plausible field values, for demos, tests and benchmarks.
#pragma once

#include <cstdint>
#include <string_view>

#include "tools/input/trace_file.hpp"

namespace svt {

inline constexpr std::size_t kGeneratedEventTypes = 39;

// The event names the generator knows, in the libraries' registration order.
std::string_view generated_event_name(std::size_t index);

// Writes `count` events: the first 39 are one of each type, in registration
// order; the rest are drawn with a fixed mix. Every id is assigned right
// before its first event. The same seed gives the same bytes.
void generate_trace(trace_writer& writer, uint64_t count, uint64_t seed);

}  // namespace svt
