// Stream controller events: fragments received, frames moved through the
// pipeline and into the sink, controller and stream states, audio/video sync
// and buffering. Record structs, their field lists and the descriptors.
//
// push_av_sync_unbuffered lists decoded_timestamps second, as the JSON shows
// it; the payload carries the array last because record.hpp reads a record's
// arrays after its other members. Nothing here special-cases it.
#pragma once

#include <cstdint>

#include "events/record.hpp"

namespace sv::events::core {

// Payload 21 bytes (1 + 8 + 4 + 2 + 2 + 4) in member order; decode reads member by member, so the
// struct's padding is never filled from the payload.
struct stream_controller_fragment_received {
  uint8_t stream_index;
  uint64_t packet_id;
  uint32_t timestamp;
  uint16_t fragment_index;
  uint16_t count_fragments;
  uint32_t payload_size;
};
// Payload 17 bytes: pipeline_ptr 8, stream_index 1, timestamp 4, payload_size 4.
struct stream_controller_frame_pushed_into_pipeline {
  uint64_t pipeline_ptr;
  uint8_t stream_index;
  uint32_t timestamp;
  uint32_t payload_size;
};
// Shared by frame_consumed_from_pipeline, frame_dropped_after_decode and
// frame_pushed_into_sink.
struct stream_controller_frame {
  // 13-byte payload (8 + 1 + 4); one decode, release and print instantiation serves every event
  // that names this record.
  uint64_t pipeline_ptr;
  uint8_t stream_index;
  uint32_t timestamp;
};
struct stream_controller_released_acquired_stream_frames {
  // stream_index is 4 bytes here but 1 byte in the records above; each member's type, not its
  // name, sets how many payload bytes it takes.
  uint32_t stream_index;
  int64_t acquired_timestamp;
  int64_t released_timestamp;
  uint32_t acquired_count;
  uint32_t consumed_count;
};
// The states are raw uint32 codes, printed with %u; nothing here maps them to names.
struct stream_controller_state_changed {
  uint32_t old_state;
  uint32_t new_state;
};
struct stream_controller_stream_state_changed {
  uint8_t stream_index;
  uint32_t old_state;
  uint32_t new_state;
};
// Never an event alone: seven int64 values, a 56-byte span embedded by value in
// push_av_sync_unbuffered and printed there as the nested "timing" object.
struct av_sync_timing {
  int64_t current_real_time;
  int64_t current_stream_time;
  int64_t max_delay_from_master;
  int64_t receiver_timer_period;
  int64_t sink_timing_current_delay;
  int64_t sink_timing_average_delay;
  int64_t sink_timing_period;
};
// Payload order reads the 77 bytes of the non-array members first (4 + 1 + 4 + 4 + 8 + 56), then
// decoded_timestamps as 40 bytes starting at payload byte 77.
struct stream_controller_push_av_sync_unbuffered {
  uint32_t decoded_frames_count;  // independent of the array: all five are always read and printed
  int64_t decoded_timestamps[5];
  // A bool8 is uint8_t, so any byte value is kept and printed as a number with %hhu, not as true
  // or false.
  bool8 need_more_frames;
  int32_t presented_frame_index;
  uint32_t frame_consume_count;
  int64_t next_push_time;
  av_sync_timing timing;
};
// 28-byte span (4 + 8 + 8 + 8) that appears only inside buffering_casting, nested under the
// "available_frames" key.
struct available_frames_info {
  uint32_t count_decoded_frames;
  int64_t oldest_decoded_timestamp;
  int64_t newest_decoded_timestamp;
  int64_t newest_buffered_timestamp;
};
// Payload sum: 4 + 4 + 8 + 8 + 8 + 4 + 8 + 28 + 8 + 8 = 88 bytes; a shorter payload makes decode
// free the block and return null, and bytes past 88 are ignored.
struct stream_controller_buffering_casting {
  uint32_t stream_index;
  uint32_t buffering_count_updates;
  int64_t frozen_real_time;
  int64_t frozen_stream_time;
  int64_t need_buffered_time;
  uint32_t min_decoded_frames;
  int64_t min_decoded_time;
  available_frames_info available_frames;
  int64_t have_buffred_time;  // the key hosts read is spelled this way
  int64_t have_decoded_time;
};
// Its four members match the first four of buffering_casting in type and order, but it is a
// separate record with its own 24-byte payload and descriptor.
struct stream_controller_buffering_casting_no_decoded_frames {
  uint32_t stream_index;
  uint32_t buffering_count_updates;
  int64_t frozen_real_time;
  int64_t frozen_stream_time;
};

// Each fields_of overload is found by argument-dependent lookup from a null pointer of its record
// type; its tuple order fixes both payload order and JSON key order.
constexpr auto fields_of(const stream_controller_fragment_received*) {
  using R = stream_controller_fragment_received;
  return std::tuple{SV_FIELD(R, stream_index),   SV_FIELD(R, packet_id),
                    SV_FIELD(R, timestamp),      SV_FIELD(R, fragment_index),
                    SV_FIELD(R, count_fragments), SV_FIELD(R, payload_size)};
}
constexpr auto fields_of(const stream_controller_frame_pushed_into_pipeline*) {
  using R = stream_controller_frame_pushed_into_pipeline;
  return std::tuple{SV_FIELD(R, pipeline_ptr), SV_FIELD(R, stream_index), SV_FIELD(R, timestamp),
                    SV_FIELD(R, payload_size)};
}
constexpr auto fields_of(const stream_controller_frame*) {
  using R = stream_controller_frame;
  return std::tuple{SV_FIELD(R, pipeline_ptr), SV_FIELD(R, stream_index), SV_FIELD(R, timestamp)};
}
constexpr auto fields_of(const stream_controller_released_acquired_stream_frames*) {
  using R = stream_controller_released_acquired_stream_frames;
  return std::tuple{SV_FIELD(R, stream_index), SV_FIELD(R, acquired_timestamp),
                    SV_FIELD(R, released_timestamp), SV_FIELD(R, acquired_count),
                    SV_FIELD(R, consumed_count)};
}
constexpr auto fields_of(const stream_controller_state_changed*) {
  using R = stream_controller_state_changed;
  return std::tuple{SV_FIELD(R, old_state), SV_FIELD(R, new_state)};
}
constexpr auto fields_of(const stream_controller_stream_state_changed*) {
  using R = stream_controller_stream_state_changed;
  return std::tuple{SV_FIELD(R, stream_index), SV_FIELD(R, old_state), SV_FIELD(R, new_state)};
}
constexpr auto fields_of(const av_sync_timing*) {
  using R = av_sync_timing;
  return std::tuple{SV_FIELD(R, current_real_time),         SV_FIELD(R, current_stream_time),
                    SV_FIELD(R, max_delay_from_master),     SV_FIELD(R, receiver_timer_period),
                    SV_FIELD(R, sink_timing_current_delay), SV_FIELD(R, sink_timing_average_delay),
                    SV_FIELD(R, sink_timing_period)};
}
// decoded_timestamps stays second, matching the struct so that listed_size agrees with sizeof;
// read_record still reads it on its second pass, after every other member.
constexpr auto fields_of(const stream_controller_push_av_sync_unbuffered*) {
  using R = stream_controller_push_av_sync_unbuffered;
  return std::tuple{SV_FIELD(R, decoded_frames_count),  SV_FIELD(R, decoded_timestamps),
                    SV_FIELD(R, need_more_frames),      SV_FIELD(R, presented_frame_index),
                    SV_FIELD(R, frame_consume_count),   SV_FIELD(R, next_push_time),
                    SV_FIELD(R, timing)};
}
constexpr auto fields_of(const available_frames_info*) {
  using R = available_frames_info;
  return std::tuple{SV_FIELD(R, count_decoded_frames), SV_FIELD(R, oldest_decoded_timestamp),
                    SV_FIELD(R, newest_decoded_timestamp), SV_FIELD(R, newest_buffered_timestamp)};
}
// available_frames is a nested record without arrays, so it is read in place as one contiguous
// 28-byte run between min_decoded_time and have_buffred_time.
constexpr auto fields_of(const stream_controller_buffering_casting*) {
  using R = stream_controller_buffering_casting;
  return std::tuple{SV_FIELD(R, stream_index),       SV_FIELD(R, buffering_count_updates),
                    SV_FIELD(R, frozen_real_time),   SV_FIELD(R, frozen_stream_time),
                    SV_FIELD(R, need_buffered_time), SV_FIELD(R, min_decoded_frames),
                    SV_FIELD(R, min_decoded_time),   SV_FIELD(R, available_frames),
                    SV_FIELD(R, have_buffred_time),  SV_FIELD(R, have_decoded_time)};
}
constexpr auto fields_of(const stream_controller_buffering_casting_no_decoded_frames*) {
  using R = stream_controller_buffering_casting_no_decoded_frames;
  return std::tuple{SV_FIELD(R, stream_index), SV_FIELD(R, buffering_count_updates),
                    SV_FIELD(R, frozen_real_time), SV_FIELD(R, frozen_stream_time)};
}

// Each assert checks that the record is trivially copyable and standard layout, that the list
// covers every member by recomputing sizeof, and that the summed payload width equals the given
// number.
static_assert(well_described<stream_controller_fragment_received, 21>());
static_assert(well_described<stream_controller_frame_pushed_into_pipeline, 17>());
static_assert(well_described<stream_controller_frame, 13>());
static_assert(well_described<stream_controller_released_acquired_stream_frames, 28>());
static_assert(well_described<stream_controller_state_changed, 8>());
static_assert(well_described<stream_controller_stream_state_changed, 9>());
// 117 = 4 + 40 + 1 + 4 + 4 + 8 + 56; any change to a member type or to the array length must
// change this number too.
static_assert(well_described<stream_controller_push_av_sync_unbuffered, 117>());
static_assert(well_described<stream_controller_buffering_casting, 88>());
static_assert(well_described<stream_controller_buffering_casting_no_decoded_frames, 24>());

// Registration order.
inline constexpr sv_event_descriptor stream_controller_events[] = {
    event<stream_controller_fragment_received>("/stream_controller/fragment_received"),
    event<stream_controller_frame_pushed_into_pipeline>("/stream_controller/frame_pushed_into_pipeline"),
    event<stream_controller_frame>("/stream_controller/frame_consumed_from_pipeline"),
    event<stream_controller_frame>("/stream_controller/frame_dropped_after_decode"),
    event<stream_controller_frame>("/stream_controller/frame_pushed_into_sink"),
    event<stream_controller_state_changed>("/stream_controller/state_changed"),
    event<stream_controller_stream_state_changed>("/stream_controller/stream_state_changed"),
    event<stream_controller_push_av_sync_unbuffered>("/stream_controller/push_av_sync_unbuffered"),
    event<stream_controller_buffering_casting>("/stream_controller/buffering_casting"),
    event<stream_controller_buffering_casting_no_decoded_frames>(
        "/stream_controller/buffering_casting_no_decoded_frames"),
    event<stream_controller_released_acquired_stream_frames>(
        "/stream_controller/released_acquired_stream_frames"),
};

}  // namespace sv::events::core
