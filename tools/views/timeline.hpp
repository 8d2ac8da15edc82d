// What the trace's events mean on a timeline, applied: the timeline mapper.
//
// The rules table (tools/views/timeline_rules.hpp, the only place that knows
// event names) says what each event does: opens or closes a span, changes a
// state, extends a window, moves a counter, marks a failure. timeline_mapper
// applies it to the walked events and hands out finished pieces (spans,
// instants, counters) to a timeline_sink; the trace-event writer
// (tools/views/trace_event_writer.hpp) is the sink that writes trace-event
// JSON, and the report (tools/views/report.hpp) is another, so both pair spans
// the same way. Inside, an entity book keeps who events are about and their
// threads, a span book the open spans and their lanes, and one handler per
// rule action applies a rule to an event (timeline_books.hpp, timeline.cpp).
//
// Spans are written when they end (as "X" with their duration): only then is
// it known whether a start has an end at all, and a start without one must
// become an instant. So the mapper holds each open span's start until it ends;
// memory is bounded by the number of open spans (timeline_options::max_open_spans,
// the oldest is given up as an instant past it) and of entities.
//
// Threads in the output: one process per event group; per entity (a pipeline
// module, stream, socket, connection, ...) one thread for its instants and
// counters, and one thread per span kind it has ("module 3 of 0x...: output
// held"), with extra lanes ("... #2") only when spans of one kind overlap
// (frames in flight). A thread's spans therefore never overlap, and since a
// lane holds one open span at a time, each thread's events are written in
// time order.
//
// Time: timestamps are clamped to be monotone over the whole trace (an event
// earlier than one before it is placed at that time, its own timestamp kept
// in args as "trace_ts"), so durations are never negative.
//
// Names: the mapper knows an event name by the walk's interned name_info and
// keeps its own index in name_info::slot. Names are meant for one mapper; a
// second one on the same names stays correct, but searches its entries
// whenever the other took the slot.
//
// Owns:       the mapper owns the open spans (with the start's record text),
//             the entities and their thread ids; sinks borrow every view they
//             are handed only for the call.
// Threads:    one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/host/host.hpp"
#include "tools/record/record_fields.hpp"
#include "tools/support/value_names.hpp"
#include "tools/views/timeline_rules.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

// ---- What the mapper hands out ------------------------------------------------------

// A point on the timeline: `ts` after clamping, `raw` as the trace has it.
struct moment {
  uint64_t ts = 0;
  uint64_t raw = 0;
  bool clamped() const { return ts != raw; }
};

// A record's leaves as its capture told them (field_capture::leaves), with
// the owner of their paths: they stay valid as long as this lives. Never
// without an owner where an event_view points at it.
struct record_leaves {
  std::vector<record_leaf> list;
  std::shared_ptr<const void> owner;
};

// The record of one event as the sinks see it.
struct event_view {
  std::string_view name;   // the event name; empty for an id never assigned
  std::string_view data;   // the record as JSON text; empty when it did not decode
  std::string_view name_json;  // the name as a JSON value (a string, or null)
  const walk_event* walked = nullptr;  // null for records kept from an earlier event
  uint64_t seq = 0;  // the event's position in its trace, as add() was told (0 when not)
  // The record's leaves, where the capture could tell them (timeline_options::
  // record_leaves); null: read them from `data` if needed.
  const record_leaves* leaves = nullptr;
  // `data` has no whitespace between its tokens (a capture rendered it so);
  // the same leaves as the spaced text, at other offsets.
  bool compact = false;
};

struct track_ref {
  uint32_t pid = 0;
  uint32_t tid = 0;
};

enum class span_status : uint8_t {
  complete,  // start and end seen
  no_end,    // a start without an end: written as an instant at the start
  no_start,  // an end without a start: written as an instant at the end
};

// The mapper's index of an entity (unique per process, kind and key values);
// none for an event about no entity.
inline constexpr uint32_t kNoEntity = UINT32_MAX;

