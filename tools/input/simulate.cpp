/*
 * Generates a synthetic binary trace by simulating a streaming session as discrete events: capture
 * and encoding, a send ring buffer, network delay, fragmented receiver reads, a per-stream
 * pipeline of kPipelineModules modules, a buffering sink, audio, a control connection and A/V sync
 * ticks. simulation keeps one heap of items ordered by time, then by push order. Each item is
 * either a trace event, whose payload sits in a reused slot, or a step, whose handler reads and
 * updates the per-stream models and pushes later events and steps. run pops items in order, writes
 * events through the trace_writer, and stops at the time or event limit. simulate_trace checks the
 * options before it builds and runs the simulation.
 */
#include "tools/input/simulate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "tools/input/generate.hpp"
#include "tools/input/payload.hpp"
#include "tools/input/splitmix.hpp"

namespace svt {

namespace {

// The event types, in the libraries' registration order (the index is the
// one generated_event_name() takes).
enum ev : uint8_t {
  acquired_output, acquire_output_failed, released_output, acquired_input, acquire_input_failed,
  released_input, undid_acquire_output,
  fragment_received, frame_pushed_into_pipeline, frame_consumed_from_pipeline, frame_dropped_after_decode,
  frame_pushed_into_sink, state_changed, stream_state_changed, push_av_sync_unbuffered, buffering_casting,
  buffering_casting_no_decoded_frames, released_acquired_stream_frames,
  send_gather, recv_scatter, send_buffer_push, send_buffer_pop, listening_socket_is_ready,
  connection_socket_is_ready, tcp_sent, tcp_received,
  track_frame_produced, track_frame_skipped, track_frame_failed, track_timestamp_fixed,
  on_track_frame, on_encoder_frame, on_bitstream_buffer, flow_encode,
  audio_frame_produced, audio_frame_copied, video_frame_produced, video_frame_copied, opus_encoded,
  kEventTypes
};
// write() passes an ev value as the index to generated_event_name(), so this list must have
// exactly as many entries as the generated names, in the same order.
static_assert(kEventTypes == kGeneratedEventTypes);

// Steps: actors' turns that read or change shared state, run at their time.
enum step : uint8_t {
  // Step kinds start at 64, above all 39 event types, so run() can tell a step from an event with
  // a single kind < kEventTypes test.
  step_capture = 64,   // arg: stream
  step_encoded,        // arg: frame
  step_send,           // arg: stream
  step_receive,        // arg: stream
  step_module,         // arg: frame
  step_consumed,       // arg: frame
  step_sink,           // arg: stream
  step_monitor,        // arg: stream
  step_counts,         // arg: stream
  step_audio,
  step_ack,
  step_av_sync,
};

// Every time in the simulation is in nanoseconds; these convert microseconds, milliseconds and
// seconds.
constexpr uint64_t kUs = 1'000, kMs = 1'000'000, kS = 1'000'000'000;

// Controller and stream states (docs/simulator.md, "States").
enum controller_state : uint32_t { idle = 0, connecting = 1, streaming = 2, degraded = 3 };
enum stream_state : uint32_t { stream_idle = 0, buffering = 1, playing = 2, stalled = 3 };

// A buffering stream starts playing once its waiting frames span at least this much capture time.
constexpr uint64_t kNeedBuffered = 150 * kMs;
// While buffering, decoded frames captured longer ago than this are dropped, so the playout delay
// chosen at the start of play stays at or below it.
constexpr uint64_t kMaxDelay = 400 * kMs;
// A playing stream that has pushed nothing into its sink for this long is marked stalled by
// monitor().
constexpr uint64_t kStallAfter = 400 * kMs;
constexpr uint64_t kMonitorPeriod = 50 * kMs;
constexpr uint64_t kCountsPeriod = 100 * kMs;
// About 1/60 s: the A/V sync tick period.
constexpr uint64_t kAvSyncPeriod = 16'666'667;
// Size of each stream's send ring buffer. A frame that does not fit beside the bytes already
// queued is dropped in encoded().
constexpr uint32_t kSendCapacity = 256 * 1024;
constexpr uint32_t kFragmentPayload = 1200;
// Each receive reads into two buffers, a kHeaderBytes header and a kPayloadArea payload area, both
// written into recv_scatter.
constexpr uint32_t kHeaderBytes = 16, kPayloadArea = 1400;
// Fixed handle values written into payloads. Per-stream values are offset from these bases by the
// stream index.
constexpr uint64_t kPipelineBase = 0x55d0'4e20'0000ull;
constexpr uint64_t kSendSocketPtr = 0x7f3c'2a00'2040ull, kReceiveSocketPtr = 0x7f3c'2a00'3040ull;
constexpr uint64_t kListeningPtr = 0x7f3c'2a00'1040ull;
constexpr uint64_t kControlSocks = 0x7f3c'2a00'1000ull, kControlPtr = 0x7f3c'2a00'2040ull;
constexpr uint64_t kBitstreamBase = 0x7f3c'4000'0000ull;
// Written negated as track_frame_failed's result, and as the error of gather and scatter calls
// that move no bytes.
constexpr int64_t kEagain = 11;
// Resource ids of the microphone's buffers that audio frames are copied
// from: apart from the frames' own ids, which count up from 100.
constexpr int64_t kMicrophoneBuffers = 2'000'000;

// A heap entry. seq is a running counter that breaks ties, so items with equal times come out in
// the order they were pushed.
struct item {
  uint64_t t;
  uint64_t seq;
  uint32_t arg;  // events: payload slot; steps: stream or frame slot
  uint8_t kind;  // ev, or step
};
struct later {
  // Inverted comparison: std::push_heap and pop_heap keep the largest element at the front, so
  // this makes queue_ a min-heap on (t, seq).
  bool operator()(const item& a, const item& b) const { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
};

// A video frame on its way from capture to the sink.
struct frame {
  uint64_t capture = 0;  // ns
  uint32_t media_ms = 0;
  uint32_t size = 0;     // encoded bytes
  uint32_t left = 0;     // bytes not yet gathered by the send step
  uint64_t arrival = 0;  // when its first byte is readable at the receiver
  // Id shared by all of the frame's fragments, assigned from packet_id_ on the frame's first read
  // at the receiver.
  uint64_t packet = 0;
  int32_t encoder_id = 0;
  // fragments stays 0 until the first receive, which sets it to the frame size divided by
  // kFragmentPayload, rounded up. next_fragment is the next fragment to complete.
  uint16_t fragments = 0, next_fragment = 0;
  uint32_t partial = 0;  // payload bytes of the current fragment read so far
  uint8_t stream = 0;
  // Index of the next pipeline module to run the frame. Once it reaches kPipelineModules, the
  // frame goes to the consumed step.
  uint8_t module = 0;
  bool key = false;
};

struct decoded {
  uint64_t capture;
  uint32_t media_ms;
};

struct module_state {
  // free_at is the time the module releases its current input; a frame arriving earlier waits.
  // frames counts the frames the module has taken, which selects module 1's failure and undo
  // cases.
  uint64_t free_at = 0;
  uint64_t frames = 0;
};

struct stream_model {
  // sending side
  uint64_t frame_period = 0;
  uint64_t first_capture = 0;
  uint64_t captured = 0;  // capture attempts so far
  uint64_t last_fix = 0;
  // Ring state: start offset and occupied bytes, both within kSendCapacity. The start wraps modulo
  // capacity in send().
  uint32_t buffer_start = 0, buffer_size = 0;
  std::deque<uint32_t> send_queue;  // frame slots with bytes left to gather
  // Set while a send step is queued, so each stream has at most one pending step. receive_due and
  // sink_due do the same for their steps.
  bool send_due = false;
  uint64_t last_arrival = 0;
  // receiving side
  std::deque<uint32_t> receive_queue;  // frame slots in arrival order
  bool receive_due = false;
  std::array<module_state, kPipelineModules> modules{};
  uint64_t pipeline_frames = 0;
  uint32_t state = stream_idle;
  bool has_played = false;
  // Fixed when the stream starts playing: a frame is presented at its capture time plus this
  // delay.
  uint64_t delay = 0;  // playout delay while playing
  uint64_t last_push = 0;
  // Session time in microseconds when the stream last entered buffering or stalled, reported by
  // monitor().
  int64_t frozen_us = 0;
  uint32_t buffering_updates = 0;
  std::deque<decoded> waiting;  // decoded, not yet pushed; in capture order
  bool sink_due = false;
  // Frames pushed into and consumed from the pipeline since period_start. counts() reports them
  // and resets them each kCountsPeriod.
  uint32_t acquired_in_period = 0, consumed_in_period = 0;
  uint64_t period_start = 0;
};

class simulation {
 public:
  // The stream models are value-initialised, one per requested stream. The limits are derived
  // before start() runs.
  simulation(trace_writer& writer, const simulation_options& o)
      : w_(writer), o_(o), r_(o.seed), streams_(o.streams) {
    // A duration too long to add to the start has no end (saturates).
    limit_t_ = o.duration_ns == 0 || o.duration_ns > UINT64_MAX - kSessionStart ? UINT64_MAX
                                                                               : kSessionStart + o.duration_ns;
    // With neither limit given, the run stops after 1000 events. With only a duration given,
    // max_events stays 0, and 0 means no count limit.
    limit_n_ = o.max_events == 0 && o.duration_ns == 0 ? 1000 : o.max_events;
  }

