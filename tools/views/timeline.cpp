#include "tools/views/timeline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/support/json_text.hpp"

namespace svt {

// ---- The table -----------------------------------------------------------------------
//
// Why these meanings (docs/timeline.md has the same table for readers):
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
//   (send buffer, send queue, buffered time, decoded frames) are drawn as they are.

namespace {

// Module events print the module nested ("module.module_index") or, when the
// record is the module itself, at the top; both name one entity.
constexpr entity_spec kModule{"module", "module {1} of {0x}", {"module.pipeline_ptr", "module.module_index"}};
constexpr entity_spec kModuleRecord{"module", "module {1} of {0x}", {"pipeline_ptr", "module_index"}};
constexpr entity_spec kController{"controller", "controller", {}};
constexpr entity_spec kStream{"stream", "stream {0}", {"stream_index"}};
constexpr entity_spec kSocket{"socket", "socket {0} ({1x})", {"connection.socket", "connection.ptr"}};
constexpr entity_spec kConnection{"connection", "connection {1x} of {0x}",
                                  {"connection.socks_ptr", "connection.ptr"}};
constexpr entity_spec kTrack{"track", "track {0}", {"stream_index"}};
constexpr entity_spec kAudio{"audio", "audio stream", {}};
constexpr entity_spec kVideo{"video", "video stream", {}};
constexpr entity_spec kEncoder{"encoder", "opus encoder", {}};

namespace table {
using enum rule_action;
using enum counter_form;

constexpr timeline_rule kRules[] = {
    // event                                        action      entity        name                 field                       other             form    unit      scale traffic
    {"/pipeline/acquired_output",                   begin,      &kModuleRecord,     "output held"},
    {"/pipeline/acquire_output_failed",             failure,    &kModuleRecord},
    {"/pipeline/released_output",                   end,        &kModule,     "output held"},
    {"/pipeline/acquired_input",                    begin,      &kModule,     "input held"},
    {"/pipeline/acquire_input_failed",              failure,    &kModuleRecord},
    {"/pipeline/released_input",                    end,        &kModule,     "input held"},
    {"/pipeline/undid_acquire_output",              end,        &kModuleRecord,     "output held"},

    {"/stream_controller/fragment_received",        counter,    &kStream,     "fragment bytes",    "payload_size",             {},               total,  "bytes"},
    {"/stream_controller/frame_pushed_into_pipeline", begin,    &kStream,     "frame in pipeline", "timestamp"},
    {"/stream_controller/frame_consumed_from_pipeline", end,    &kStream,     "frame in pipeline", "timestamp"},
    {"/stream_controller/frame_consumed_from_pipeline", begin,  &kStream,     "frame decoded",     "timestamp"},
    {"/stream_controller/frame_dropped_after_decode", end,      &kStream,     "frame decoded",     "timestamp"},
    {"/stream_controller/frame_pushed_into_sink",   end,        &kStream,     "frame decoded",     "timestamp"},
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

    {"/stream_sockets/send_gather",                 counter,    &kSocket,     "bytes sent",        "transferred_bytes",        {},               total,  "bytes",  1, true},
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
        !plain(r.entity->kind) || !plain(r.entity->label))
      return false;
  }
  return true;
}
static_assert(table_is_plain());

bool opens_or_closes(rule_action a) {
  return a == rule_action::begin || a == rule_action::end || a == rule_action::transition ||
         a == rule_action::window;
}

// Whether rule `r` reads a field of its event's record.
bool reads_fields(const timeline_rule& r, bool all_counters) {
  return all_counters || opens_or_closes(r.action) || (r.action == rule_action::counter && r.traffic) ||
         (r.action == rule_action::failure && !r.field.empty());
}

uint64_t key_bits(const field_value& v) {
  switch (v.type) {
    case value_type::unsigned_integer: return v.u;
    case value_type::signed_integer: return static_cast<uint64_t>(v.i);
    case value_type::real: {
      const double d = v.d == 0 ? 0.0 : v.d;  // -0 and 0 are one key
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits;
    }
  }
  return 0;
}

void append_value(std::string& out, const field_value& v) {
  switch (v.type) {
    case value_type::unsigned_integer: append_number(out, v.u); break;
    case value_type::signed_integer: append_number(out, v.i); break;
    case value_type::real:
      if (std::isfinite(v.d)) {
        append_number(out, v.d);
      } else {
        out += "null";
      }
      break;
  }
}

void append_hex_number(std::string& out, uint64_t v) {
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, v, 16);
  out += "0x";
  out.append(text, r.ptr);
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

}  // namespace

std::span<const timeline_rule> timeline_rules() { return kRules; }