struct span_piece {
  span_status status = span_status::complete;
  const timeline_rule* rule = nullptr;  // the rule that opened (or, for no_start, closed) it
  const timeline_rule* closing = nullptr;  // complete spans of begin and end: the rule that closed it
  uint32_t entity_index = kNoEntity;
  std::optional<field_value> key;       // begin and end spans with a field: its value (a frame's timestamp)
  std::string_view kind;                // span kind: "output held"
  std::string_view title;               // what a viewer shows: the kind, or "state 3"
  std::string_view group;               // of the opening event: the process
  std::string_view group_json;          // the same as a JSON string
  std::string_view entity;              // entity label (plain text, safe in JSON as it is)
  bool shared_entity = false;           // the entity shared past the bound: its label spells no keys
  track_ref track;
  moment begin, end;                    // no_end: end == begin; no_start: begin == end
  event_view first, last;               // opening and closing event (one of them for unmatched)
  uint64_t updates = 0;                 // windows: events that made it
  std::optional<field_value> state;     // transitions: the state this span was in
  std::string_view reason;              // unmatched: why
};

struct instant_piece {
  std::string_view title;   // the event name without its group
  std::string_view title_json;
  std::string_view group;
  std::string_view group_json;
  track_ref track;
  moment at;
  event_view event;
  bool failure = false;
  std::string_view decode_error;  // non-empty when the record did not decode
  uint32_t entity_index = kNoEntity;  // the entity whose thread has it
};

struct counter_piece {
  const timeline_rule* rule = nullptr;
  std::string_view name;    // "socket 12 (0x7f3c2a002040): bytes sent" (plain text, safe in JSON)
  std::string_view entity;
  std::string_view group;
  std::string_view group_json;
  track_ref track;
  moment at;
  field_value value;        // integer values stay exact; per_ms values are real
  uint64_t seq = 0;         // of the event that moved it, as add() was told
  uint32_t entity_index = kNoEntity;
  field_value sample;       // the event's own value (before a total adds it up)
  std::optional<field_value> asked;  // the rule's requested size, when it has one and the record too
};

// A step of a frame's journey (a rule with a `step`): the entity, and the
// value of the rule's field that names the frame.
struct step_piece {
  const timeline_rule* rule = nullptr;
  uint32_t entity_index = kNoEntity;
  std::string_view entity;
  std::string_view group;   // the entity's event group
  uint32_t pid = 0;         // the entity's process
  moment at;
  field_value key;
};

// An event that the table calls a failure, about an entity; told for every
// such event, also one that a span's begin or end stands for.
struct failure_piece {
  const timeline_rule* rule = nullptr;  // the failure rule that said so
  uint32_t entity_index = kNoEntity;
  std::string_view entity;
  std::string_view title;   // the event name without its group
  std::string_view group;   // the entity's event group
  uint32_t pid = 0;         // the entity's process
  moment at;
};

class timeline_sink {
 public:
  virtual ~timeline_sink() = default;
  virtual void process(uint32_t pid, std::string_view name, uint32_t sort_index) = 0;
  virtual void thread(track_ref track, std::string_view name, uint32_t sort_index) = 0;
  virtual void span(const span_piece& piece) = 0;
  virtual void instant(const instant_piece& piece) = 0;
  virtual void counter(const counter_piece& piece) = 0;
  // Every walked event, before its pieces: for sinks that count events.
  virtual void event(const walk_event&, std::string_view /*group*/, bool /*decoded*/, bool /*failure*/) {}
  // Journey steps and failures by entity, told as the event's rules are
  // applied (in table order, among its other pieces): for sinks that keep
  // metrics per entity.
  virtual void step(const step_piece&) {}
  virtual void failure(const failure_piece&) {}
};

struct timeline_options {
  std::size_t max_open_spans = 100'000;
  // Spans of one kind open at once on one entity (frames in flight): each
  // takes a lane (a thread) of its own; past it the oldest is given up.
  std::size_t max_lanes = 16;
  std::size_t max_entities = 20'000;       // past it, new entities share an "other" thread
  bool keep_records = true;                // false: spans carry no record text (the report)
  // Spans' records carry their leaves (event_view::leaves) where the capture
  // can tell them.
  bool record_leaves = false;
  bool all_counters = true;                // false: only traffic counters (the report)
  // Words for state values ("state playing" for "state 2"); null: numbers.
  // Borrowed: it must outlive the mapper.
  const value_names* names = nullptr;
  // Told once when a bound is hit; null: nothing is said.
  std::function<void(const std::string&)> warn;
};

