/*
 * Simulates a streaming session whose counters advance as events are drawn, and writes each event
 * as an id, a timestamp and a little-endian payload. generate_trace emits the 39 types once each
 * in table order, then draws types by weight. Each event steps the clock before its payload is
 * filled, so fields derived from the clock match the event's timestamp. All randomness comes from
 * one splitmix seeded by the caller, so equal seeds repeat the whole trace.
 */
#include "tools/input/generate.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "tools/input/payload.hpp"
#include "tools/input/splitmix.hpp"

namespace svt {

namespace {

struct event_type {
  const char* name;
  unsigned weight;  // share in the mix after the first 39 events
};

// The order here fixes the type index used by fill's switch and by generated_event_name, so
// inserting an entry renumbers every case after it.
constexpr std::array<event_type, kGeneratedEventTypes> kTypes{{
    {"/pipeline/acquired_output", 60},
    {"/pipeline/acquire_output_failed", 2},
    {"/pipeline/released_output", 60},
    {"/pipeline/acquired_input", 60},
    {"/pipeline/acquire_input_failed", 2},
    {"/pipeline/released_input", 60},
    {"/pipeline/undid_acquire_output", 2},
    {"/stream_controller/fragment_received", 80},
    {"/stream_controller/frame_pushed_into_pipeline", 50},
    {"/stream_controller/frame_consumed_from_pipeline", 50},
    {"/stream_controller/frame_dropped_after_decode", 3},
    {"/stream_controller/frame_pushed_into_sink", 50},
    {"/stream_controller/state_changed", 1},
    {"/stream_controller/stream_state_changed", 1},
    {"/stream_controller/push_av_sync_unbuffered", 20},
    {"/stream_controller/buffering_casting", 4},
    {"/stream_controller/buffering_casting_no_decoded_frames", 2},
    {"/stream_controller/released_acquired_stream_frames", 10},
    {"/stream_sockets/send_gather", 30},
    {"/stream_sockets/recv_scatter", 40},
    {"/stream_sockets/nacl_send_buffer_push", 15},
    {"/stream_sockets/nacl_send_buffer_pop", 15},
    {"/stream_sockets/listening_socket_is_ready", 1},
    {"/stream_sockets/connection_socket_is_ready", 10},
    {"/tcp_network/sent", 25},
    {"/tcp_network/received", 25},
    {"/media_track/frame_produced", 40},
    {"/media_track/frame_skipped", 2},
    {"/media_track/frame_failed", 1},
    {"/media_track/timestamp_fixed", 5},
    {"/stream_flow/on_track_frame", 40},
    {"/stream_flow/on_encoder_frame", 30},
    {"/stream_flow/on_bitstream_buffer", 30},
    {"/stream_flow/encode", 30},
    {"/audio_stream/frame_produced", 25},
    {"/audio_stream/frame_copied", 20},
    {"/video_stream/frame_produced", 15},
    {"/video_stream/frame_copied", 15},
    {"/audio_encoder_opus/encoded", 25},
}};

// The simulated session: a few pipelines, sockets and streams whose counters
// move forward as events are drawn.
class session {
 public:
  explicit session(uint64_t seed) : r_(seed) {}

  uint64_t step_clock() {
    // The clock only moves forward, by between(2'000, 400'000) nanoseconds per event.
    now_ns_ += static_cast<uint64_t>(r_.between(2'000, 400'000));
    return now_ns_;
  }