  // The queue never empties on its own, because the periodic steps reschedule themselves. One of
  // the two limits ends the run.
  void run() {
    start();
    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), later{});
      const item it = queue_.back();
      queue_.pop_back();
      // Items at exactly limit_t_ still run. Since items come out in time order, every item left
      // after the first one past the limit is also past it.
      if (it.t > limit_t_) break;
      now_ = it.t;
      if (it.kind < kEventTypes) {
        write(it);
        // The count limit covers only written events. Steps and assign records do not count.
        if (limit_n_ != 0 && written_ >= limit_n_) break;
      } else {
        run_step(it);
      }
    }
  }

 private:
  // ---- the queue -----------------------------------------------------------------------
  void push(uint64_t t, uint8_t kind, uint32_t arg) {
    // Every step pushes items at or after now_, so events are written with nondecreasing
    // timestamps.
    queue_.push_back(item{t, seq_++, arg, kind});
    std::push_heap(queue_.begin(), queue_.end(), later{});
  }
  void schedule(uint64_t t, step s, uint32_t arg = 0) { push(t, s, arg); }
  // Copies the payload into a free slot if one exists, else into a new one. The slot stays taken
  // until write() has passed its bytes on.
  void emit(uint64_t t, ev type, const payload& r) {
    uint32_t slot;
    if (!free_payloads_.empty()) {
      slot = free_payloads_.back();
      free_payloads_.pop_back();
      payloads_[slot] = r;
    } else {
      slot = static_cast<uint32_t>(payloads_.size());
      payloads_.push_back(r);
    }
    push(t, type, slot);
  }
  void write(const item& it) {
    // Ids are handed out from 1 in order of first appearance. The name assignment is written just
    // before that type's first event, and a 0 entry means the type has not appeared yet.
    if (ids_[it.kind] == 0) {
      ids_[it.kind] = next_id_++;
      w_.assign(ids_[it.kind], generated_event_name(it.kind));
    }
    const payload& r = payloads_[it.arg];
    w_.event(ids_[it.kind], it.t, r.bytes());
    // The slot is reused by a later emit(), so the payload's bytes must not be needed after this
    // call.
    free_payloads_.push_back(it.arg);
    ++written_;
  }

