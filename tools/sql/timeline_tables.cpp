/*
 * Turns the timeline mapper's output into rows of three derived tables (spans, counters, frames)
 * and gives each event its failure flag. The class is the mapper's timeline_sink: span() and
 * counter() get its pieces through `also`, and frame() gets the journey's rows through the
 * builder's frames callback. Each of these builds a row of cells and hands it to put(), which
 * forwards it to the table_sink and keeps the first refusal in error_. The calls must come in
 * order: begin() for the sink's indexes, add() once per event, then finish(); add() and finish()
 * report a refusal after the builder returns.
 */
#include "tools/sql/timeline_tables.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace svt {

namespace {

// Every column here is 64 bits wide; `about` goes into the schema's `column` field as the column's
// description.
column_schema number(std::string name, std::string about, value_type type, bool nullable = false) {
  column_schema c;
  c.name = std::move(name);
  c.column = std::move(about);
  c.type = type;
  c.bits = 64;
  c.nullable = nullable;
  return c;
}
// A text column keeps the unsigned_integer type that number() gives it and differs only by its
// `text` flag.
column_schema text(std::string name, std::string about, bool nullable = false) {
  column_schema c = number(std::move(name), std::move(about), value_type::unsigned_integer, nullable);
  c.text = true;
  return c;
}
constexpr value_type u64 = value_type::unsigned_integer;

// The columns of each table, in the order of these enums: span() and
// counter() fill rows by them.
enum span_column : std::size_t {
  s_kind, s_group, s_entity, s_state, s_start_ts, s_end_ts, s_dur, s_start_seq, s_end_seq, s_missing,
  s_reason, s_updates, kSpanColumns
};
enum counter_column : std::size_t {
  c_series, c_group, c_entity, c_ts, c_value, c_unit, c_seq, kCounterColumns
};
// frames: these, then one column per journey step, then the total.
// The entity first: ClickHouse orders a derived table by (file_id, its first column).
enum frame_column : std::size_t { f_entity, f_group, f_frame, f_outcome, kFrameLeading };

// A step's column: "first fragment" -> first_fragment_ts.
std::string step_column(std::string_view step) {
  // Every character that is not a lowercase letter or digit becomes '_', uppercase included:
  // "first fragment" gives "first_fragment_ts".
  std::string name;
  for (const char c : step) name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
  return name + "_ts";
}

// A derived table: keyed by file_id alone, `about` saying what a row is.
table_schema derived(std::string table, std::string about, std::vector<column_schema> columns) {
  table_schema t;
  t.table = std::move(table);
  t.event_name = std::move(about);
  t.derived = true;
  t.columns = std::move(columns);
  return t;
}

// The order spans, counters, frames is relied on: begin() reads these schemas by index 0, 1 and 2.
std::vector<table_schema> make_schemas() {
  std::vector<table_schema> schemas;
  schemas.push_back(derived("spans", "spans of the timeline (docs/timeline.md), as export --chrome draws them", {
      text("kind", "span kind: 'output held', 'frame in pipeline', 'stream state', ..."),
      text("event_group", "group of the opening event ('pipeline'); of the closing one without a start"),
      text("entity", "what the span is about: 'module 3 of 0x5581...', 'stream 1', ..."),
      number("state", "state spans: the state it was in; else null", value_type::signed_integer, true),
      number("start_ts", "raw ts of the opening event (as events.ts); null: no start", u64, true),
      number("end_ts", "raw ts of the closing event (a window: its last); null: no end", u64, true),
      number("dur", "end minus start on the monotone timeline, as export draws it; null: unmatched", u64, true),
      number("start_seq", "seq of the opening event in events; null: no start", u64, true),
      number("end_seq", "seq of the closing event in events; null: no end", u64, true),
      text("missing", "null: complete; 'end': a start without an end; 'start': an end without a start", true),
      text("reason", "unmatched: why ('no end before the trace ended', ...)", true),
      number("updates", "windows (buffering): events that made it; else null", u64, true),
  }));
  schemas.push_back(derived("counters", "counter points of the timeline (docs/timeline.md), as export --chrome draws them", {
      text("series", "the counter: 'bytes sent', 'send buffer', 'decoded frames', ..."),
      text("event_group", "group of the event that moved it"),
      text("entity", "whose counter: 'socket 12 (0x7f3c2a002040)', 'stream 1', ..."),
      number("ts", "raw ts of the event that moved it (as events.ts)", u64),
      number("value", "the counter's value at ts (running totals summed per entity)", value_type::real),
      text("unit", "'bytes', 'frames', 'us', ...: the export's args key"),
      number("seq", "seq of the event that moved it in events", u64),
  }));
  // The frames columns must stay in frame_column order, then one per journey step, then total:
  // frame() fills its rows by that layout.
  std::vector<column_schema> frames = {
      text("entity", "the stream: 'stream 0', ..."),
      text("event_group", "group of the stream's events"),
      number("frame", "the frame's timestamp, as its records give it", value_type::signed_integer),
      text("outcome", "'into sink', 'dropped': its last step; 'unfinished': none by the trace's end; "
                      "'given up': too many frames of its stream in flight"),
  };
  for (const std::string_view step : timeline_journey_steps())
    frames.push_back(number(step_column(step),
                            "ts of step '" + std::string(step) + "' (monotone, as spans.dur); null: not seen", u64,
                            true));
  frames.push_back(number("total", "last step seen minus first fragment; null: no first fragment or not finished",
                          u64, true));
  schemas.push_back(derived("frames", "frames followed by stream and frame timestamp, as stats --by stream's journey",
                            std::move(frames)));
  return schemas;
}

}  // namespace