std::string_view group_of_name(std::string_view text) {
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return "other";
  return text.substr(0, slash);
}

// ---- The mapper ---------------------------------------------------------------------

struct timeline_mapper::impl {
  // A rule of one event name, with where its fields were found last time:
  // an event's fields come in the same order every time.
  struct compiled {
    const timeline_rule* rule;
    uint16_t kind;  // span kinds: index into kinds
    std::array<int16_t, 2> key_hint{-1, -1};
    int16_t field_hint = -1, other_hint = -1;
  };
  struct name_entry {
    std::string name;   // as the trace names it; empty: an id never assigned
    std::string group;
    std::string title;  // without the group
    std::string name_json, group_json, title_json;
    std::vector<compiled> rules;
    bool has_span_role = false;
    bool needs_fields = false;
    uint32_t pid = 0;
  };

  // An entity is its kind and key values within a process: specs that spell
  // the keys differently but share the kind name one entity.
  struct entity_key {
    uint32_t pid;
    std::string_view kind;
    uint64_t k[2];
    bool operator==(const entity_key&) const = default;
  };
  struct entity_hash {
    std::size_t operator()(const entity_key& e) const {
      return mix(mix(mix(e.pid, std::hash<std::string_view>{}(e.kind)), e.k[0]), e.k[1]);
    }
  };
  struct span_key {
    uint16_t kind;
    uint8_t n;
    uint64_t v[3];
    bool operator==(const span_key&) const = default;
  };
  struct span_hash {
    std::size_t operator()(const span_key& s) const {
      uint64_t h = mix(s.kind, s.n);
      for (uint8_t i = 0; i < s.n; ++i) h = mix(h, s.v[i]);
      return h;
    }
  };
  struct lane {
    uint32_t tid;
    bool busy;
    uint64_t opened;    // order in which its span opened
    span_key occupant;  // of the open span on it, while busy
  };
  struct lane_set {
    uint16_t kind;
    std::vector<lane> lanes;
  };
  struct counter_state {
    const timeline_rule* rule;
    std::string name;
    field_value total;
  };
  struct entity {
    std::string label;
    std::string_view group;  // the process's name, owned by `pids`
    uint32_t pid;
    uint32_t tid = 0;      // its own thread, made on first use
    uint32_t ordinal;
    uint32_t threads = 0;  // lanes made so far, for the sort order
    std::vector<lane_set> lanes = {};
    std::vector<counter_state> counters = {};
  };

  struct open_span {
    const compiled* opener;
    const name_entry* first_name;
    const name_entry* last_name;  // windows: the event that extended it last
    uint32_t entity;
    uint16_t kind;
    uint16_t lane;
    uint32_t tid;
    moment begin, last;
    uint64_t updates = 1;
    field_value value;   // windows: the window's value; transitions: the state
    std::string first_data, last_data;
    std::list<span_key>::iterator age;
  };

  timeline_mapper& self;
  std::vector<std::string> kinds;  // span kind names
  std::unordered_map<std::string, std::unique_ptr<name_entry>> by_text;
  std::unordered_map<const char*, name_entry*> by_pointer;
  name_entry* unknown = nullptr;
  std::unordered_map<std::string, uint32_t> pids;          // group -> pid
  std::vector<std::string> group_json_of_pid{std::string()};
  std::unordered_map<uint32_t, uint32_t> group_threads;    // pid -> tid of its "events" thread
  std::unordered_map<entity_key, uint32_t, entity_hash> entity_index;
  std::vector<entity> entities;
  std::unordered_map<span_key, open_span, span_hash> open;
  std::list<span_key> age;  // open spans, oldest first
  uint32_t next_tid = 1;
  bool warned_spans = false, warned_entities = false, warned_lanes = false;
  uint64_t opened = 0;
  std::string title, scratch;

  explicit impl(timeline_mapper& m) : self(m) {
    for (const timeline_rule& r : kRules) {
      if (!opens_or_closes(r.action)) continue;
      if (std::find(kinds.begin(), kinds.end(), r.name) == kinds.end()) kinds.emplace_back(r.name);
    }
  }

  uint16_t kind_of(std::string_view name) const {
    return static_cast<uint16_t>(std::find(kinds.begin(), kinds.end(), name) - kinds.begin());
  }

