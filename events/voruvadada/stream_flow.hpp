// Stream flow events: track frames, encoder frames and bitstream buffers
// passing through the stream flow, and the encode step that ties a track frame
// to an encoder. Record structs, their field lists and the descriptors, in
// registration order.
#pragma once

#include <cstdint>

#include "events/record.hpp"

namespace sv::events::module {

struct stream_flow_on_track_frame {
  uint8_t stream_index;
  int32_t result;
  int32_t resource_id;
  uint32_t timestamp_ms;
};
struct stream_flow_on_encoder_frame {
  uint8_t stream_index;
  int32_t result;
  int32_t resource_id;
};
struct stream_flow_on_bitstream_buffer {
  uint8_t stream_index;
  int32_t result;
  uint64_t buffer_ptr;  // an address in the producing process: a number here, never followed
  uint32_t buffer_size;
};
struct stream_flow_encode {
  uint8_t stream_index;
  int32_t track_resource_id;
  uint32_t track_timestamp_ms;
  int32_t encoder_resource_id;
};

constexpr auto fields_of(const stream_flow_on_track_frame*) {
  return std::tuple{SV_FIELD(stream_flow_on_track_frame, stream_index),
                    SV_FIELD(stream_flow_on_track_frame, result),
                    SV_FIELD(stream_flow_on_track_frame, resource_id),
                    SV_FIELD(stream_flow_on_track_frame, timestamp_ms)};
}
constexpr auto fields_of(const stream_flow_on_encoder_frame*) {
  return std::tuple{SV_FIELD(stream_flow_on_encoder_frame, stream_index),
                    SV_FIELD(stream_flow_on_encoder_frame, result),
                    SV_FIELD(stream_flow_on_encoder_frame, resource_id)};
}
constexpr auto fields_of(const stream_flow_on_bitstream_buffer*) {
  return std::tuple{SV_FIELD(stream_flow_on_bitstream_buffer, stream_index),
                    SV_FIELD(stream_flow_on_bitstream_buffer, result),
                    SV_FIELD(stream_flow_on_bitstream_buffer, buffer_ptr),
                    SV_FIELD(stream_flow_on_bitstream_buffer, buffer_size)};
}
constexpr auto fields_of(const stream_flow_encode*) {
  return std::tuple{SV_FIELD(stream_flow_encode, stream_index),
                    SV_FIELD(stream_flow_encode, track_resource_id),
                    SV_FIELD(stream_flow_encode, track_timestamp_ms),
                    SV_FIELD(stream_flow_encode, encoder_resource_id)};
}

static_assert(well_described<stream_flow_on_track_frame, 13>());
static_assert(well_described<stream_flow_on_encoder_frame, 9>());
static_assert(well_described<stream_flow_on_bitstream_buffer, 17>());
static_assert(well_described<stream_flow_encode, 13>());

// Registration order.
inline constexpr sv_event_descriptor stream_flow_events[] = {
    event<stream_flow_on_track_frame>("/stream_flow/on_track_frame"),
    event<stream_flow_on_encoder_frame>("/stream_flow/on_encoder_frame"),
    event<stream_flow_on_bitstream_buffer>("/stream_flow/on_bitstream_buffer"),
    event<stream_flow_encode>("/stream_flow/encode"),
};

}  // namespace sv::events::module