struct timeline_counts {
  uint64_t events = 0, instants = 0, spans = 0, counters = 0;
  uint64_t unmatched_starts = 0, unmatched_ends = 0, clamped = 0;
  uint64_t evicted = 0;  // given up: past max_open_spans or max_lanes
  uint64_t shared_entities = 0;  // events put on an "other" entity past max_entities
};

// ---- What the rules read of a record -------------------------------------------------

// What one rule of an event reads of the event's record: the values of its
// entity's key fields and of its own fields. It depends on the record alone,
// so a thread that decodes events can take it for the mapper's thread, which
// then reads these instead of the record's fields (a field list per event is
// many cache lines; this is one or two).
struct rule_reading {
  uint64_t keys[2] = {0, 0};  // the key values as the entity index tells them apart (-0.0 is 0)
  uint8_t key_count = 0;
  bool keyed = false;          // every key field is there (else the rule does not apply)
  // Which of the rule's fields the record has, among those the rule names.
  bool has_field = false, has_other = false, has_asked = false;
  field_value field, other, asked;  // of timeline_rule::field, other, asked
};

// Readings of consecutive events, one per rule of each (the rules of its
// name, in table order), made where the events are decoded and handed to a
// mapper with the same events in the same order (timeline_mapper::add). A
// record lists the fields of one event name in the same order every time, so
// where a rule's field was found last is tried first.
//
// Owns:    its readings. Threads: one at a time.
class timeline_readings {
 public:
  void clear();
  // The next event: its name's rules (timeline_rules_for) and its fields;
  // null fields (not decoded, or not read) give it no readings.
  void add(std::span<const timeline_rule> rules, const field_capture* fields);
  // Of event `i` (from 0) in the order added.
  std::span<const rule_reading> of(std::size_t i) const {
    return std::span<const rule_reading>(readings_).subspan(first_[i], first_[i + 1] - first_[i]);
  }
  std::size_t events() const { return first_.size() - 1; }

  // Where a rule's fields were found last: their place in the record and,
  // when their paths were the capture tree's own texts, those texts'
  // addresses, which then tell the same path without comparing it.
  struct field_hint {
    int16_t at = -1;
    const char* path = nullptr;
  };
  struct field_hints {
    field_hint keys[2], field, other, asked;
    // The layout the five were last looked for in, told by its last
    // field's path (a capture tree's text, which fixes every field before
    // it), and where each lay in it (-1: not there). A record of that
    // layout reads them at those places, unsearched.
    const char* layout = nullptr;
    int16_t found[5] = {-1, -1, -1, -1, -1};  // keys[0], keys[1], field, other, asked
    uint8_t keys_named = 0;  // the rule's entity keys: that many lead its pattern
  };
  // One per rule of the table (the rule's place in timeline_rules()), and
  // the owner of the texts the hints' addresses point into: held, so that
  // no other text takes their addresses.
  struct hint_book {
    std::vector<field_hints> rules;
    std::shared_ptr<const void> owner;
    field_hints spare;  // for rules that are not the table's
  };
  // The readings of `rules` from `fields` into `out` (rules.size() of them),
  // with where each field was found last kept in `hints`.
  static void read(std::span<const timeline_rule> rules, const field_capture& fields, hint_book& hints,
                   rule_reading* out);

 private:
  hint_book hints_;
  std::vector<rule_reading> readings_;  // the first first_.back() are this run's
  std::vector<uint32_t> first_{0};  // event i's readings are [first_[i], first_[i + 1])
};

