// Pipeline events: frames acquired from and released to a pipeline module's
// inputs and outputs. Record structs, their field lists and the descriptors.
#pragma once

#include <cstdint>

#include "events/record.hpp"

namespace sv::events::core {

// Sole record of four of the pipeline events; its payload is 9 bytes (8 + 1), while the struct
// carries padding, and decode's memset leaves those padding bytes zero.
struct pipeline_module {
  uint64_t pipeline_ptr;
  uint8_t module_index;
};
// Never an event on its own: embedded by value as one 10-byte span (2 + 4 + 4), read in place and
// printed as a nested JSON object under its member's key.
struct frame_range {
  uint16_t count;
  uint32_t first_timestamp;
  uint32_t last_timestamp;
};
struct pipeline_released_output {
  pipeline_module module;
  uint32_t timestamp;
};
struct pipeline_acquired_input {
  pipeline_module module;
  frame_range frames;
};
struct pipeline_released_input {
  pipeline_module module;
  frame_range consumed_frames;
  frame_range unconsumed_frames;
};

// Tuple order is both payload order and JSON key order, and SV_FIELD takes each key from the
// member name, so renaming or reordering a member changes the output or the decode.
constexpr auto fields_of(const pipeline_module*) {
  return std::tuple{SV_FIELD(pipeline_module, pipeline_ptr), SV_FIELD(pipeline_module, module_index)};
}
constexpr auto fields_of(const frame_range*) {
  return std::tuple{SV_FIELD(frame_range, count), SV_FIELD(frame_range, first_timestamp),
                    SV_FIELD(frame_range, last_timestamp)};
}
constexpr auto fields_of(const pipeline_released_output*) {
  return std::tuple{SV_FIELD(pipeline_released_output, module),
                    SV_FIELD(pipeline_released_output, timestamp)};
}
constexpr auto fields_of(const pipeline_acquired_input*) {
  return std::tuple{SV_FIELD(pipeline_acquired_input, module),
                    SV_FIELD(pipeline_acquired_input, frames)};
}
constexpr auto fields_of(const pipeline_released_input*) {
  return std::tuple{SV_FIELD(pipeline_released_input, module),
                    SV_FIELD(pipeline_released_input, consumed_frames),
                    SV_FIELD(pipeline_released_input, unconsumed_frames)};
}

static_assert(well_described<pipeline_module, 9>());
static_assert(well_described<pipeline_released_output, 13>());
static_assert(well_described<pipeline_acquired_input, 19>());
// Worked sum: module 9 + consumed_frames 10 + unconsumed_frames 10 = 29; with no arrays in these
// records, payload order is plain member order.
static_assert(well_described<pipeline_released_input, 29>());

// Registration order.
inline constexpr sv_event_descriptor pipeline_events[] = {
    event<pipeline_module>("/pipeline/acquired_output"),
    event<pipeline_module>("/pipeline/acquire_output_failed"),
    event<pipeline_released_output>("/pipeline/released_output"),
    event<pipeline_acquired_input>("/pipeline/acquired_input"),
    event<pipeline_module>("/pipeline/acquire_input_failed"),
    event<pipeline_released_input>("/pipeline/released_input"),
    event<pipeline_module>("/pipeline/undid_acquire_output"),
};

}  // namespace sv::events::core