// Built once, on the first call; the span stays valid for the rest of the program.
std::span<const table_schema> timeline_table_schemas() {
  static const std::vector<table_schema> schemas = make_schemas();
  return schemas;
}

timeline_tables::timeline_tables(table_sink& sink) : sink_(sink) {
  // The builder's mapper keeps no record text and draws every counter line,
  // as the export with all counters; its pieces come here through `also`.
  entity_metrics_options options;
  options.timeline.warn = [](const std::string& text) { report("warning: " + text); };
  options.also = this;
  options.slowest = 0;  // the table holds every frame
  // Every journey row the builder emits becomes a frames row; with slowest at 0 none is held back.
  options.frames = [this](const journey_row& row) { frame(row); };
  builder_ = std::make_unique<entity_metrics_builder>(std::move(options));
}

timeline_tables::~timeline_tables() = default;

bool timeline_tables::begin(std::string& error) {
  const auto schemas = timeline_table_schemas();
  // If a column is added to a schema without its enum (or the reverse), rows would fill the wrong
  // cells; this check rejects the file at its start instead.
  static_assert(kSpanColumns == 12 && kCounterColumns == 7);
  if (schemas[0].columns.size() != kSpanColumns || schemas[1].columns.size() != kCounterColumns ||
      schemas[2].columns.size() != kFrameLeading + timeline_journey_steps().size() + 1) {
    error = "the timeline tables' columns disagree with their rows";
    return false;
  }
  // The && stops at the first refusal, so any index after it keeps its old value, and the load
  // fails anyway.
  return sink_.derived_table(schemas[0], spans_, error) && sink_.derived_table(schemas[1], counters_, error) &&
         sink_.derived_table(schemas[2], frames_, error);
}

bool timeline_tables::add(walk_view& event, uint64_t seq, bool& failure, std::string& error) {
  name_info& name = event.name();
  // Reset for each event so that a flag from the previous event does not carry over when event()
  // is not called back for this one.
  failure_ = false;
  if (event.record() == nullptr) {
    // An event with no decoded record still reaches the mapper, with its outcome text and no
    // fields.
    builder_->add(name, event.event(), nullptr, outcome_text(event.outcome()), seq);
  } else {
    // Fields only for events a rule reads: the others are placed by name.
    const field_capture* fields = builder_->mapper().needs_fields(name.known ? name.text.data() : nullptr)
                                      ? event.fields() : nullptr;
    builder_->add(name, event.event(), fields, {}, seq);
  }
  failure = failure_;
  // put() runs inside the builder's add() and cannot return an error through it, so a sink refusal
  // is reported here.
  if (error_.empty()) return true;
  error = error_;
  return false;
}

bool timeline_tables::finish(std::string& error) {
  builder_->finish();
  if (error_.empty()) return true;
  error = error_;
  return false;
}