  name_entry& entry_for(const char* name) {
    if (name == nullptr) {
      if (unknown == nullptr) {
        auto e = std::make_unique<name_entry>();
        e->group = "unknown";
        e->title = "(unknown id)";
        e->name_json = "null";
        e->group_json = "\"unknown\"";
        e->title_json = "\"(unknown id)\"";
        unknown = e.get();
        by_text.emplace(std::string("\0unknown", 8), std::move(e));
      }
      return *unknown;
    }
    if (auto it = by_pointer.find(name); it != by_pointer.end()) return *it->second;
    auto [it, fresh] = by_text.try_emplace(name);
    if (fresh) {
      auto e = std::make_unique<name_entry>();
      e->name = name;
      e->group = group_of_name(e->name);
      const auto slash = e->name.rfind('/');
      e->title = slash == std::string::npos || slash + 1 == e->name.size() ? e->name : e->name.substr(slash + 1);
      append_json_string(e->name_json, e->name);
      append_json_string(e->group_json, e->group);
      append_json_string(e->title_json, e->title);
      for (const timeline_rule& r : kRules) {
        if (r.event != e->name) continue;
        e->rules.push_back(compiled{&r, opens_or_closes(r.action) ? kind_of(r.name) : uint16_t{0}});
        e->has_span_role |= opens_or_closes(r.action);
        e->needs_fields |= reads_fields(r, self.options_.all_counters);
      }
      it->second = std::move(e);
    }
    by_pointer.emplace(name, it->second.get());
    return *it->second;
  }

  uint32_t pid_of(name_entry& e) {
    if (e.pid != 0) return e.pid;
    auto [it, fresh] = pids.try_emplace(e.group, static_cast<uint32_t>(pids.size() + 1));
    if (fresh) {
      group_json_of_pid.push_back(e.group_json);
      self.sink_.process(it->second, e.group, it->second);
    }
    return e.pid = it->second;
  }

  std::string_view group_of_pid(uint32_t pid) const {
    for (const auto& [name, p] : pids)
      if (p == pid) return name;
    return {};
  }

  uint32_t group_thread(uint32_t pid) {
    auto [it, fresh] = group_threads.try_emplace(pid, 0);
    if (fresh) {
      it->second = next_tid++;
      self.sink_.thread({pid, it->second}, "events", 0);
    }
    return it->second;
  }

  static const field* lookup(const field_capture& c, std::string_view path, int16_t& hint) {
    const auto fs = c.fields();
    if (hint >= 0 && static_cast<std::size_t>(hint) < fs.size() && fs[hint].path == path) return &fs[hint];
    for (std::size_t i = 0; i < fs.size() && i < 32767; ++i) {
      if (fs[i].path == path) {
        hint = static_cast<int16_t>(i);
        return &fs[i];
      }
    }
    return nullptr;
  }

