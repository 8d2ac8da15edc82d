// The timeline rules table and its indexes by event name and span kind.
#include "tools/views/timeline_rules.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

namespace svt {

// Why these meanings (docs/timeline.md shows the same table for readers):
// - a pipeline module holds an output from acquired_output until released_output
//   or undid_acquire_output, and an input from acquired_input to released_input;
// - a frame of a stream, named by its timestamp, is in the pipeline from
//   frame_pushed_into_pipeline until frame_consumed_from_pipeline, and then
//   decoded until it is pushed into the sink or dropped;
// - controller and stream states last from one state change to the next;
// - buffering_casting reports repeat while a stream buffers, all with the
//   real time at which the stream froze: one window per frozen time;
// - a track frame (resource id) waits from media_track/frame_produced until
//   stream_flow/encode takes it, which starts the encoder frame (its own
//   resource id) that stream_flow/on_encoder_frame delivers;
// - byte counts of sockets and connections add up to running totals; levels
//   (send buffer, send queue, buffered time, decoded frames) are drawn as they are;
// - a decoded frame ends in the sink (its work done) or dropped (a loss), an
//   output hold by its release or undone (a loss);
// - a received frame's journey, keyed by stream and frame timestamp: its first
//   fragment, its push into the pipeline, its consumption, and the sink or a
//   drop; a send that moved fewer bytes than its buffers held (sum_bytes) is
//   short (a receive's buffers are room to fill, not a request: filling less
//   is normal).

namespace {

// Module events print the module nested ("module.module_index") or, when the
// record is the module itself, at the top; both name one entity.
constexpr entity_pattern kModule{"module", "module {1} of {0x}", {"module.pipeline_ptr", "module.module_index"}};
constexpr entity_pattern kModuleRecord{"module", "module {1} of {0x}", {"pipeline_ptr", "module_index"}};
constexpr entity_pattern kController{"controller", "controller", {}};
constexpr entity_pattern kStream{"stream", "stream {0}", {"stream_index"}};
constexpr entity_pattern kSocket{"socket", "socket {0} ({1x})", {"connection.socket", "connection.ptr"}};
constexpr entity_pattern kConnection{"connection", "connection {1x} of {0x}",
                                  {"connection.socks_ptr", "connection.ptr"}};
constexpr entity_pattern kTrack{"track", "track {0}", {"stream_index"}};
constexpr entity_pattern kAudio{"audio", "audio stream", {}};
constexpr entity_pattern kVideo{"video", "video stream", {}};
constexpr entity_pattern kEncoder{"encoder", "opus encoder", {}};

namespace table {
using enum rule_action;
using enum counter_form;

constexpr timeline_rule kRules[] = {
    // event                                        action      entity        name                 field                       other             form    unit      scale traffic outcome loss step asked
    {"/pipeline/acquired_output",                   begin,      &kModuleRecord,     "output held"},
    {"/pipeline/acquire_output_failed",             failure,    &kModuleRecord},
    {"/pipeline/released_output",                   end,        &kModule,     "output held",       {},                         {},               level,  {},       1, false, "released"},
    {"/pipeline/acquired_input",                    begin,      &kModule,     "input held"},
    {"/pipeline/acquire_input_failed",              failure,    &kModuleRecord},
    {"/pipeline/released_input",                    end,        &kModule,     "input held"},
    {"/pipeline/undid_acquire_output",              end,        &kModuleRecord,     "output held", {},                         {},               level,  {},       1, false, "undone", true},

    {"/stream_controller/fragment_received",        counter,    &kStream,     "fragment bytes",    "payload_size",             {},               total,  "bytes"},
    {"/stream_controller/fragment_received",        place,      &kStream,     {},                  "timestamp",                {},               level,  {},       1, false, {},          false, "first fragment"},
    {"/stream_controller/frame_pushed_into_pipeline", begin,    &kStream,     "frame in pipeline", "timestamp",                {},               level,  {},       1, false, {},          false, "pushed into pipeline"},
    {"/stream_controller/frame_consumed_from_pipeline", end,    &kStream,     "frame in pipeline", "timestamp",                {},               level,  {},       1, false, {},          false, "consumed"},
    {"/stream_controller/frame_consumed_from_pipeline", begin,  &kStream,     "frame decoded",     "timestamp"},
    {"/stream_controller/frame_dropped_after_decode", end,      &kStream,     "frame decoded",     "timestamp",                {},               level,  {},       1, false, "dropped",   true,  "dropped"},
    {"/stream_controller/frame_pushed_into_sink",   end,        &kStream,     "frame decoded",     "timestamp",                {},               level,  {},       1, false, "into sink", false, "into sink"},
    {"/stream_controller/state_changed",            transition, &kController, "controller state",  "new_state",                "old_state"},
    {"/stream_controller/stream_state_changed",     transition, &kStream,     "stream state",      "new_state",                "old_state"},
    {"/stream_controller/push_av_sync_unbuffered",  counter,    &kController, "decoded frames",    "decoded_frames_count",     {},               level,  "frames"},
    {"/stream_controller/push_av_sync_unbuffered",  counter,    &kController, "sink delay",        "timing.sink_timing_current_delay"},
    {"/stream_controller/push_av_sync_unbuffered",  counter,    &kController, "sink average delay", "timing.sink_timing_average_delay"},
    {"/stream_controller/buffering_casting",        window,     &kStream,     "buffering",         "frozen_real_time"},
    {"/stream_controller/buffering_casting",        counter,    &kStream,     "buffered time",     "have_buffred_time"},
    {"/stream_controller/buffering_casting",        counter,    &kStream,     "needed buffered time", "need_buffered_time"},
    {"/stream_controller/buffering_casting",        counter,    &kStream,     "decoded frames",    "available_frames.count_decoded_frames", {}, level, "frames"},
    {"/stream_controller/buffering_casting_no_decoded_frames", window, &kStream, "buffering",     "frozen_real_time"},
    {"/stream_controller/released_acquired_stream_frames", counter, &kStream, "frames acquired",   "acquired_count",           {},               level,  "frames"},
    {"/stream_controller/released_acquired_stream_frames", counter, &kStream, "frames consumed",   "consumed_count",           {},               level,  "frames"},

    {"/stream_sockets/send_gather",                 counter,    &kSocket,     "bytes sent",        "transferred_bytes",        {},               total,  "bytes",  1, true,  {},          false, {},        "buffers.sum_bytes"},
    {"/stream_sockets/send_gather",                 failure,    &kSocket,     {},                  "error"},
    {"/stream_sockets/recv_scatter",                counter,    &kSocket,     "bytes received",    "transferred_bytes",        {},               total,  "bytes",  1, true},
    {"/stream_sockets/recv_scatter",                failure,    &kSocket,     {},                  "error"},
    {"/stream_sockets/nacl_send_buffer_push",       counter,    &kSocket,     "send buffer",       "after.size",               {},               level,  "bytes"},
    {"/stream_sockets/nacl_send_buffer_pop",        counter,    &kSocket,     "send buffer",       "after.size",               {},               level,  "bytes"},
    {"/stream_sockets/listening_socket_is_ready",   failure,    &kSocket,     {},                  "has_exception"},
    {"/stream_sockets/connection_socket_is_ready",  failure,    &kSocket,     {},                  "has_exception"},
    {"/tcp_network/sent",                           counter,    &kConnection, "bytes sent",        "message.length",           {},               total,  "bytes",  1, true},
    {"/tcp_network/sent",                           counter,    &kConnection, "send queue",        "send_queue_sum_bytes",     {},               level,  "bytes"},
    {"/tcp_network/received",                       counter,    &kConnection, "bytes received",    "message.length",           {},               total,  "bytes",  1, true},

    {"/media_track/frame_produced",                 begin,      &kTrack,      "frame to encode",   "resource_id"},
    {"/media_track/frame_skipped",                  place,      &kTrack},
    {"/media_track/frame_failed",                   failure,    &kTrack},
    {"/media_track/timestamp_fixed",                counter,    &kTrack,      "desync correction", "desync_correction_ns",     {},               level,  "ns"},

    {"/stream_flow/on_track_frame",                 failure,    &kStream,     {},                  "result"},
    {"/stream_flow/on_encoder_frame",               end,        &kStream,     "encoding",          "resource_id"},
    {"/stream_flow/on_encoder_frame",               failure,    &kStream,     {},                  "result"},
    {"/stream_flow/on_bitstream_buffer",            counter,    &kStream,     "bitstream buffer",  "buffer_size",              {},               level,  "bytes"},
    {"/stream_flow/on_bitstream_buffer",            failure,    &kStream,     {},                  "result"},
    {"/stream_flow/encode",                         end,        &kTrack,      "frame to encode",   "track_resource_id"},
    {"/stream_flow/encode",                         begin,      &kStream,     "encoding",          "encoder_resource_id"},

    {"/audio_stream/frame_produced",                counter,    &kAudio,      "frame bytes",       "data_size",                {},               level,  "bytes"},
    {"/audio_stream/frame_produced",                counter,    &kAudio,      "sample rate",       "sample_rate",              {},               level,  "hz"},
    {"/audio_stream/frame_copied",                  counter,    &kAudio,      "copy time",         "duration_ms",              {},               level,  "ms"},
    {"/video_stream/frame_produced",                counter,    &kVideo,      "frame bytes",       "data_size",                {},               level,  "bytes"},
    {"/video_stream/frame_copied",                  counter,    &kVideo,      "copy time",         "duration_ms",              {},               level,  "ms"},
    {"/audio_encoder_opus/encoded",                 counter,    &kEncoder,    "bitrate",           "output_size",              "duration_ms",    per_ms, "kbit_s", 8},
    {"/audio_encoder_opus/encoded",                 counter,    &kEncoder,    "output bytes",      "output_size",              {},               level,  "bytes"},
};
}  // namespace table
using table::kRules;

// The writer puts the table's texts (and labels made of them and numbers)
// into JSON without escaping: they must stay plain.
constexpr bool plain(std::string_view text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}
constexpr bool table_is_plain() {
  for (const timeline_rule& r : kRules) {
    if (!plain(r.event) || !plain(r.name) || !plain(r.field) || !plain(r.other) || !plain(r.unit) ||
        !plain(r.outcome) || !plain(r.step) || !plain(r.asked) ||
        !plain(r.entity->kind) || !plain(r.entity->label))
      return false;
  }
  return true;
}
static_assert(table_is_plain());


// Rules of one event are adjacent, so that an event's rules are one slice of
// the table (timeline_rules_for) and apply in the order they are listed.
constexpr bool events_are_adjacent() {
  constexpr std::size_t n = std::size(kRules);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (kRules[i].event == kRules[i + 1].event) continue;
    for (std::size_t j = i + 1; j < n; ++j)
      if (kRules[j].event == kRules[i].event) return false;
  }
  return true;
}
static_assert(events_are_adjacent());

// Span rules name their kind; counters their line.
constexpr bool rules_are_named() {
  for (const timeline_rule& r : kRules) {
    const bool span = opens_or_closes(r.action);
    if ((span || r.action == rule_action::counter) && r.name.empty()) return false;
    if ((span && r.action != rule_action::begin && r.action != rule_action::end) && r.field.empty()) return false;
    if (r.action == rule_action::counter && r.field.empty()) return false;
    if (r.form == counter_form::per_ms && r.other.empty()) return false;
    // An outcome says how a span ended; a step is keyed by a field; a
    // requested size belongs to a counter.
    if (!r.outcome.empty() && r.action != rule_action::end) return false;
    if (r.loss && r.outcome.empty()) return false;
    if (!r.step.empty() && r.field.empty()) return false;
    if (!r.asked.empty() && r.action != rule_action::counter) return false;
  }
  return true;
}
static_assert(rules_are_named());

constexpr rule_action_info kActions[kRuleActions] = {
    {"begin", "opens a span of its kind, keyed by the entity and the field's value", true},
    {"end", "closes the open span of its kind with the same entity and field value", true},
    {"transition", "closes the entity's state span and opens the next, titled by the new state", true},
    {"window", "opens a span that later events with the same field value extend; another value starts the next", true},
    {"counter", "draws the field's value as a point of the entity's counter line", false},
    {"failure", "marks the event as a failure: always, or when the field is nonzero", false},
    {"place", "puts the event's instant on the entity's thread", false},
};
constexpr bool actions_agree() {
  for (std::size_t a = 0; a < kRuleActions; ++a)
    if (kActions[a].span != opens_or_closes(static_cast<rule_action>(a))) return false;
  return true;
}
static_assert(actions_agree());

// An event's slice of the table and whether it reads fields.
struct event_index_entry {
  std::string_view event;
  std::size_t first = 0, count = 0;
  bool reads_all = false;      // with every counter drawn
  bool reads_traffic = false;  // with traffic counters only
};

// The index's order: by length first, so that most steps of a search are
// decided without reading the names.
bool before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

const std::vector<event_index_entry>& event_index() {
  static const std::vector<event_index_entry> index = [] {
    std::vector<event_index_entry> out;
    for (std::size_t i = 0; i < std::size(kRules); ++i) {
      const timeline_rule& r = kRules[i];
      if (out.empty() || out.back().event != r.event) out.push_back({r.event, i, 0});
      event_index_entry& e = out.back();
      ++e.count;
      e.reads_all |= reads_fields(r, true);
      e.reads_traffic |= reads_fields(r, false);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return before(a.event, b.event); });
    return out;
  }();
  return index;
}