// How timeline_mapper::add is given an event's record.
enum class record_text : uint8_t {
  printed,  // `data`: as the library printed it
  compact,  // `data`: without whitespace between tokens (walk::decoded_options::compact)
  // No `data`: the mapper renders from `fields`, which must render
  // (field_capture::renders), only what its pieces show, compact
  // (walk::decoded_options::text_later): a span with lean records reads its
  // records' leaves, never their text.
  later,
};

// Applies the table to a stream of events. Feed every walked event to add(),
// then call finish() once.
class timeline_mapper {
 public:
  timeline_mapper(timeline_sink& sink, timeline_options options);
  ~timeline_mapper();
  timeline_mapper(const timeline_mapper&) = delete;
  timeline_mapper& operator=(const timeline_mapper&) = delete;

  // `name` is the walk's for `ev` (its slot becomes this mapper's). `fields`
  // null: the event did not decode (`decode_error` says why), or, with an
  // empty `decode_error`, it did but needs_fields() said no. `seq`, the
  // event's position in its trace, only travels to the pieces (event_view::seq)
  // for sinks that refer back to events.
  // `form`: how `data` holds the record, when `fields` are given.
  // `readings`: what the event's rules read of `fields`, taken already
  // (timeline_readings::of); empty: the mapper reads them itself. `leaves`:
  // the leaves of `data` as its capture told them (field_capture::leaves),
  // where they were taken already; null: told here if the options ask for
  // them. Either way the pieces are the same.
  void add(name_info& name, const walk_event& ev, const field_capture* fields, std::string_view data,
           std::string_view decode_error = {}, uint64_t seq = 0, record_text form = record_text::printed,
           std::span<const rule_reading> readings = {}, const record_leaves* leaves = nullptr);
  // Events added from now on come from trace `file` (1 and up) of several
  // merged ones: its spans pair only with its own events, and with
  // `own_processes` its processes are its own, named after `label`. 0, or
  // never called: one trace.
  void set_file(uint32_t file, std::string label, bool own_processes);
  // Whether events of this name need their fields (some rule reads one): by
  // the table alone, so the same answer from any thread.
  bool needs_fields(const char* name) const {
    return name != nullptr && timeline_reads_fields(name, options_.all_counters);
  }
  // Closes windows and gives up the starts that never ended.
  void finish();

  const timeline_counts& counts() const { return counts_; }
  bool started() const { return started_; }
  uint64_t origin() const { return origin_; }   // raw timestamp of the first event
  uint64_t latest() const { return now_; }      // clamped timestamp of the last event

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  timeline_sink& sink_;
  timeline_options options_;
  timeline_counts counts_;
  bool started_ = false;
  uint64_t origin_ = 0, now_ = 0;
};

// A field's value as JSON: integers exact, a real that is not finite as null.
void append_field_value(std::string& out, const field_value& v);
// The same written at `p` (room for kMaxFieldValue); returns the end. The
// most is a double's shortest form ("-2.2250738585072014e-308"), or 20
// digits and a sign.
inline constexpr std::size_t kMaxFieldValue = 32;
char* write_field_value(char* p, const field_value& v);
// A state's title, "state 2", or "state playing" when `names` names value 2
// of the transition rule's field (which names the state it leaves as well).
void append_state_title(std::string& out, const timeline_rule& rule, const field_value& state,
                        const value_names* names);

// ---- Failures ---------------------------------------------------------------------------

// Whether failure rule `rule` marks a decoded event whose record gives `value`
// for the rule's field (null: the record has no such field): a rule without a
// field always does, one with a field when the value is nonzero (-0.0 is
// zero). The one test behind the mapper's failures (instant_piece::failure,
// timeline_sink::event) and the --failures selection.
bool failure_rule_holds(const timeline_rule& rule, const field_value* value);
// Whether some failure rule names events of this name.
bool timeline_may_fail(std::string_view event_name);
// Whether a decoded event of this name with these fields is a failure.
bool timeline_failure(std::string_view event_name, const field_capture& fields);
// The same by what its rules read of its fields (timeline_readings::of).
bool timeline_failure(std::span<const timeline_rule> rules, std::span<const rule_reading> readings);

}  // namespace svt