  // The entity key values of a rule's event; false when a key field is missing.
  bool entity_values(const field_capture& c, compiled& r, uint64_t (&k)[2], uint8_t& n) {
    n = 0;
    k[0] = k[1] = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (r.rule->entity->keys[i].empty()) break;
      const field* f = lookup(c, r.rule->entity->keys[i], r.key_hint[i]);
      if (f == nullptr) return false;
      k[n++] = key_bits(f->value);
    }
    return true;
  }

  std::string label_of(const entity_spec& spec, const uint64_t (&k)[2]) {
    std::string out;
    const std::string_view p = spec.label;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '{' && i + 2 < p.size() && (p[i + 1] == '0' || p[i + 1] == '1')) {
        const uint64_t v = k[p[i + 1] - '0'];
        const bool hex = p[i + 2] == 'x';
        if (hex) append_hex_number(out, v); else append_number(out, v);
        i += hex ? 3 : 2;  // past the closing brace
        continue;
      }
      out += p[i];
    }
    return out;
  }

  uint32_t entity_of(uint32_t pid, const entity_spec& spec, const uint64_t (&k)[2]) {
    entity_key key{pid, spec.kind, {k[0], k[1]}};
    if (auto it = entity_index.find(key); it != entity_index.end()) return it->second;
    std::string label;
    if (entities.size() >= self.options_.max_entities) {
      // Past the bound every new entity of this kind shares one thread.
      ++self.counts_.shared_entities;
      key.k[0] = key.k[1] = UINT64_MAX;
      if (auto it = entity_index.find(key); it != entity_index.end()) return it->second;
      if (!warned_entities && self.options_.warn) {
        self.options_.warn("more than " + std::to_string(self.options_.max_entities) +
                           " entities; later ones share an \"other\" thread per kind");
      }
      warned_entities = true;
      label = "other " + std::string(spec.kind) + "s";
    } else {
      label = label_of(spec, k);
    }
    const auto index = static_cast<uint32_t>(entities.size());
    entities.push_back(entity{std::move(label), group_of_pid(pid), pid, 0, index});
    entity_index.emplace(key, index);
    return index;
  }

  track_ref base_track(uint32_t index) {
    entity& e = entities[index];
    if (e.tid == 0) {
      e.tid = next_tid++;
      self.sink_.thread({e.pid, e.tid}, e.label, 1 + e.ordinal * 64);
    }
    return {e.pid, e.tid};
  }

  lane_set& lanes_of(uint32_t index, uint16_t kind) {
    entity& e = entities[index];
    for (lane_set& s : e.lanes)
      if (s.kind == kind) return s;
    return e.lanes.emplace_back(lane_set{kind, {}});
  }

  // The lowest free lane of `kind` on entity `index` for the span `key`,
  // made when all are busy (up to max_lanes).
  std::pair<uint16_t, uint32_t> take_lane(uint32_t index, uint16_t kind, const span_key& key) {
    lane_set& set = lanes_of(index, kind);
    for (std::size_t i = 0; i < set.lanes.size(); ++i) {
      if (!set.lanes[i].busy) {
        set.lanes[i] = lane{set.lanes[i].tid, true, ++opened, key};
        return {static_cast<uint16_t>(i), set.lanes[i].tid};
      }
    }
    entity& e = entities[index];
    const uint32_t tid = next_tid++;
    const std::size_t n = set.lanes.size();
    set.lanes.push_back(lane{tid, true, ++opened, key});
    std::string name = e.label + ": " + kinds[kind];
    if (n > 0) name += " #" + std::to_string(n + 1);
    ++e.threads;
    self.sink_.thread({e.pid, tid}, name, 1 + e.ordinal * 64 + std::min<uint32_t>(e.threads, 63));
    return {static_cast<uint16_t>(n), tid};
  }

  void free_lane(uint32_t index, uint16_t kind, uint16_t lane_index) {
    lane_set& set = lanes_of(index, kind);
    if (lane_index < set.lanes.size()) set.lanes[lane_index].busy = false;
  }

  // When every lane of `kind` on the entity is taken, gives up the span that
  // opened first, so that an entity's threads stay few.
  void make_room(uint32_t index, uint16_t kind, const moment& at) {
    lane_set& set = lanes_of(index, kind);
    if (set.lanes.size() < self.options_.max_lanes) return;
    const lane* oldest = nullptr;
    for (const lane& l : set.lanes) {
      if (!l.busy) return;
      if (oldest == nullptr || l.opened < oldest->opened) oldest = &l;
    }
    if (!warned_lanes && self.options_.warn) {
      self.options_.warn("more than " + std::to_string(self.options_.max_lanes) +
                         " spans of one kind open at once on one entity; the oldest are written as starts "
                         "without an end");
    }
    warned_lanes = true;
    ++self.counts_.evicted;
    close(open.find(oldest->occupant), span_status::no_end, at, {}, "too many spans of its kind open at once");
  }

  const std::string& title_of(const open_span& s) {
    title.clear();
    if (s.opener->rule->action == rule_action::transition) {
      title = "state ";
      append_value(title, s.value);
    } else {
      title = kinds[s.kind];
    }
    return title;
  }

  // Writes an open span as finished (complete) or given up (no_end), and forgets it.
  void close(std::unordered_map<span_key, open_span, span_hash>::iterator it, span_status status,
             const moment& end, const event_view& last, std::string_view reason) {
    open_span& s = it->second;
    span_piece p;
    p.status = status;
    p.rule = s.opener->rule;
    p.kind = kinds[s.kind];
    p.title = title_of(s);
    p.group = s.first_name->group;
    p.group_json = s.first_name->group_json;
    p.entity = entities[s.entity].label;
    p.track = {entities[s.entity].pid, s.tid};
    p.begin = s.begin;
    p.end = status == span_status::complete ? end : s.begin;
    p.first = event_view{s.first_name->name, s.first_data, s.first_name->name_json, nullptr};
    p.last = last;
    p.updates = s.updates;
    if (s.opener->rule->action == rule_action::transition) p.state = s.value;
    p.reason = reason;
    if (status == span_status::complete) {
      ++self.counts_.spans;
    } else {
      ++self.counts_.unmatched_starts;
    }
    self.sink_.span(p);
    free_lane(s.entity, s.kind, s.lane);
    age.erase(s.age);
    open.erase(it);
  }

  void open_span_at(const span_key& key, compiled& r, const name_entry& name, uint32_t entity_index,
                    const moment& at, std::string_view data, field_value value) {
    if (open.size() >= self.options_.max_open_spans && !age.empty()) {
      if (!warned_spans && self.options_.warn) {
        self.options_.warn("more than " + std::to_string(self.options_.max_open_spans) +
                           " spans open at once; the oldest are written as starts without an end");
      }
      warned_spans = true;
      ++self.counts_.evicted;
      close(open.find(age.front()), span_status::no_end, at, {}, "too many spans open at once");
    }
    make_room(entity_index, r.kind, at);
    const auto [lane, tid] = take_lane(entity_index, r.kind, key);
    age.push_back(key);
    open_span s{&r, &name, &name, entity_index, r.kind, lane, tid, at, at, 1, value, {}, {}, std::prev(age.end())};
    if (self.options_.keep_records) s.first_data.assign(data);
    open.emplace(key, std::move(s));
  }

  void unmatched_end(compiled& r, const name_entry& name, uint32_t entity_index, const moment& at,
                     const event_view& ev, std::string_view reason, std::optional<field_value> state) {
    span_piece p;
    p.status = span_status::no_start;
    p.rule = r.rule;
    p.kind = kinds[r.kind];
    title.clear();
    if (state) {
      title = "state ";
      append_value(title, *state);
    } else {
      title = p.kind;
    }
    p.title = title;
    p.group = name.group;
    p.group_json = name.group_json;
    p.entity = entities[entity_index].label;
    p.track = base_track(entity_index);
    p.begin = p.end = at;
    p.last = ev;
    p.state = state;
    p.reason = reason;
    ++self.counts_.unmatched_ends;
    self.sink_.span(p);
  }

  void add_counter(compiled& r, const field_capture& c, uint32_t entity_index, const moment& at) {
    const field* f = lookup(c, r.rule->field, r.field_hint);
    if (f == nullptr) return;
    entity& e = entities[entity_index];
    counter_state* state = nullptr;
    for (counter_state& s : e.counters)
      if (s.rule == r.rule) state = &s;
    if (state == nullptr) {
      state = &e.counters.emplace_back(counter_state{r.rule, e.label + ": " + std::string(r.rule->name), {}});
    }
    field_value v = f->value;
    switch (r.rule->form) {
      case counter_form::level: break;
      case counter_form::total: {
        field_value& t = state->total;
        if (t.type == value_type::unsigned_integer && v.type == value_type::unsigned_integer) {
          t.u = v.u > UINT64_MAX - t.u ? UINT64_MAX : t.u + v.u;
        } else if (t.type != value_type::real && v.type != value_type::real &&
                   !(t.type == value_type::unsigned_integer && t.u > INT64_MAX)) {
          const int64_t a = t.type == value_type::unsigned_integer ? static_cast<int64_t>(t.u) : t.i;
          const int64_t b = v.type == value_type::unsigned_integer
                                ? static_cast<int64_t>(std::min<uint64_t>(v.u, INT64_MAX)) : v.i;
          int64_t sum;
          if (__builtin_add_overflow(a, b, &sum)) sum = b < 0 ? INT64_MIN : INT64_MAX;
          t = field_value::of_signed(sum);
        } else {
          t = field_value::of_real(t.as_double() + v.as_double());
        }
        v = t;
        break;
      }
      case counter_form::per_ms: {
        const field* d = lookup(c, r.rule->other, r.other_hint);
        if (d == nullptr || d->value.as_double() == 0) return;
        const double rate = v.as_double() / d->value.as_double() * r.rule->scale;
        if (!std::isfinite(rate)) return;
        v = field_value::of_real(rate);
        break;
      }
    }
    if (v.type == value_type::real && !std::isfinite(v.d)) return;
    counter_piece p;
    p.rule = r.rule;
    p.name = state->name;
    p.entity = e.label;
    p.group = e.group;
    p.group_json = group_json_of_pid[e.pid];
    p.track = base_track(entity_index);
    p.at = at;
    p.value = v;
    ++self.counts_.counters;
    self.sink_.counter(p);
  }

  void add(const walk_event& ev, const field_capture* fields, std::string_view data,
           std::string_view decode_error) {
    name_entry& name = entry_for(ev.name);
    const uint32_t pid = pid_of(name);
    const moment at{self.now_, ev.timestamp};
    const event_view view{name.name, fields ? data : std::string_view{}, name.name_json, &ev};

    bool is_failure = false;
    if (fields != nullptr) {
      for (compiled& r : name.rules) {
        if (r.rule->action != rule_action::failure) continue;
        if (r.rule->field.empty()) {
          is_failure = true;
        } else if (const field* f = lookup(*fields, r.rule->field, r.field_hint);
                   f != nullptr && key_bits(f->value) != 0) {
          is_failure = true;
        }
      }
    }
    if (fields == nullptr && decode_error.empty()) {  // decoded, fields not needed
      for (const compiled& r : name.rules)
        if (r.rule->action == rule_action::failure && r.rule->field.empty()) is_failure = true;
    }
    self.sink_.event(ev, name.group, fields != nullptr || decode_error.empty(), is_failure);

    bool represented = false;
    std::optional<uint32_t> home;  // the entity whose thread gets the event's instant
    if (fields != nullptr) {
      for (compiled& r : name.rules) {
        if (r.rule->action == rule_action::counter && !r.rule->traffic && !self.options_.all_counters) continue;
        uint64_t k[2];
        uint8_t n;
        if (!entity_values(*fields, r, k, n)) continue;
        const uint32_t entity_index = entity_of(pid, *r.rule->entity, k);
        if (!home) home = entity_index;
        const rule_action act = r.rule->action;
        if (act == rule_action::counter) {
          add_counter(r, *fields, entity_index, at);
          continue;
        }
        if (!opens_or_closes(act)) continue;
        const field* f = nullptr;
        if (!r.rule->field.empty()) {
          f = lookup(*fields, r.rule->field, r.field_hint);
          if (f == nullptr) continue;
        }
        span_key key{r.kind, n, {k[0], k[1], 0}};
        if (f != nullptr && (act == rule_action::begin || act == rule_action::end)) key.v[key.n++] = key_bits(f->value);
        auto it = open.find(key);
        // A window keeps only its first and last record, so each of its
        // events is an instant as well.
        if (act != rule_action::window) represented = true;
        switch (act) {
          case rule_action::begin:
            if (it != open.end()) close(it, span_status::no_end, at, {}, "started again before it ended");
            open_span_at(key, r, name, entity_index, at, data, {});
            break;
          case rule_action::end:
            if (it != open.end()) {
              close(it, span_status::complete, at, view, {});
            } else {
              unmatched_end(r, name, entity_index, at, view, "no start before it in the trace", std::nullopt);
            }
            break;
          case rule_action::transition: {
            if (it != open.end()) {
              close(it, span_status::complete, at, view, {});
            } else {
              int16_t hint = r.other_hint;
              const field* old = r.rule->other.empty() ? nullptr : lookup(*fields, r.rule->other, hint);
              r.other_hint = hint;
              unmatched_end(r, name, entity_index, at, view, "no earlier state change in the trace",
                            old ? std::optional<field_value>(old->value) : std::nullopt);
            }
            open_span_at(key, r, name, entity_index, at, data, f->value);
            break;
          }
          case rule_action::window:
            if (it != open.end() && key_bits(it->second.value) == key_bits(f->value)) {
              open_span& s = it->second;
              s.last = at;
              ++s.updates;
              s.last_name = &name;
              if (self.options_.keep_records) s.last_data.assign(data);
              break;
            }
            if (it != open.end()) {
              open_span& s = it->second;
              const event_view last{s.last_name->name, s.updates > 1 ? s.last_data : s.first_data, s.last_name->name_json, nullptr};
              close(it, span_status::complete, s.last, last, {});
            }
            open_span_at(key, r, name, entity_index, at, data, f->value);
            break;
          default:
            break;
        }
      }
    }
    if (represented) return;
    instant_piece p;
    p.title = name.title;
    p.title_json = name.title_json;
    p.group = name.group;
    p.group_json = name.group_json;
    p.track = home ? base_track(*home) : track_ref{pid, group_thread(pid)};
    p.at = at;
    p.event = view;
    p.failure = is_failure;
    p.decode_error = fields == nullptr ? (decode_error.empty() ? "decode failed" : decode_error) : "";
    ++self.counts_.instants;
    self.sink_.instant(p);
  }

  void finish() {
    while (!age.empty()) {
      auto it = open.find(age.front());
      open_span& s = it->second;
      if (s.opener->rule->action == rule_action::window) {
        const event_view last{s.last_name->name, s.updates > 1 ? s.last_data : s.first_data, s.last_name->name_json, nullptr};
        close(it, span_status::complete, s.last, last, {});
      } else {
        close(it, span_status::no_end, s.begin, {}, "no end before the trace ended");
      }
    }
  }
};