  void fill(std::size_t type, payload& p) {
    p.clear();
    // media_ms is the current clock in milliseconds; since now_ns_ starts at one second it is at
    // least 1000, which keeps media_ms - 33 in case 29 from wrapping.
    const uint32_t media_ms = static_cast<uint32_t>(now_ns_ / 1'000'000);
    const uint8_t stream = static_cast<uint8_t>(r_.below(3));
    switch (type) {
      // Cases 0, 1, 4 and 6 write only module()'s pipeline handle and a small index drawn below 4.
      case 0: case 1: case 4: case 6: module(p); break;
      case 2: module(p).u32(media_ms); break;
      case 3: range(module(p), media_ms); break;
      // Two ranges, the second starting 40 ms after the first.
      case 5: range(range(module(p), media_ms), media_ms + 40); break;
      case 7: {
        const uint64_t fragments = static_cast<uint64_t>(r_.between(1, 8));
        // Packet ids start at 1 and grow by one per fragment event, and the fragment index is
        // drawn below the fragment count.
        p.u8(stream).u64(++packet_id_).u32(media_ms).u16(r_.below(fragments)).u16(fragments)
            .u32(static_cast<uint64_t>(r_.between(200, 1400)));
        break;
      }
      case 8: p.u64(pipeline()).u8(stream).u32(media_ms).u32(static_cast<uint64_t>(r_.between(800, 60'000))); break;
      case 9: case 10: case 11: p.u64(pipeline()).u8(stream).u32(media_ms); break;
      case 12: {
        const uint64_t next = r_.below(5);
        // Writes the previous state and then the new one, so consecutive state_changed events
        // chain: the second's first field equals the first's second.
        p.u32(state_).u32(next);
        state_ = static_cast<uint32_t>(next);
        break;
      }
      case 13: p.u8(stream).u32(r_.below(4)).u32(r_.below(4)); break;
      case 14: {
        const int64_t real = static_cast<int64_t>(now_ns_ / 1000);
        const uint64_t decoded = r_.below(6);
        p.u32(decoded).u8(r_.chance(30)).i32(r_.between(-1, 4)).u32(r_.below(3))
            .i64(real + r_.between(5'000, 40'000));
        p.i64(real).i64(real - 150'000).i64(r_.between(20'000, 80'000)).i64(16'666)
            .i64(r_.between(30'000, 90'000)).i64(r_.between(40'000, 70'000)).i64(16'666);
        for (int i = 0; i < 5; ++i) p.i64(real - 150'000 + 33'333 * i);
        break;
      }
      case 15: case 16: {
        const int64_t real = static_cast<int64_t>(now_ns_ / 1000);
        p.u32(stream).u32(r_.below(50)).i64(real).i64(real - 150'000);
        // buffering_casting_no_decoded_frames (16) stops after the first four fields.
        if (type == 16) break;
        p.i64(500'000).u32(r_.between(2, 10)).i64(200'000);
        p.u32(r_.below(12)).i64(real - 300'000).i64(real - 100'000).i64(real - 50'000);
        p.i64(r_.between(0, 500'000)).i64(r_.between(0, 300'000));
        break;
      }
      case 17: {
        const int64_t real = static_cast<int64_t>(now_ns_ / 1000);
        const uint64_t acquired = static_cast<uint64_t>(r_.between(1, 8));
        p.u32(stream).i64(real - r_.between(10'000, 60'000)).i64(real).u32(acquired)
            .u32(r_.below(acquired + 1));
        break;
      }
      case 18: case 19: {
        const uint64_t count = static_cast<uint64_t>(r_.between(1, 4));
        // All ten size slots are written whatever the count, with slots past the count left zero,
        // and sum covers only the used ones.
        uint64_t sizes[10] = {};
        uint64_t sum = 0;
        for (uint64_t i = 0; i < count; ++i) sum += sizes[i] = static_cast<uint64_t>(r_.between(64, 16'384));
        socket(p).u32(count).u64(sum);
        for (uint64_t s : sizes) p.u64(s);
        const bool failed = r_.chance(2);
        // A failed transfer reports 0 bytes with 11 in the last field; otherwise it reports sum
        // less a draw below sum / 4 + 1.
        p.u64(failed ? 0 : sum - r_.below(sum / 4 + 1)).u64(failed ? 11 : 0);
        break;
      }
      case 20: case 21: {
        const uint32_t capacity = 65'536;
        const uint32_t before = send_buffered_;
        // A push grows the buffered count by at most the free space and a pop shrinks it by at
        // most what is buffered, so send_buffered_ stays within 0 and capacity as long as
        // between() keeps to its bounds.
        const int64_t delta = type == 20 ? r_.between(0, capacity - before)
                                         : -r_.between(0, before);
        send_buffered_ = static_cast<uint32_t>(before + delta);
        const uint32_t start = static_cast<uint32_t>(r_.below(capacity));
        // The start, the count before and after, and the capacity are written as two triples,
        // followed by the signed change.
        socket(p).u32(start).u32(before).u32(capacity).u32(start).u32(send_buffered_).u32(capacity).i32(delta);
        break;
      }
      case 22: case 23: {
        const bool readable = r_.chance(70), writable = r_.chance(50);
        socket(p).u32((readable ? 1u : 0u) | (writable ? 4u : 0u)).u8(readable).u8(writable).u8(r_.chance(1));
        break;
      }
      case 24: case 25: {
        const uint64_t length = static_cast<uint64_t>(r_.between(8, 1500));
        p.u64(0x7f3c'2a00'1000ull).u64(0x7f3c'2a00'2040ull).u32(length).u32(r_.below(6));
        for (int i = 0; i < 8; ++i) p.u8(r_.below(256));
        if (type == 24) p.u64(r_.below(64 * 1024));
        break;
      }
      // frame_produced is the only event that advances resource_id_, starting from 101; the other
      // media events reuse the current id or offsets of it.
      case 26: p.u8(stream).i32(++resource_id_); timestamp(p, media_ms); break;
      case 27: p.u8(stream).i32(resource_id_).f64(media_ms / 1000.0); break;
      case 28: p.u8(stream).i32(r_.chance(50) ? -1 : -22); break;
      case 29: {
        const uint64_t values = r_.below(30);
        p.u8(stream).u8(r_.chance(5)).u8(r_.chance(50)).u16(values).u64(values * 120'000)
            .u64(r_.below(2'000'000)).u64(now_ns_ - 1'000'000'000ull);
        timestamp(p, media_ms);
        timestamp(p, media_ms - 33);
        timestamp(p, 0);
        break;
      }
      case 30: p.u8(stream).i32(r_.chance(3) ? -1 : 0).i32(resource_id_).u32(media_ms); break;
      case 31: p.u8(stream).i32(0).i32(resource_id_ + 1000); break;
      case 32: p.u8(stream).i32(0).u64(0x7f3c'4000'0000ull + 4096 * r_.below(64))
                   .u32(static_cast<uint64_t>(r_.between(96, 60'000))); break;
      case 33: p.u8(stream).i32(resource_id_).u32(media_ms).i32(resource_id_ + 1000); break;
      case 34: p.u32(media_ms).u16(1).u16(48'000).u16(480).u8(2).u32(1920); break;
      case 35: case 37: p.i32(resource_id_).i32(resource_id_ + 500).u32(r_.below(4)); break;
      case 36: p.u32(media_ms).u32(r_.below(3)).u16(1280).u16(720)
                   .u32(static_cast<uint64_t>(r_.between(2'000, 90'000))).u8(r_.chance(4)); break;
      case 38: p.i32(resource_id_).u32(960).u32(20).u32(static_cast<uint64_t>(r_.between(60, 320))); break;
      default: break;
    }
  }

  std::size_t draw_type() {
    // A function-local static, so the weight sum is computed once and shared by every session.
    static const unsigned total = [] {
      unsigned sum = 0;
      for (const auto& t : kTypes) sum += t.weight;
      return sum;
    }();
    // Walks the cumulative weights: with weights 60, 2, 60, a pick of 61 passes the first entry,
    // leaves 1, and lands on index 1.
    uint64_t pick = r_.below(total);
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
      if (pick < kTypes[i].weight) return i;
      pick -= kTypes[i].weight;
    }
    return 0;
  }

 private:
  uint64_t pipeline() { return 0x55d0'4e20'0000ull + 0x1000 * r_.below(3); }
  payload& module(payload& p) { return p.u64(pipeline()).u8(r_.below(4)); }
  payload& range(payload& p, uint32_t first) {
    const uint64_t count = static_cast<uint64_t>(r_.between(1, 4));
    // The last value is first + 33 * (count - 1), so count 3 from 1000 gives 1066.
    return p.u16(count).u32(first).u32(first + 33 * (count - 1));
  }
  payload& socket(payload& p) { return p.u64(static_cast<uint64_t>(r_.between(5, 40))).u64(0x7f3c'2a00'2040ull); }
  void timestamp(payload& p, uint32_t media_ms) {
    p.f64(media_ms / 1000.0).u32(media_ms + 5).u32(media_ms);
  }

  splitmix r_;
  uint64_t now_ns_ = 1'000'000'000;
  uint64_t packet_id_ = 0;
  uint32_t state_ = 0;
  uint32_t send_buffered_ = 0;
  int32_t resource_id_ = 100;
};

}  // namespace

std::string_view generated_event_name(std::size_t index) { return kTypes.at(index).name; }

void generate_trace(trace_writer& writer, uint64_t count, uint64_t seed) {
  session s(seed);
  payload p;
  // Ids are 1-based so that 0 can mark an unassigned type, and the first 39 events assign 1 to 39
  // in table order.
  std::array<uint32_t, kGeneratedEventTypes> ids{};  // 0: not assigned yet
  uint32_t next_id = 1;
  for (uint64_t n = 0; n < count; ++n) {
    // Indexes below the table size take each type once before any weighted draw.
    const std::size_t type = n < kTypes.size() ? n : s.draw_type();
    if (ids[type] == 0) {
      ids[type] = next_id++;
      writer.assign(ids[type], kTypes[type].name);
    }
    const uint64_t ts = s.step_clock();
    // fill clears p first, so one payload buffer is reused for every event.
    s.fill(type, p);
    writer.event(ids[type], ts, p.bytes());
  }
}

}  // namespace svt
