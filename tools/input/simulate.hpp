// Simulated traces: a small deterministic model of one streaming session
// (capture, encode and send; receive, reassemble, decode and present), whose
// events follow from each other as a recording of the real system's would.
// docs/simulator.md describes the actors, their events and keys, the state
// machines and the scenarios' episode times; this code follows it.
//
// Memory: the model's state only (frames in flight, send queues, decoded
// frames waiting for the sink), never the trace's length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/input/trace_file.hpp"

namespace svt {

enum class scenario : uint8_t { steady, congested, stall };

// "steady", "congested", "stall".
std::optional<scenario> scenario_named(std::string_view name);
std::string_view scenario_name(scenario s);
// The names, comma-separated, for help texts and messages.
std::string_view scenario_names();

inline constexpr unsigned kMaxSimulatedStreams = 16;

// The episodes, in nanoseconds after the first event (kSessionStart).
inline constexpr uint64_t kSessionStart = 1'000'000'000;
inline constexpr uint64_t kCongestedFrom = 4'000'000'000, kCongestedTo = 8'000'000'000;
inline constexpr uint64_t kStallFrom = 3'000'000'000, kStallTo = 4'500'000'000;
inline constexpr uint8_t kStalledStream = 0;

struct simulation_options {
  scenario kind = scenario::steady;
  uint64_t max_events = 1000;  // 0: no bound
  uint64_t duration_ns = 0;    // simulated time after the first event; 0: no bound
  unsigned streams = 3;        // 1 .. kMaxSimulatedStreams
  uint64_t seed = 1;
  // A module made slower, as a regression of one build would: the input
  // holds of module `slow_module` (0 .. kPipelineModules - 1) in every
  // stream's pipeline are multiplied by `slow_factor` (and its output holds
  // with them, which lie inside). Randomness is drawn as without it, so only
  // the times that follow from the longer holds move. Absent: the model as
  // described, byte for byte.
  std::optional<unsigned> slow_module;
  double slow_factor = 1.5;
};

inline constexpr unsigned kPipelineModules = 4;

// Writes the simulated session until max_events events are written or the
// simulated time passes duration_ns (with neither bound, it stops at
// max_events = 1000). The same options give the same bytes. Throws
// invalid_argument for a stream count outside 1 .. kMaxSimulatedStreams, a
// slow module past the pipeline or a slow factor that is not positive.
void simulate_trace(trace_writer& writer, const simulation_options& options);

}  // namespace svt