timeline_mapper::timeline_mapper(timeline_sink& sink, timeline_options options)
    : impl_(std::make_unique<impl>(*this)), sink_(sink), options_(std::move(options)) {}

timeline_mapper::~timeline_mapper() = default;

void timeline_mapper::add(const walk_event& ev, const field_capture* fields, std::string_view data,
                          std::string_view decode_error) {
  if (!started_) {
    started_ = true;
    origin_ = now_ = ev.timestamp;
  }
  if (ev.timestamp > now_) {
    now_ = ev.timestamp;
  } else if (ev.timestamp < now_) {
    ++counts_.clamped;
  }
  ++counts_.events;
  impl_->add(ev, fields, data, decode_error);
}

void timeline_mapper::finish() { impl_->finish(); }

bool timeline_mapper::needs_fields(const char* name) { return impl_->entry_for(name).needs_fields; }

bool timeline_reads_fields(std::string_view event_name, bool all_counters) {
  for (const timeline_rule& r : kRules)
    if (r.event == event_name && reads_fields(r, all_counters)) return true;
  return false;
}

// ---- Trace-event JSON ---------------------------------------------------------------

namespace {

void append_u128(std::string& out, unsigned __int128 v) {
  char text[48];
  char* p = text + sizeof text;
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, text + sizeof text);
}