  // A reused slot is reset to a default frame, so nothing carries over from the frame that last
  // used it.
  uint32_t new_frame() {
    if (!free_frames_.empty()) {
      const uint32_t slot = free_frames_.back();
      free_frames_.pop_back();
      frames_[slot] = frame{};
      return slot;
    }
    frames_.emplace_back();
    return static_cast<uint32_t>(frames_.size() - 1);
  }
  void free_frame(uint32_t slot) { free_frames_.push_back(slot); }

  // ---- helpers -----------------------------------------------------------------------
  bool congested(uint64_t t) const {
    // Only the congested scenario has a congested window, and only in [kCongestedFrom,
    // kCongestedTo) after the session start.
    return o_.kind == scenario::congested && t >= kSessionStart + kCongestedFrom && t < kSessionStart + kCongestedTo;
  }
  bool stalled_capture(uint8_t s, uint64_t t) const {
    return o_.kind == scenario::stall && s == kStalledStream && t >= kSessionStart + kStallFrom &&
           t < kSessionStart + kStallTo;
  }
  // Milliseconds and microseconds since the session start, truncated. For example, 2.5 ms after
  // the start gives media_ms 2 and real_us 2500.
  static uint32_t media_ms(uint64_t t) { return static_cast<uint32_t>((t - kSessionStart) / kMs); }
  static int64_t real_us(uint64_t t) { return static_cast<int64_t>((t - kSessionStart) / kUs); }
  // A random value from r_ between low and high, drawn as signed values and returned as unsigned.
  uint64_t span(uint64_t low, uint64_t high) { return static_cast<uint64_t>(r_.between(static_cast<int64_t>(low), static_cast<int64_t>(high))); }
  int32_t next_resource() {
    const int32_t id = resource_id_;
    // After INT32_MAX, ids start again from 100.
    resource_id_ = resource_id_ == INT32_MAX ? 100 : resource_id_ + 1;
    return id;
  }
  static payload& module_key(payload& r, uint8_t s, uint8_t module) {
    // Each stream's pipeline gets its own 0x1000-spaced base value, followed by the module index.
    // This key identifies the module in every module event.
    return r.u64(kPipelineBase + 0x1000ull * s).u8(module);
  }
  static payload& one_frame(payload& r, uint32_t m) { return r.u16(1).u32(m).u32(m); }
  static payload& media_time(payload& r, uint32_t m) { return r.f64(m / 1000.0).u32(m).u32(m); }
  static payload& frame_key(payload& r, uint8_t s, uint32_t m) {
    return r.u64(kPipelineBase + 0x1000ull * s).u8(s).u32(m);
  }

  // The event records the old state, then the new one, before the controller state changes.
  void controller_to(uint32_t next, uint64_t t) {
    payload r;
    r.u32(controller_).u32(next);
    emit(t, state_changed, r);
    controller_ = next;
  }
  void stream_to(uint8_t s, uint32_t next, uint64_t t) {
    payload r;
    r.u8(s).u32(streams_[s].state).u32(next);
    emit(t, stream_state_changed, r);
    streams_[s].state = next;
  }
  bool any_stream_troubled() const {
    // Only streams that have played count. A stream still in its first buffering does not keep the
    // controller degraded.
    for (const stream_model& m : streams_)
      if (m.has_played && m.state != playing) return true;
    return false;
  }

  // ---- session start -------------------------------------------------------------------
  void start() {
    uint64_t t = kSessionStart;
    controller_to(connecting, t);
    for (uint8_t s = 0; s < streams_.size(); ++s) {
      stream_model& m = streams_[s];
      // Streams start 1 ms apart, so their periodic steps fall at different times.
      const uint64_t at = kSessionStart + s * kMs;
      payload ready;
      ready.u64(3).u64(kListeningPtr).u32(1).u8(1).u8(0).u8(0);
      emit(at + 10 * kUs, listening_socket_is_ready, ready);
      stream_to(s, buffering, at + 20 * kUs);
      // The first buffering starts 20 µs after the stream's start, when it enters buffering.
      m.frozen_us = real_us(at + 20 * kUs);
      payload poll;
      module_key(poll, s, 0);
      emit(at + 40 * kUs, acquire_input_failed, poll);
      // Every third stream (s % 3 == 2) is a screen stream, captured at 15 frames per second; the
      // others run at 30.
      m.frame_period = s % 3 == 2 ? 66'666'667 : 33'333'333;
      m.first_capture = at + 100 * kUs;
      m.period_start = at;
      schedule(m.first_capture, step_capture, s);
      schedule(at + kMonitorPeriod, step_monitor, s);
      schedule(at + kCountsPeriod, step_counts, s);
    }
    // Audio, control acks and A/V sync are shared by the whole session and are scheduled once.
    // Each one reschedules itself.
    schedule(t + 500 * kUs, step_audio);
    schedule(t + 47 * kMs, step_ack);
    schedule(t + kAvSyncPeriod, step_av_sync);
  }

  // Only step kinds reach here. The arg holds a stream index or a frame slot, as noted on the step
  // enum.
  void run_step(const item& it) {
    switch (it.kind) {
      case step_capture: capture(static_cast<uint8_t>(it.arg)); break;
      case step_encoded: encoded(it.arg); break;
      case step_send: send(static_cast<uint8_t>(it.arg)); break;
      case step_receive: receive(static_cast<uint8_t>(it.arg)); break;
      case step_module: module(it.arg); break;
      case step_consumed: consumed(it.arg); break;
      case step_sink: sink(static_cast<uint8_t>(it.arg)); break;
      case step_monitor: monitor(static_cast<uint8_t>(it.arg)); break;
      case step_counts: counts(static_cast<uint8_t>(it.arg)); break;
      case step_audio: audio(); break;
      case step_ack: ack(); break;
      case step_av_sync: av_sync(); break;
      default: break;
    }
  }

