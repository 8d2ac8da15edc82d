// Audio and video stream events and the audio encoder's encode step. Record
// structs, their field lists and the descriptors, in registration order.
#pragma once

#include <cstdint>

#include "events/record.hpp"

namespace sv::events::module {

struct audio_frame_produced {
  uint32_t timestamp;
  uint16_t sample_format;  // a format code, printed as its number
  uint16_t sample_rate;    // 16 bits on the wire: rates up to 65535
  uint16_t samples_per_channel;
  uint8_t count_channels;
  uint32_t data_size;
};
// Shared by the audio and the video copy events.
struct frame_copied {
  int32_t src_resource_id;
  int32_t dst_resource_id;
  uint32_t duration_ms;
};
struct video_frame_produced {
  uint32_t timestamp;
  uint32_t format;  // a format code, printed as its number
  uint16_t width;
  uint16_t height;
  uint32_t data_size;
  bool8 is_keyframe;
};
struct opus_encoded {
  int32_t input_resource_id;
  uint32_t count_samples;
  uint32_t duration_ms;
  uint32_t output_size;
};

constexpr auto fields_of(const audio_frame_produced*) {
  return std::tuple{SV_FIELD(audio_frame_produced, timestamp),
                    SV_FIELD(audio_frame_produced, sample_format),
                    SV_FIELD(audio_frame_produced, sample_rate),
                    SV_FIELD(audio_frame_produced, samples_per_channel),
                    SV_FIELD(audio_frame_produced, count_channels),
                    SV_FIELD(audio_frame_produced, data_size)};
}
constexpr auto fields_of(const frame_copied*) {
  return std::tuple{SV_FIELD(frame_copied, src_resource_id), SV_FIELD(frame_copied, dst_resource_id),
                    SV_FIELD(frame_copied, duration_ms)};
}
constexpr auto fields_of(const video_frame_produced*) {
  return std::tuple{SV_FIELD(video_frame_produced, timestamp), SV_FIELD(video_frame_produced, format),
                    SV_FIELD(video_frame_produced, width),     SV_FIELD(video_frame_produced, height),
                    SV_FIELD(video_frame_produced, data_size),
                    SV_FIELD(video_frame_produced, is_keyframe)};
}
constexpr auto fields_of(const opus_encoded*) {
  return std::tuple{SV_FIELD(opus_encoded, input_resource_id), SV_FIELD(opus_encoded, count_samples),
                    SV_FIELD(opus_encoded, duration_ms), SV_FIELD(opus_encoded, output_size)};
}

static_assert(well_described<audio_frame_produced, 15>());
static_assert(well_described<frame_copied, 12>());
static_assert(well_described<video_frame_produced, 17>());
static_assert(well_described<opus_encoded, 16>());

// The audio and video copy events share one record type and so one decode and
// one release; the print variant gives each a print operation of its own.
enum : int { audio_copy_print = 0, video_copy_print = 1 };

// Registration order.
inline constexpr sv_event_descriptor av_stream_events[] = {
    event<audio_frame_produced>("/audio_stream/frame_produced"),
    event<frame_copied, audio_copy_print>("/audio_stream/frame_copied"),
    event<video_frame_produced>("/video_stream/frame_produced"),
    event<frame_copied, video_copy_print>("/video_stream/frame_copied"),
    event<opus_encoded>("/audio_encoder_opus/encoded"),
};

}  // namespace sv::events::module