std::string_view unit_name(uint64_t ns_per_unit) {
  switch (ns_per_unit) {
    case 1: return "ns";
    case 1000: return "us";
    case 1000000: return "ms";
    case 1000000000: return "s";
    default: return "?";
  }
}

}  // namespace

void append_microseconds(std::string& out, uint64_t units, uint64_t ns_per_unit) {
  const unsigned __int128 ns = static_cast<unsigned __int128>(units) * ns_per_unit;
  const unsigned __int128 us = ns / 1000;
  if (us <= UINT64_MAX) {
    append_number(out, static_cast<uint64_t>(us));
  } else {
    append_u128(out, us);
  }
  const auto fraction = static_cast<unsigned>(ns % 1000);
  if (fraction != 0) {
    const char digits[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                            static_cast<char>('0' + fraction % 10)};
    out.append(digits, 4);
  }
}

class chrome_exporter::writer : public timeline_sink {
 public:
  writer(output& out, chrome_options options) : out_(out), options_(std::move(options)) {
    out_.text() += "{\"traceEvents\": [\n";
  }

  void attach(const timeline_mapper* mapper) { mapper_ = mapper; }

  void process(uint32_t pid, std::string_view name, uint32_t sort_index) override {
    std::string& t = start();
    t += "{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": ";
    append_number(t, pid);
    t += ", \"tid\": 0, \"args\": {\"name\": ";
    append_json_string(t, name);
    t += "}},\n{\"name\": \"process_sort_index\", \"ph\": \"M\", \"pid\": ";
    append_number(t, pid);
    t += ", \"tid\": 0, \"args\": {\"sort_index\": ";
    append_number(t, sort_index);
    t += "}}";
  }

