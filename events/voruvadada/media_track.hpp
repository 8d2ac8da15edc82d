// Media track events: a track produced, skipped or failed on a frame, or
// corrected a frame's timestamp. Record structs, their field lists and the
// descriptors, in registration order.
#pragma once

#include <cstdint>

#include "events/record.hpp"

namespace sv::events::module {

// One record type for every timestamp of a track, so that its reader and its
// writer are one instantiation shared by every event that embeds it.
struct media_timestamp {
  // Eight bytes of float time plus two 32-bit millisecond values make 16 bytes with no padding,
  // which the payload_width and listed_size checks below both pin down.
  float64 stream_time_s;
  uint32_t real_time_ms;
  uint32_t corrected_time_ms;
};
struct media_track_frame_produced {
  uint8_t stream_index;
  int32_t resource_id;
  // Embedding the whole media_timestamp puts its 16 bytes after the 1-byte index and the 4-byte
  // id, for 1 + 4 + 16 = 21 listed bytes.
  media_timestamp timestamp;
};
struct media_track_frame_skipped {
  uint8_t stream_index;
  int32_t resource_id;
  float64 stream_time_s;  // a bare time, not a media_timestamp
};
struct media_track_frame_failed {
  uint8_t stream_index;
  int32_t result;
};
struct media_track_timestamp_fixed {
  uint8_t stream_index;
  // Each bool8 counts as one byte in the summed field widths.
  bool8 is_timestamp_jump;
  bool8 is_computing_desync;
  uint16_t count_desync_values;
  uint64_t desync_sum_ns;
  uint64_t desync_correction_ns;
  uint64_t elapsed_estimate_ns;
  // The three embedded timestamps give 48 of this record's 77 listed bytes: 1 + 1 + 1 + 2 + 3 × 8
  // + 3 × 16 = 77.
  media_timestamp current_frame_timestamp;
  media_timestamp previous_frame_timestamp;
  media_timestamp first_frame_timestamp;
};

// The pointer parameter is unnamed and never read, so it only selects the overload by its type;
// each list names the record's fields in declaration order.
constexpr auto fields_of(const media_timestamp*) {
  return std::tuple{SV_FIELD(media_timestamp, stream_time_s), SV_FIELD(media_timestamp, real_time_ms),
                    SV_FIELD(media_timestamp, corrected_time_ms)};
}
constexpr auto fields_of(const media_track_frame_produced*) {
  return std::tuple{SV_FIELD(media_track_frame_produced, stream_index),
                    SV_FIELD(media_track_frame_produced, resource_id),
                    SV_FIELD(media_track_frame_produced, timestamp)};
}
constexpr auto fields_of(const media_track_frame_skipped*) {
  return std::tuple{SV_FIELD(media_track_frame_skipped, stream_index),
                    SV_FIELD(media_track_frame_skipped, resource_id),
                    SV_FIELD(media_track_frame_skipped, stream_time_s)};
}
constexpr auto fields_of(const media_track_frame_failed*) {
  return std::tuple{SV_FIELD(media_track_frame_failed, stream_index),
                    SV_FIELD(media_track_frame_failed, result)};
}
constexpr auto fields_of(const media_track_timestamp_fixed*) {
  return std::tuple{SV_FIELD(media_track_timestamp_fixed, stream_index),
                    SV_FIELD(media_track_timestamp_fixed, is_timestamp_jump),
                    SV_FIELD(media_track_timestamp_fixed, is_computing_desync),
                    SV_FIELD(media_track_timestamp_fixed, count_desync_values),
                    SV_FIELD(media_track_timestamp_fixed, desync_sum_ns),
                    SV_FIELD(media_track_timestamp_fixed, desync_correction_ns),
                    SV_FIELD(media_track_timestamp_fixed, elapsed_estimate_ns),
                    SV_FIELD(media_track_timestamp_fixed, current_frame_timestamp),
                    SV_FIELD(media_track_timestamp_fixed, previous_frame_timestamp),
                    SV_FIELD(media_track_timestamp_fixed, first_frame_timestamp)};
}

// Here the listed width equals sizeof only because media_timestamp has no padding; the counts
// given to well_described below are summed field widths, e.g. 1 + 4 + 8 = 13 for frame_skipped,
// not sizeof, which also counts alignment padding after the leading uint8_t.
static_assert(payload_width<media_timestamp>() == 16);
static_assert(listed_size<media_timestamp>() == sizeof(media_timestamp));
static_assert(well_described<media_track_frame_produced, 21>());
static_assert(well_described<media_track_frame_skipped, 13>());
static_assert(well_described<media_track_frame_failed, 5>());
static_assert(well_described<media_track_timestamp_fixed, 77>());

// Registration order.
inline constexpr sv_event_descriptor media_track_events[] = {
    event<media_track_frame_produced>("/media_track/frame_produced"),
    event<media_track_frame_skipped>("/media_track/frame_skipped"),
    event<media_track_frame_failed>("/media_track/frame_failed"),
    event<media_track_timestamp_fixed>("/media_track/timestamp_fixed"),
};

}  // namespace sv::events::module