  // ---- sending side --------------------------------------------------------------------
  void capture(uint8_t s) {
    stream_model& m = streams_[s];
    // k counts capture attempts, including failed and skipped ones. Key frames and the next
    // capture time follow k, not the number of frames produced.
    const uint64_t k = m.captured++;
    const uint64_t t = now_;
    // The next capture is placed on a fixed grid from first_capture, so encode and step delays
    // never shift it.
    schedule(m.first_capture + (k + 1) * m.frame_period, step_capture, s);
    const uint32_t ms = media_ms(t);
    // Stream 0's first attempt always fails, and the stalled stream fails every attempt inside the
    // stall window.
    if (stalled_capture(s, t) || (s == 0 && k == 0)) {
      payload r;
      r.u8(s).i32(-kEagain);
      emit(t, track_frame_failed, r);
      return;
    }
    // Every 60th attempt is a key frame. Stream 0's first real frame (k == 2) is made a key frame
    // because its attempt 0 failed and attempt 1 was skipped.
    const bool key = k % 60 == 0 || (s == 0 && k == 2);  // stream 0's first frame failed
    const int32_t track_id = next_resource();
    const uint64_t produced_at = t + 20 * kUs;
    // Stream 0's second attempt is always skipped, and any attempt is skipped at 2 per mille. A
    // skip creates no frame.
    if ((s == 0 && k == 1) || r_.chance_per_mille(2)) {
      payload r;
      r.u8(s).i32(track_id).f64(ms / 1000.0);
      emit(produced_at, track_frame_skipped, r);
      return;
    }
    {
      payload r;
      r.u8(s).i32(track_id);
      media_time(r, ms);
      emit(produced_at, track_frame_produced, r);
    }
    // A timestamp fix is written for the first produced frame and then at most every 2 s. The
    // first is a jump with one value and no correction; the later ones carry 60 values of a random
    // 100–900 µs correction.
    if (m.last_fix == 0 || t - m.last_fix >= 2 * kS) {
      const bool jump = m.last_fix == 0;
      const uint64_t values = jump ? 1 : 60;
      const uint64_t correction = jump ? 0 : span(100, 900) * kUs;
      payload r;
      r.u8(s).u8(jump).u8(!jump).u16(values).u64(values * correction).u64(correction)
          .u64(t - m.first_capture);
      media_time(r, ms);
      // The previous frame's media time is this one's minus the whole-millisecond frame period,
      // for example ms − 33 at 30 fps. On attempt 0 it is the frame's own.
      media_time(r, k == 0 ? ms : ms - static_cast<uint32_t>(m.frame_period / kMs));
      media_time(r, media_ms(m.first_capture));
      emit(produced_at + 10 * kUs, track_timestamp_fixed, r);
      m.last_fix = t;
    }
    {
      payload r;
      r.u8(s).i32(0).i32(track_id).u32(ms);
      emit(produced_at + 30 * kUs, on_track_frame, r);
    }
    // f is taken only after new_frame(), because that call may grow frames_ and move its elements.
    const uint32_t slot = new_frame();
    frame& f = frames_[slot];
    f.capture = t;
    f.media_ms = ms;
    f.stream = s;
    f.key = key;
    f.encoder_id = next_resource();
    const bool screen = s % 3 == 2;
    // Key frames are 30–50 kB and other frames 4–12 kB. Screen streams halve both.
    f.size = static_cast<uint32_t>(key ? span(30'000, 50'000) : span(4'000, 12'000));
    if (screen) f.size /= 2;
    // The encoder takes the frame when it is free of the previous one.
    const uint64_t taken = produced_at + span(50, 2'000) * kUs;
    {
      payload r;
      r.u8(s).i32(track_id).u32(ms).i32(f.encoder_id);
      emit(taken, flow_encode, r);
    }
    // Encoding takes 3–12 ms (doubled for key frames) plus up to 999 µs. For example, a key frame
    // drawn at 5 ms and 300 µs is done 10.3 ms after it is taken.
    const uint64_t encode = span(3, 12) * kMs * (key ? 2 : 1) + span(0, 999) * kUs;
    schedule(taken + encode, step_encoded, slot);
  }

  void encoded(uint32_t slot) {
    frame& f = frames_[slot];
    const uint8_t s = f.stream;
    stream_model& m = streams_[s];
    {
      payload r;
      r.u8(s).i32(0).i32(f.encoder_id);
      emit(now_, on_encoder_frame, r);
    }
    // The video stream takes the encoded frame and copies it into its own
    // buffer, which becomes the bitstream buffer.
    {
      payload r;
      r.u32(f.media_ms).u32(1).u16(1280).u16(720).u32(f.size).u8(f.key);
      emit(now_, video_frame_produced, r);
    }
    // The copy's time in milliseconds and its resource id. The id also picks one of 16 bitstream
    // buffer slots for this stream.
    const uint64_t copy_ms = span(0, 2);
    const int32_t copy_id = next_resource();
    {
      payload r;
      r.i32(f.encoder_id).i32(copy_id).u32(copy_ms);
      emit(now_, video_frame_copied, r);
    }
    {
      payload r;
      r.u8(s).i32(0).u64(kBitstreamBase + 0x10000ull * s + 4096 * (copy_id % 16)).u32(f.size);
      emit(now_, on_bitstream_buffer, r);
    }
    // A dropped frame leaves no send event; only the encoder and bitstream events above show it
    // existed.
    if (m.buffer_size + f.size > kSendCapacity) {  // no room: the sender drops the frame
      free_frame(slot);
      return;
    }
    payload r;
    send_socket(r, s);
    // The push event records the ring's start, size and capacity before and after the frame's
    // bytes are added, then the byte count.
    r.u32(m.buffer_start).u32(m.buffer_size).u32(kSendCapacity);
    m.buffer_size += f.size;
    r.u32(m.buffer_start).u32(m.buffer_size).u32(kSendCapacity).i32(f.size);
    emit(now_, send_buffer_push, r);
    f.left = f.size;
    m.send_queue.push_back(slot);
    // Starts a send step only if none is pending. A pending step will find this frame in
    // send_queue.
    if (!m.send_due) {
      m.send_due = true;
      schedule(now_ + 20 * kUs, step_send, s);
    }
  }

  static payload& send_socket(payload& r, uint8_t s) { return r.u64(20 + s).u64(kSendSocketPtr + 0x100ull * s); }
  static payload& receive_socket(payload& r, uint8_t s) { return r.u64(40 + s).u64(kReceiveSocketPtr + 0x100ull * s); }

  // One socket write that gathers the bytes left in up to the first 10 queued frames, then hands
  // fully sent frames over to the receiving side.
  void send(uint8_t s) {
    stream_model& m = streams_[s];
    const bool bad = congested(now_);
    std::array<uint64_t, 10> sizes{};
    uint64_t sum = 0;
    uint32_t count = 0;
    for (const uint32_t slot : m.send_queue) {
      // At most 10 frames per gather. The sizes array always writes 10 entries, with zeros after
      // the last frame.
      if (count == sizes.size()) break;
      sum += sizes[count++] = frames_[slot].left;
    }
    uint64_t sent = sum, error = 0;
    if (bad) {
      // When congested, a third of the writes fail with EAGAIN. The rest send 2–10 kB, capped at
      // what is queued.
      if (r_.below(3) == 0) {
        sent = 0;
        error = kEagain;
      } else {
        sent = std::min<uint64_t>(sum, span(2'000, 10'000));
      }
    }
    payload g;
    send_socket(g, s).u32(count).u64(sum);
    for (const uint64_t size : sizes) g.u64(size);
    g.u64(sent).u64(error);
    emit(now_, send_gather, g);
    if (sent > 0) {
      payload p;
      send_socket(p, s).u32(m.buffer_start).u32(m.buffer_size).u32(kSendCapacity);
      // The start advances by the bytes sent, modulo capacity. For example, start 250 000 and 10
      // 000 bytes sent give 250 000 + 10 000 − 262 144 = −2 144, which wraps to 259 856 − 262 144
      // + … in the ring as 260 000 mod 262 144 = 260 000; size drops by 10 000.
      m.buffer_start = static_cast<uint32_t>((m.buffer_start + sent) % kSendCapacity);
      m.buffer_size -= static_cast<uint32_t>(sent);
      p.u32(m.buffer_start).u32(m.buffer_size).u32(kSendCapacity).i32(-static_cast<int64_t>(sent));
      emit(now_, send_buffer_pop, p);
    }
    // Sent bytes are charged to frames in queue order. A frame that still has bytes left stops the
    // loop, so only whole frames move on.
    for (uint64_t left = sent; left > 0 && !m.send_queue.empty();) {
      frame& f = frames_[m.send_queue.front()];
      const uint64_t take = std::min<uint64_t>(left, f.left);
      f.left -= static_cast<uint32_t>(take);
      left -= take;
      if (f.left > 0) break;
      // Its last byte is out: it reaches the receiver after the network's
      // delay, never before the frame sent ahead of it (a stream socket keeps order).
      const uint64_t delay = bad ? span(40, 180) * kMs : span(5'000, 15'000) * kUs;
      // For example, if the previous frame arrives at now + 12 ms and this one draws a 6 ms delay,
      // this one arrives at now + 12 ms + 10 µs.
      f.arrival = std::max(now_ + delay, m.last_arrival + 10 * kUs);
      m.last_arrival = f.arrival;
      m.receive_queue.push_back(m.send_queue.front());
      m.send_queue.pop_front();
      if (!m.receive_due) {
        m.receive_due = true;
        schedule(f.arrival, step_receive, s);
      }
    }
    // Uncongested, a send empties the queue unless more than 10 frames wait. Leftovers are retried
    // 200 µs later, or 8–20 ms later when congested.
    if (m.send_queue.empty()) {
      m.send_due = false;
    } else {
      schedule(now_ + (bad ? span(8, 20) * kMs : 200 * kUs), step_send, s);
    }
  }

  // ---- receiving side ------------------------------------------------------------------
  void receive(uint8_t s) {
    // Reads the front frame of receive_queue one fragment at a time, each fragment possibly over
    // several reads. A finished frame goes into the pipeline.
    stream_model& m = streams_[s];
    const uint32_t slot = m.receive_queue.front();
    frame& f = frames_[slot];
    // The step may run before the front frame has arrived, because it was scheduled for an earlier
    // frame's timing. It waits until the arrival time.
    if (f.arrival > now_) {
      schedule(f.arrival, step_receive, s);
      return;
    }
    const bool bad = congested(now_);
    if (f.fragments == 0) {  // the frame's first read
      // For example, a 5 000-byte frame gets ceil(5000 / 1200) = 5 fragments, the last holding
      // 5000 − 4 × 1200 = 200 bytes.
      f.fragments = static_cast<uint16_t>((f.size + kFragmentPayload - 1) / kFragmentPayload);
      f.packet = ++packet_id_;
      payload r;
      receive_socket(r, s).u32(1).u8(1).u8(0).u8(0);
      emit(now_, connection_socket_is_ready, r);
    }
    // The last fragment holds whatever remains; all others hold kFragmentPayload bytes.
    const uint32_t fragment_bytes = f.next_fragment + 1u == f.fragments
                                 ? f.size - kFragmentPayload * (f.fragments - 1u) : kFragmentPayload;
    const uint32_t wanted = fragment_bytes - f.partial;
    uint64_t got = kHeaderBytes + wanted, error = 0;
    // Outside congestion the roll is 100, so every read is a full one: header plus the whole
    // fragment. Congested reads fail 25% of the time and are short 30% of the time.
    const uint64_t roll = bad ? r_.below(100) : 100;
    if (roll < 25) {
      got = 0;
      error = kEagain;
    } else if (roll < 55 && wanted > 1) {
      // A short read returns the header only on a fragment's first part, plus 1 to wanted − 1
      // payload bytes, so at least one payload byte is always left for a later read.
      got = (f.partial == 0 ? kHeaderBytes : 0) + span(1, wanted - 1);
    } else if (f.partial > 0) {
      got = wanted;  // the rest of a short read: the header came with its first part
    }
    payload sc;
    receive_socket(sc, s).u32(2).u64(kHeaderBytes + kPayloadArea).u64(kHeaderBytes).u64(kPayloadArea);
    for (int i = 2; i < 10; ++i) sc.u64(0);
    sc.u64(got).u64(error);
    emit(now_, recv_scatter, sc);
    if (error != 0) {
      schedule(now_ + span(1, 4) * kMs, step_receive, s);
      return;
    }
    // Header bytes count only on the first part. For example, a first read of 16 + 500 adds 500,
    // leaving 700 of a 1 200-byte fragment.
    f.partial += static_cast<uint32_t>(got - (f.partial == 0 ? kHeaderBytes : 0));
    if (f.partial < fragment_bytes) {
      schedule(now_ + 50 * kUs, step_receive, s);
      return;
    }
    f.partial = 0;
    {
      payload r;
      r.u8(s).u64(f.packet).u32(f.media_ms).u16(f.next_fragment).u16(f.fragments).u32(fragment_bytes);
      emit(now_, fragment_received, r);
    }
    const uint64_t gap = bad ? span(500, 3'000) * kUs : span(100, 300) * kUs;
    // The frame's next fragment is read after a 100–300 µs gap, or 0.5–3 ms when congested.
    if (++f.next_fragment < f.fragments) {
      schedule(now_ + gap, step_receive, s);
      return;
    }
    {
      payload r;
      frame_key(r, s, f.media_ms).u32(f.size);
      emit(now_, frame_pushed_into_pipeline, r);
    }
    ++m.acquired_in_period;
    schedule(now_ + 30 * kUs, step_module, slot);
    m.receive_queue.pop_front();
    if (m.receive_queue.empty()) {
      m.receive_due = false;
    } else {
      // The next frame is read no earlier than its own arrival time.
      schedule(std::max(now_ + gap, frames_[m.receive_queue.front()].arrival), step_receive, s);
    }
  }

  // Input hold of `module` for one frame: base + spread, and now and then a
  // long tail of several times the base.
  uint64_t hold(uint8_t module, bool key) {
    // Per module: base µs, spread µs, chance of a long tail per mille, and tail µs. The tail adds
    // base to tail µs.
    struct shape { uint64_t base_us, spread_us, tail_per_mille, tail_us; };
    static constexpr shape kShapes[] = {{200, 600, 10, 4'000}, {2'000, 4'000, 20, 25'000},
                                        {500, 1'500, 10, 6'000}, {300, 700, 10, 3'000}};
    static_assert(std::size(kShapes) == kPipelineModules);
    const shape& h = kShapes[module];
    uint64_t us = h.base_us + span(0, h.spread_us);
    // Module 1 takes twice as long on key frames.
    if (module == 1 && key) us *= 2;
    if (r_.chance_per_mille(static_cast<unsigned>(h.tail_per_mille))) us += span(h.base_us, h.tail_us);
    // The slow module's hold is scaled by slow_factor and rounded to whole nanoseconds.
    if (o_.slow_module && *o_.slow_module == module)
      return static_cast<uint64_t>(std::llround(static_cast<double>(us * kUs) * o_.slow_factor));
    return us * kUs;
  }

  // Runs frame `slot` through its current module, writing the acquire and release events of one
  // hold, then passes the frame to the next module or to consumed.
  void module(uint32_t slot) {
    frame& f = frames_[slot];
    const uint8_t s = f.stream;
    module_state& mod = streams_[s].modules[f.module];
    // A busy module takes the frame 10 µs after it frees its input.
    if (mod.free_at > now_) {
      schedule(mod.free_at + 10 * kUs, step_module, slot);
      return;
    }
    const uint8_t k = f.module;
    const uint64_t n = mod.frames++;
    uint64_t h = hold(k, f.key);
    // Module 1's first frame has one failed output acquire, and its second frame (plus some random
    // others) acquires, undoes and reacquires output. Each of these cases adds 1 ms to the hold.
    const bool fail_first = k == 1 && n == 0;
    const bool undo = k == 1 && (n == 1 || r_.chance(1));
    if (fail_first || undo) h += kMs;
    const uint64_t t0 = now_;
    payload in;
    one_frame(module_key(in, s, k), f.media_ms);
    emit(t0, acquired_input, in);
    // For example, with a hold of 1 000 µs and no failure or undo: output is acquired at 100 µs,
    // released at 800 µs, and the input is released at 1 000 µs.
    uint64_t out_at = t0 + h / 10;
    payload key;
    module_key(key, s, k);
    if (fail_first) {
      emit(out_at, acquire_output_failed, key);
      out_at += 500 * kUs;
    }
    emit(out_at, acquired_output, key);
    if (undo) {
      emit(out_at + 50 * kUs, undid_acquire_output, key);
      out_at += 100 * kUs;
      emit(out_at, acquired_output, key);
    }
    // The max() calls keep the order acquire, release output, release input, even when failures
    // and undos push the output acquire late.
    const uint64_t release_out = std::max(t0 + h * 4 / 5, out_at + 10 * kUs);
    const uint64_t release_in = std::max(t0 + h, release_out + 10 * kUs);
    payload ro;
    module_key(ro, s, k).u32(f.media_ms);
    emit(release_out, released_output, ro);
    payload ri;
    one_frame(module_key(ri, s, k), f.media_ms).u16(0).u32(0).u32(0);
    emit(release_in, released_input, ri);
    mod.free_at = release_in;
    ++f.module;
    // The module is busy until the input is released. The frame moves on 20 µs later.
    schedule(release_in + 20 * kUs, f.module < kPipelineModules ? step_module : step_consumed, slot);
  }

  // A frame that leaves the last module is consumed. It is dropped, or waits in capture order for
  // the sink; this may start playback and change the controller state.
  void consumed(uint32_t slot) {
    const frame f = frames_[slot];
    free_frame(slot);
    const uint8_t s = f.stream;
    stream_model& m = streams_[s];
    payload r;
    frame_key(r, s, f.media_ms);
    emit(now_, frame_consumed_from_pipeline, r);
    ++m.consumed_in_period;
    ++consumed_for_sync_;
    // The first decoded frame of a stream is the decoder's priming output:
    // it configures the sink and is not presented.
    if (m.pipeline_frames++ == 0 || (m.state == playing && f.capture + m.delay < now_)) {
      emit(now_ + 5 * kUs, frame_dropped_after_decode, r);
      return;
    }
    auto at = m.waiting.end();
    while (at != m.waiting.begin() && std::prev(at)->capture > f.capture) --at;
    m.waiting.insert(at, decoded{f.capture, f.media_ms});
    // A new decoded frame ends a stall. The stream buffers again, and below it may start playing
    // at once.
    if (m.state == stalled) stream_to(s, buffering, now_);
    if (m.state == buffering) {
      // The sink holds at most kMaxDelay of media: older frames are dropped,
      // so the playout delay stays below it.
      while (!m.waiting.empty() && now_ - m.waiting.front().capture > kMaxDelay) {
        payload old;
        frame_key(old, s, m.waiting.front().media_ms);
        emit(now_ + 5 * kUs, frame_dropped_after_decode, old);
        m.waiting.pop_front();
      }
      // Playback waits until the oldest and newest waiting frames are kNeedBuffered apart in
      // capture time.
      if (m.waiting.empty() || m.waiting.back().capture - m.waiting.front().capture < kNeedBuffered) return;
      stream_to(s, playing, now_);
      // For example, if the oldest waiting frame was captured 180 ms ago, each frame is presented
      // 180 ms after its capture.
      m.delay = now_ - m.waiting.front().capture;
      m.last_push = now_;
      m.has_played = true;
      if (controller_ == connecting) controller_to(streaming, now_);
      if (controller_ == degraded && !any_stream_troubled()) controller_to(streaming, now_);
    }
    // Reached only while playing. It schedules the sink at the front frame's presentation time, or
    // now if that time has passed.
    if (!m.sink_due) {
      m.sink_due = true;
      schedule(std::max(now_, m.waiting.front().capture + m.delay), step_sink, s);
    }
  }

  // Pushes every waiting frame whose presentation time has come, then schedules itself for the
  // next one. It does nothing unless the stream is playing.
  void sink(uint8_t s) {
    stream_model& m = streams_[s];
    m.sink_due = false;
    if (m.state != playing) return;
    while (!m.waiting.empty() && m.waiting.front().capture + m.delay <= now_) {
      payload r;
      frame_key(r, s, m.waiting.front().media_ms);
      emit(now_, frame_pushed_into_sink, r);
      m.waiting.pop_front();
      m.last_push = now_;
    }
    if (!m.waiting.empty()) {
      m.sink_due = true;
      schedule(m.waiting.front().capture + m.delay, step_sink, s);
    }
  }

  void monitor(uint8_t s) {
    stream_model& m = streams_[s];
    schedule(now_ + kMonitorPeriod, step_monitor, s);
    // A playing stream becomes stalled after kStallAfter without a push. Its buffering update
    // count restarts, and a streaming controller turns degraded.
    if (m.state == playing && now_ - m.last_push >= kStallAfter) {
      stream_to(s, stalled, now_);
      m.frozen_us = real_us(now_);
      m.buffering_updates = 0;
      if (controller_ == streaming) controller_to(degraded, now_);
    }
    if (m.state != buffering && m.state != stalled) return;
    ++m.buffering_updates;
    // Once the stream has played, the frozen position in stream time is the frozen session time
    // minus the playout delay, in µs.
    const int64_t frozen_stream = m.has_played ? m.frozen_us - static_cast<int64_t>(m.delay / kUs) : 0;
    payload r;
    r.u32(s).u32(m.buffering_updates).i64(m.frozen_us).i64(frozen_stream);
    if (m.waiting.empty()) {
      emit(now_, buffering_casting_no_decoded_frames, r);
      return;
    }
    // Media times in microseconds of the oldest and newest waiting frames, in capture order.
    const int64_t oldest = m.waiting.front().media_ms * 1000ll, newest = m.waiting.back().media_ms * 1000ll;
    r.i64(kNeedBuffered / kUs).u32(2).i64(2 * static_cast<int64_t>(m.frame_period / kUs));
    r.u32(m.waiting.size()).i64(oldest).i64(newest).i64(newest);
    r.i64(newest - oldest).i64(newest - oldest);
    emit(now_, buffering_casting, r);
  }

  // Reports each stream's pipeline in and out counts for the period that ends now, then starts a
  // new period.
  void counts(uint8_t s) {
    stream_model& m = streams_[s];
    payload r;
    r.u32(s).i64(real_us(m.period_start)).i64(real_us(now_)).u32(m.acquired_in_period).u32(m.consumed_in_period);
    emit(now_, released_acquired_stream_frames, r);
    m.acquired_in_period = m.consumed_in_period = 0;
    m.period_start = now_;
    schedule(now_ + kCountsPeriod, step_counts, s);
  }

  // ---- audio, control connection, A/V sync -----------------------------------------------
  void audio() {
    // An audio frame every 20 ms: 960 samples at 48 kHz, copied from one of 16 microphone buffers
    // in turn, encoded to 60–320 bytes and sent on the control connection.
    const uint64_t t = now_;
    schedule(t + 20 * kMs, step_audio);
    const uint32_t ms = media_ms(t);
    {
      payload r;
      r.u32(ms).u16(1).u16(48'000).u16(960).u8(2).u32(3840);
      emit(t, audio_frame_produced, r);
    }
    const int32_t id = next_resource();
    {
      payload r;
      r.i32(kMicrophoneBuffers + static_cast<int64_t>(audio_frames_++ % 16)).i32(id).u32(0);
      emit(t + 40 * kUs, audio_frame_copied, r);
    }
    const uint32_t out = static_cast<uint32_t>(span(60, 320));
    {
      payload r;
      r.i32(id).u32(960).u32(20).u32(out);
      emit(t + 300 * kUs, opus_encoded, r);
    }
    // Bytes sent on the control connection since the last ack: each packet's payload plus 8.
    control_queue_ += out + 8;
    payload r;
    r.u64(kControlSocks).u64(kControlPtr).u32(out + 8).u32(2).u8(0xfc).u8(out & 0xff).u8(ms & 0xff)
        .u8((ms >> 8) & 0xff);
    for (int i = 0; i < 4; ++i) r.u8(r_.below(256));
    r.u64(control_queue_);
    emit(t + 350 * kUs, tcp_sent, r);
  }

  void ack() {
    schedule(now_ + 100 * kMs, step_ack);
    payload r;
    r.u64(kControlSocks).u64(kControlPtr).u32(16).u32(3).u8(0xac).u8(0);
    for (int i = 0; i < 6; ++i) r.u8(r_.below(256));
    emit(now_, tcp_received, r);
    // Each ack, every 100 ms, resets the control connection's unacknowledged byte count.
    control_queue_ = 0;
  }

  void av_sync() {
    schedule(now_ + kAvSyncPeriod, step_av_sync);
    uint32_t waiting = 0;
    for (const stream_model& m : streams_) waiting += static_cast<uint32_t>(m.waiting.size());
    const stream_model& master = streams_[0];
    const int64_t real = real_us(now_);
    // Stream 0 sets the sync. Its delay counts only while it plays, and is 0 otherwise.
    const int64_t delay_us = master.state == playing ? static_cast<int64_t>(master.delay / kUs) : 0;
    sync_delay_sum_ += delay_us;
    ++sync_ticks_;
    payload r;
    r.u32(waiting).u8(master.waiting.size() < 2).i32(master.state == playing ? 0 : -1).u32(consumed_for_sync_)
        .i64(real + static_cast<int64_t>(kAvSyncPeriod / kUs));
    r.i64(real).i64(master.state == playing ? real - delay_us : 0).i64(40'000).i64(16'667).i64(delay_us)
        .i64(sync_delay_sum_ / static_cast<int64_t>(sync_ticks_)).i64(16'667);
    // Media times of the first five frames waiting in stream 0, in µs, with zeros after the last
    // one.
    for (std::size_t i = 0; i < 5; ++i)
      r.i64(i < master.waiting.size() ? master.waiting[i].media_ms * 1000ll : 0);
    emit(now_, push_av_sync_unbuffered, r);
    // consumed_for_sync_ counts the frames consumed across all streams since the previous tick.
    consumed_for_sync_ = 0;
  }

  trace_writer& w_;
  simulation_options o_;
  splitmix r_;
  std::vector<stream_model> streams_;
  std::vector<item> queue_;
  std::vector<payload> payloads_;
  std::vector<uint32_t> free_payloads_;
  std::vector<frame> frames_;
  std::vector<uint32_t> free_frames_;
  std::array<uint32_t, kEventTypes> ids_{};
  uint32_t next_id_ = 1;
  uint64_t seq_ = 0, now_ = kSessionStart, written_ = 0;
  uint64_t limit_t_ = UINT64_MAX, limit_n_ = 0;
  uint64_t packet_id_ = 0;
  int32_t resource_id_ = 100;
  uint32_t controller_ = idle;
  uint64_t control_queue_ = 0;
  uint64_t audio_frames_ = 0;
  uint32_t consumed_for_sync_ = 0;
  int64_t sync_delay_sum_ = 0;
  uint64_t sync_ticks_ = 0;
};

// scenario_named() and scenario_name() convert between a name and its index here, so this order
// must match the scenario enumerators.
constexpr std::string_view kScenarioNames[] = {"steady", "congested", "stall"};

}  // namespace

std::optional<scenario> scenario_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kScenarioNames); ++i)
    if (kScenarioNames[i] == name) return static_cast<scenario>(i);
  return std::nullopt;
}

std::string_view scenario_name(scenario s) { return kScenarioNames[static_cast<std::size_t>(s)]; }

// A fixed string listing the same names as kScenarioNames, in the same order.
std::string_view scenario_names() { return "steady, congested, stall"; }

// Checks the options, then runs one simulation to its end. Invalid options throw
// std::invalid_argument before any record is written.
void simulate_trace(trace_writer& writer, const simulation_options& options) {
  if (options.streams < 1 || options.streams > kMaxSimulatedStreams)
    throw std::invalid_argument("the simulation runs 1 to " + std::to_string(kMaxSimulatedStreams) + " streams");
  if (options.slow_module && *options.slow_module >= kPipelineModules)
    throw std::invalid_argument("a pipeline has modules 0 to " + std::to_string(kPipelineModules - 1));
  // The negated form also rejects a NaN factor, which fails both comparisons.
  if (options.slow_module && !(options.slow_factor > 0 && options.slow_factor <= 1000))
    throw std::invalid_argument("a slow module's factor must be above 0 and at most 1000");
  simulation(writer, options).run();
}

}  // namespace svt