  void thread(track_ref track, std::string_view name, uint32_t sort_index) override {
    std::string& t = start();
    t += "{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": ";
    append_number(t, track.pid);
    t += ", \"tid\": ";
    append_number(t, track.tid);
    t += ", \"args\": {\"name\": ";
    append_json_string(t, name);
    t += "}},\n{\"name\": \"thread_sort_index\", \"ph\": \"M\", \"pid\": ";
    append_number(t, track.pid);
    t += ", \"tid\": ";
    append_number(t, track.tid);
    t += ", \"args\": {\"sort_index\": ";
    append_number(t, sort_index);
    t += "}}";
  }

  void span(const span_piece& p) override {
    std::string& t = start();
    const bool complete = p.status == span_status::complete;
    t += "{\"name\": \"";
    t += p.title;
    if (!complete) t += p.status == span_status::no_end ? " (no end)" : " (no start)";
    t += "\", \"cat\": ";
    t += p.group_json;
    t += complete ? ", \"ph\": \"X\", \"ts\": " : ", \"ph\": \"i\", \"s\": \"t\", \"ts\": ";
    put_ts(t, complete ? p.begin.ts : (p.status == span_status::no_end ? p.begin.ts : p.end.ts));
    if (complete) {
      t += ", \"dur\": ";
      append_microseconds(t, p.end.ts - p.begin.ts, options_.ns_per_unit);
    }
    put_track(t, p.track);
    t += ", \"args\": {\"kind\": \"";
    t += p.kind;
    t += "\", \"entity\": \"";
    t += p.entity;
    t += '"';
    if (p.state) {
      t += ", \"state\": ";
      append_value(t, *p.state);
    }
    if (!complete) {
      t += ", \"unmatched\": ";
      t += p.status == span_status::no_end ? "\"start without an end\"" : "\"end without a start\"";
      t += ", \"reason\": \"";
      t += p.reason;
      t += '"';
    }
    const bool is_window = p.rule != nullptr && p.rule->action == rule_action::window;
    if (p.status != span_status::no_start) {
      t += is_window ? ", \"first\": " : ", \"begin\": ";
      put_event(t, p.first, p.begin);
    }
    if (p.status != span_status::no_end) {
      t += is_window ? ", \"last\": " : ", \"end\": ";
      put_event(t, p.last, p.end);
    }
    if (is_window) {
      t += ", \"updates\": ";
      append_number(t, p.updates);
    }
    t += "}}";
  }