void timeline_tables::put(std::size_t table, std::span<const table_cell> row) {
  // After the first refusal every later row is dropped, so the sink sees nothing past its failure.
  if (!error_.empty()) return;
  std::string error;
  // error_ must be non-empty to mark the failure, so a sink that refused without saying why gets a
  // stock message.
  if (!sink_.derived_row(table, row, error)) error_ = error.empty() ? "a derived row was refused" : error;
}

void timeline_tables::span(const span_piece& p) {
  std::array<table_cell, kSpanColumns> row;
  // A piece is a start without an end, an end without a start, or complete; all cells begin null,
  // so a side that is missing stays null.
  const bool has_start = p.status != span_status::no_start;
  const bool has_end = p.status != span_status::no_end;
  row[s_kind] = table_cell::of_text(p.kind);
  row[s_group] = table_cell::of_text(p.group);
  row[s_entity] = table_cell::of_text(p.entity);
  if (p.state) row[s_state] = table_cell::of(*p.state);
  if (has_start) {
    row[s_start_ts] = table_cell::of_unsigned(p.begin.raw);
    row[s_start_seq] = table_cell::of_unsigned(p.first.seq);
  }
  if (has_end) {
    row[s_end_ts] = table_cell::of_unsigned(p.end.raw);
    row[s_end_seq] = table_cell::of_unsigned(p.last.seq);
  }
  // The duration uses the monotone ts and not the raw one, so it cannot be negative even where the
  // raw times step back.
  if (has_start && has_end) row[s_dur] = table_cell::of_unsigned(p.end.ts - p.begin.ts);
  // At most one of these two applies, since a piece has only one status.
  if (!has_end) row[s_missing] = table_cell::of_text("end");
  if (!has_start) row[s_missing] = table_cell::of_text("start");
  if (!p.reason.empty()) row[s_reason] = table_cell::of_text(p.reason);
  // Updates are counted only for window rules, and only when the window had a start.
  if (p.rule != nullptr && p.rule->action == rule_action::window && has_start)
    row[s_updates] = table_cell::of_unsigned(p.updates);
  put(spans_, row);
}

void timeline_tables::counter(const counter_piece& p) {
  std::array<table_cell, kCounterColumns> row;
  row[c_series] = table_cell::of_text(p.rule->name);
  row[c_group] = table_cell::of_text(p.group);
  row[c_entity] = table_cell::of_text(p.entity);
  row[c_ts] = table_cell::of_unsigned(p.at.raw);
  row[c_value] = table_cell::of(p.value);
  // The export's args key: the rule's unit, else the field's last name.
  std::string_view unit = p.rule->unit;
  if (unit.empty()) {
    unit = p.rule->field;
    // With field "socket.bytes" and no unit, the unit is "bytes"; a field with no dot is used
    // whole.
    if (const auto dot = unit.rfind('.'); dot != std::string_view::npos) unit.remove_prefix(dot + 1);
  }
  row[c_unit] = table_cell::of_text(unit);
  row[c_seq] = table_cell::of_unsigned(p.seq);
  put(counters_, row);
}

void timeline_tables::frame(const journey_row& r) {
  // The row's size follows r.steps, which matches the schema when the journey has as many steps as
  // timeline_journey_steps().
  std::vector<table_cell> row(kFrameLeading + r.steps.size() + 1);
  row[f_group] = table_cell::of_text(r.group);
  row[f_entity] = table_cell::of_text(r.entity);
  if (r.frame != nullptr) row[f_frame] = table_cell::of(*r.frame);
  row[f_outcome] = table_cell::of_text(r.outcome);
  std::optional<uint64_t> last;
  for (std::size_t i = 0; i < r.steps.size(); ++i) {
    if (!r.steps[i]) continue;
    row[kFrameLeading + i] = table_cell::of_unsigned(*r.steps[i]);
    // `last` ends up as the greatest step time seen: steps 100, unseen, 250 give 250.
    last = std::max(last.value_or(0), *r.steps[i]);
  }
  // The journey's total: from the first fragment to the last step seen, of a finished frame.
  if (r.finished && !r.steps.empty() && r.steps[0]) row.back() = table_cell::of_unsigned(*last - *r.steps[0]);
  put(frames_, row);
}

}  // namespace svt