const event_index_entry* find_event(std::string_view name) {
  const auto& index = event_index();
  const auto it = std::lower_bound(index.begin(), index.end(), name,
                                   [](const event_index_entry& e, std::string_view n) { return before(e.event, n); });
  return it != index.end() && it->event == name ? &*it : nullptr;
}

const std::vector<std::string_view>& span_kinds() {
  static const std::vector<std::string_view> kinds = [] {
    std::vector<std::string_view> out;
    for (const timeline_rule& r : kRules)
      if (opens_or_closes(r.action) && std::find(out.begin(), out.end(), r.name) == out.end())
        out.push_back(r.name);
    return out;
  }();
  return kinds;
}

// The texts of the rules that have one, each once, in table order.
template <class Member>
std::vector<std::string_view> distinct(Member member) {
  std::vector<std::string_view> out;
  for (const timeline_rule& r : kRules) {
    const std::string_view v = member(r);
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

}  // namespace

std::span<const std::string_view> timeline_journey_steps() {
  static const std::vector<std::string_view> steps = distinct([](const timeline_rule& r) { return r.step; });
  return steps;
}

std::span<const std::string_view> timeline_entity_kinds() {
  static const std::vector<std::string_view> kinds =
      distinct([](const timeline_rule& r) { return r.entity->kind; });
  return kinds;
}

const rule_action_info& info_of(rule_action action) { return kActions[static_cast<std::size_t>(action)]; }

std::string_view name_of(counter_form form) {
  switch (form) {
    case counter_form::level: return "level";
    case counter_form::total: return "total";
    case counter_form::per_ms: return "per ms";
  }
  return {};
}

std::span<const timeline_rule> timeline_rules() { return kRules; }

std::span<const timeline_rule> timeline_rules_for(std::string_view event_name) {
  const event_index_entry* e = find_event(event_name);
  if (e == nullptr) return {};
  return std::span<const timeline_rule>(kRules).subspan(e->first, e->count);
}

std::span<const std::string_view> timeline_span_kinds() { return span_kinds(); }

const span_sides& sole_events_of(const timeline_rule& span_rule) {
  // By rule position: each span rule's entry is its kind's, made once.
  static const std::vector<span_sides> by_rule = [] {
    const auto& kinds = span_kinds();
    struct seen {
      std::string_view event;
      bool several = false;
      void add(std::string_view e) {
        if (event.empty()) event = e;
        else if (event != e) several = true;
      }
      std::string_view sole() const { return several ? std::string_view() : event; }
    };
    std::vector<seen> opening(kinds.size()), closing(kinds.size());
    for (const timeline_rule& r : kRules) {
      if (!opens_or_closes(r.action)) continue;
      const uint16_t k = span_kind_of(r);
      if (r.action != rule_action::end) opening[k].add(r.event);
      if (r.action != rule_action::begin) closing[k].add(r.event);
    }
    std::vector<span_sides> out(std::size(kRules));
    for (std::size_t i = 0; i < std::size(kRules); ++i) {
      if (!opens_or_closes(kRules[i].action)) continue;
      const uint16_t k = span_kind_of(kRules[i]);
      out[i] = {opening[k].sole(), closing[k].sole()};
    }
    return out;
  }();
  static const span_sides none;
  const std::less<const timeline_rule*> below;
  if (below(&span_rule, std::begin(kRules)) || !below(&span_rule, std::end(kRules))) return none;
  return by_rule[static_cast<std::size_t>(&span_rule - std::begin(kRules))];
}

uint16_t span_kind_of(const timeline_rule& rule) {
  const auto& kinds = span_kinds();
  return static_cast<uint16_t>(std::find(kinds.begin(), kinds.end(), rule.name) - kinds.begin());
}

bool reads_fields(const timeline_rule& r, bool all_counters) {
  return all_counters || opens_or_closes(r.action) || (r.action == rule_action::counter && r.traffic) ||
         (r.action == rule_action::failure && !r.field.empty());
}

bool timeline_reads_fields(std::string_view event_name, bool all_counters) {
  const event_index_entry* e = find_event(event_name);
  return e != nullptr && (all_counters ? e->reads_all : e->reads_traffic);
}

}  // namespace svt