  void instant(const instant_piece& p) override {
    std::string& t = start();
    t += "{\"name\": ";
    t += p.title_json;
    t += ", \"cat\": ";
    t += p.group_json;
    t += ", \"ph\": \"i\", \"s\": \"t\", \"ts\": ";
    put_ts(t, p.at.ts);
    put_track(t, p.track);
    t += ", \"args\": {\"event\": ";
    t += p.event.name_json;
    if (p.decode_error.empty()) {
      t += ", \"data\": ";
      t += p.event.data;
    } else {
      const walk_event& ev = *p.event.walked;
      t += ", \"id\": ";
      append_number(t, ev.id);
      t += ", \"size\": ";
      append_number(t, ev.size);
      t += ", \"hex\": \"";
      out_.append_hex(ev.data, ev.size);  // in blocks: a payload of any size
      out_.text() += "\", \"error\": \"";
      t += p.decode_error;
      t += '"';
    }
    if (p.failure) t += ", \"failure\": true";
    if (p.at.clamped()) {
      t += ", \"trace_ts\": ";
      append_number(t, p.at.raw);
    }
    t += "}}";
  }

  void counter(const counter_piece& p) override {
    std::string& t = start();
    t += "{\"name\": \"";
    t += p.name;
    t += "\", \"cat\": ";
    t += p.group_json;
    t += ", \"ph\": \"C\", \"ts\": ";
    put_ts(t, p.at.ts);
    put_track(t, p.track);
    t += ", \"args\": {\"";
    std::string_view key = p.rule->unit;
    if (key.empty()) {  // the field's own name
      key = p.rule->field;
      if (const auto dot = key.rfind('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
    }
    t += key;
    t += "\": ";
    append_value(t, p.value);
    t += "}}";
  }

  void finish(const timeline_counts& c) {
    std::string& t = out_.text();
    t += "\n],\n\"displayTimeUnit\": \"ns\",\n\"otherData\": {\"source\": ";
    append_json_string(t, options_.source);
    t += ", \"time_unit\": \"";
    t += unit_name(options_.ns_per_unit);
    t += "\", \"timestamps\": \"";
    t += options_.absolute ? "absolute" : "microseconds since the first event";
    t += "\", \"first_event_ts\": ";
    append_number(t, mapper_ && mapper_->started() ? mapper_->origin() : 0);
    t += ", \"events\": ";
    append_number(t, c.events);
    t += ", \"spans\": ";
    append_number(t, c.spans);
    t += ", \"instants\": ";
    append_number(t, c.instants);
    t += ", \"counter_points\": ";
    append_number(t, c.counters);
    t += ", \"starts_without_end\": ";
    append_number(t, c.unmatched_starts);
    t += ", \"ends_without_start\": ";
    append_number(t, c.unmatched_ends);
    t += ", \"given_up_open_spans\": ";
    append_number(t, c.evicted);
    t += ", \"events_placed_later\": ";
    append_number(t, c.clamped);
    t += "}}\n";
  }

 private:
  std::string& start() {
    std::string& t = out_.text();
    if (!first_) t += ",\n";
    first_ = false;
    return t;
  }
  void put_ts(std::string& t, uint64_t ts) {
    const uint64_t origin = options_.absolute || mapper_ == nullptr ? 0 : mapper_->origin();
    append_microseconds(t, ts - origin, options_.ns_per_unit);
  }
  static void put_track(std::string& t, track_ref track) {
    t += ", \"pid\": ";
    append_number(t, track.pid);
    t += ", \"tid\": ";
    append_number(t, track.tid);
  }
  static void put_event(std::string& t, const event_view& ev, const moment& at) {
    t += "{\"event\": ";
    t += ev.name_json.empty() ? std::string_view("null") : ev.name_json;
    t += ", \"data\": ";
    if (ev.data.empty()) {
      t += "null";
    } else {
      t += ev.data;
    }
    if (at.clamped()) {
      t += ", \"trace_ts\": ";
      append_number(t, at.raw);
    }
    t += "}";
  }

  output& out_;
  chrome_options options_;
  const timeline_mapper* mapper_ = nullptr;
  bool first_ = true;
};

chrome_exporter::chrome_exporter(output& out, chrome_options options)
    : writer_(std::make_unique<writer>(out, options)),
      mapper_(std::make_unique<timeline_mapper>(*writer_, options.timeline)) {
  writer_->attach(mapper_.get());
}

chrome_exporter::~chrome_exporter() = default;

void chrome_exporter::add(const walk_event& ev, const field_capture* fields, std::string_view data,
                          std::string_view decode_error) {
  mapper_->add(ev, fields, data, decode_error);
}

void chrome_exporter::finish() {
  mapper_->finish();
  writer_->finish(mapper_->counts());
}

const timeline_counts& chrome_exporter::counts() const { return mapper_->counts(); }

}  // namespace svt
